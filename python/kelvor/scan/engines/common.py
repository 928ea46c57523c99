"""What both engines need to start a worker: the interpreter and the package's location."""
from __future__ import annotations

import shlex
import sys
from pathlib import Path

from .. import bytecode

PACKAGE_ROOT = bytecode.PACKAGE_ROOT


def worker_command(scan_dir: Path, env: dict | None = None, extra: str = "") -> str:
    """The shell command that runs one chunk; the chunk's first and last run numbers follow."""
    assignments = {"PYTHONPATH": str(PACKAGE_ROOT), **bytecode.worker_environment(scan_dir),
                   **(env or {})}
    prefix = " ".join(f"{k}={shlex.quote(v)}" for k, v in assignments.items())
    return (f"env {prefix} {shlex.quote(sys.executable)} -m kelvor.scan.chunk "
            f"{shlex.quote(str(Path(scan_dir).resolve()))}{extra}")
