"""The workers' compiled modules, kept in the scan directory under "pycache".

A worker's start is mostly the compiling of the package's modules when no compiled copy can be
read (PYTHONDONTWRITEBYTECODE set, or a package folder that cannot be written): about 45 ms of
CPU in each worker. The controlling scan therefore imports what a worker imports, once, in a
process that writes the compiled modules into the scan's own cache (``fill``), and the
engines start the workers with that cache as Python's PYTHONPYCACHEPREFIX. A cache prefix
holds for every module imported while it is set, so a worker sets the one it had before
once its own modules are in (``import_worker``): NumPy's, which the analysis imports later,
then come from their usual place (from a prefix that lacks them they would be compiled
anew, 0.4 s). A compiled module older than its source is not used: the cache cannot make a
worker run old code.
"""
from __future__ import annotations

import os
import sys
from pathlib import Path

PYCACHE_NAME = "pycache"
PREFIX_ENV = "PYTHONPYCACHEPREFIX"
PREFIX_AFTER_ENV = "KELVOR_PYCACHEPREFIX_AFTER"  # the prefix a worker had, set again
PACKAGE_ROOT = Path(__file__).resolve().parents[2]  # the folder that holds kelvor/


def cache_dir(scan_dir: Path) -> Path:
    return Path(scan_dir) / PYCACHE_NAME


def worker_environment(scan_dir: Path) -> dict:
    """The variables that point a worker at the scan's compiled modules."""
    return {PREFIX_ENV: str(Path(scan_dir).resolve() / PYCACHE_NAME),
            PREFIX_AFTER_ENV: os.environ.get(PREFIX_ENV, "")}


def fill(scan_dir: Path) -> None:
    """Compile into the scan's cache every module a worker imports before it runs (those
    compiled already and unchanged are only read). A cache that cannot be made leaves the
    workers to compile their modules as before."""
    import subprocess  # not at the top: a worker, which imports this module, needs none
    env = {**os.environ, **worker_environment(scan_dir), "PYTHONPATH": str(PACKAGE_ROOT)}
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    # The imports of a worker's start (see chunk.py).
    code = "from kelvor.studies.bytecode import import_worker; import_worker()"
    subprocess.run([sys.executable, "-c", code], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def import_worker():
    """The worker's ``main``, imported (from the scan's cache when the worker was pointed at
    one), and the cache prefix the worker had before set again for what it imports later."""
    try:
        from .worker import main
    finally:
        if PREFIX_AFTER_ENV in os.environ:
            sys.pycache_prefix = os.environ[PREFIX_AFTER_ENV] or None
    return main
