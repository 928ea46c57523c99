import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
PYTHON_DIR = REPO / "python"
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

# The shipped case: a point of its constant-darkness orbit, LD 12:12 at light 0.05.
BASE_CASE = Path(os.environ.get("KELVOR_BASE_CASE", REPO / "examples" / "lightdark"))


@pytest.fixture(scope="session")
def binary() -> str:
    path = os.environ.get("KELVOR_BINARY") or str(REPO / "build" / "kelvor_03")
    if not Path(path).exists():
        pytest.fail(f"kelvor_03 not built at {path}: build the project or set KELVOR_BINARY")
    os.environ["KELVOR_BINARY"] = path
    return path


@pytest.fixture(scope="session")
def base_case() -> Path:
    return BASE_CASE
