"""What both engines need to start a worker: the interpreter and the package's location.

No path or value of a user's is ever written into a command that a shell or an engine reads:
the engines hand them to the worker in its environment (GNU parallel) or quoted for the shell
by ``shlex.quote`` (the Slurm job script)."""
from __future__ import annotations

import sys
from pathlib import Path

from .. import bytecode

PACKAGE_ROOT = bytecode.PACKAGE_ROOT
WORKER_MODULE = "kelvor.scan.chunk"
SCRATCH_MODULE = "kelvor.scan.scratch"  # run: removes a node's abandoned scratch folders
PYTHON_ENV, SCAN_DIR_ENV = "KELVOR_PYTHON", "KELVOR_SCAN_DIR"


def worker_environment(scan_dir: Path, env: dict | None = None) -> dict:
    """The variables a worker is started with: where its package and compiled modules lie,
    its interpreter and scan directory (for a command that names them only as variables),
    and ``env``."""
    return {"PYTHONPATH": str(PACKAGE_ROOT), **bytecode.worker_environment(scan_dir),
            PYTHON_ENV: sys.executable, SCAN_DIR_ENV: str(Path(scan_dir).resolve()),
            **(env or {})}


def worker_template() -> str:
    """The shell command that runs one chunk, naming its interpreter and scan directory only
    through the environment; the chunk's first and last run numbers follow."""
    return f'"${PYTHON_ENV}" -m {WORKER_MODULE} "${SCAN_DIR_ENV}"'
