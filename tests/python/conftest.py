"""Shared set-up of the front end's tests: the package from the repository, the built
simulator and names file (from $KELVOR_BINARY and $KELVOR_NAMES when CTest runs these
tests, else the repository's build/), and runs of the shipped case made once per session."""

import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import kelvor  # noqa: E402
from kelvor.locate import find_binary, find_names_file  # noqa: E402

MODEL_DATA = REPO / "tests" / "data" / "model"
SHIPPED = REPO / "examples" / "lightdark"


def pytest_configure(config):
    # Plots are drawn on the Agg canvas; nothing may look for a display.
    os.environ.setdefault("MPLBACKEND", "Agg")


# The shipped case for the studies' runs: a point of its constant-darkness orbit, LD 12:12 at
# light 0.05.
BASE_CASE = Path(os.environ.get("KELVOR_BASE_CASE", SHIPPED))


@pytest.fixture(scope="session")
def binary():
    # Set for the session: the studies' workers, other processes, find the program by it.
    path = str(find_binary())
    os.environ["KELVOR_BINARY"] = path
    return path


@pytest.fixture(scope="session")
def base_case() -> Path:
    return BASE_CASE


@pytest.fixture(scope="session")
def names():
    return kelvor.load_names(find_names_file())


@pytest.fixture(scope="session")
def shipped(names):
    return kelvor.Case.load("lightdark", names=names)


@pytest.fixture(scope="session")
def shipped_ld(shipped):
    """The shipped case as it comes: LD 12:12 at light 0.05, 30 days."""
    return shipped.copy().run(hours=720)


@pytest.fixture(scope="session")
def shipped_dd(shipped):
    """The shipped case in constant darkness for 20 days, from its point on the orbit."""
    return shipped.copy().set_light("DD").run(hours=480)


@pytest.fixture(scope="session")
def shipped_orbit(shipped):
    from kelvor.orbit import find_orbit
    return find_orbit(shipped.copy(), hours=240)


def table_names(file_name):
    """The names of a numbered list in tests/data/model ("1 G", "2 GRv", ...)."""
    rows = [line.split() for line in (MODEL_DATA / file_name).read_text().splitlines() if line.strip()]
    assert [int(r[0]) for r in rows] == list(range(1, len(rows) + 1))
    return [r[1] for r in rows]


@pytest.fixture(scope="session")
def extension():
    """The extension module kelvor._core. A build without it (the sanitizers' build, whose
    module Debian's Python cannot load) skips the tests that need it; any other build must
    have it."""
    if os.environ.get("KELVOR_EXTENSION_BUILT") == "0":
        pytest.skip("this build has no extension module (configured with KELVOR_PYTHON_MODULE=OFF)")
    from kelvor.inprocess import core
    return core()


@pytest.fixture
def small_disk(tmp_path):
    """A context manager that mounts a 48 KB tmpfs at tmp_path/small (or skips the test where
    none may be mounted), gives its path, and unmounts it at the end."""
    @contextlib.contextmanager
    def mounted():
        place = tmp_path / "small"
        place.mkdir(exist_ok=True)
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", str(place)],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            pytest.skip("no tmpfs may be mounted here")
        try:
            yield place
        finally:
            subprocess.run(["umount", str(place)], check=True)
    return mounted
