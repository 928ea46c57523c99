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
MODULES_NAME = "modules.txt"  # in the cache: the modules a worker imports at its start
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
    """Put into the scan's cache a compiled copy of every module a worker imports before it
    runs (see ``fill_cache``). A cache that cannot be made leaves the workers to compile their
    modules as before."""
    import subprocess  # not at the top: a worker, which imports this module, needs none
    env = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)}
    env.pop(PREFIX_ENV, None)  # the imports here use the usual caches
    code = (f"from kelvor.scan.bytecode import fill_cache; "
            f"fill_cache({str(Path(scan_dir).resolve() / PYCACHE_NAME)!r})")
    subprocess.run([sys.executable, "-c", code], env=env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


def fill_cache(prefix: str) -> None:
    """Import what a worker imports at its start, then give each of those modules a compiled
    copy under ``prefix`` where the worker, with that cache prefix, looks for it. A module whose
    usual compiled copy is valid for its source (the standard library's, as installed) is
    copied, the others are compiled; a copy that is there and valid is left. Python checks
    each copy against its source's time and size when it loads it, as any cached module.
    The list of those modules is kept with them: while every copy it names is valid, nothing
    is imported or compiled again."""
    listed = os.path.join(prefix, MODULES_NAME)
    if cache_complete(listed):
        return
    import runpy  # noqa: F401  (python -m, the worker's start)
    import_worker()
    sources = {m.__file__: getattr(m, "__cached__", None) for m in list(sys.modules.values())
               if isinstance(getattr(m, "__file__", None), str) and m.__file__.endswith(".py")}
    sources.setdefault(chunk_source(), None)
    placed = []
    for source, usual in sources.items():
        try:
            place_compiled(source, usual, prefix)
            placed.append(source)
        except OSError:
            pass  # that module is compiled by each worker, as without the cache
    tmp = f"{listed}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write("".join(f"{s}\n" for s in placed))
    os.replace(tmp, listed)


def cache_complete(listed: str) -> bool:
    """Whether the list of a worker's modules is there and each has a valid copy in the cache."""
    prefix = os.path.dirname(listed)
    try:
        with open(listed) as f:
            sources = f.read().splitlines()
    except OSError:
        return False
    return bool(sources) and all(valid_for(cache_path(s, prefix), s) for s in sources)


def place_compiled(source: str, usual: str | None, prefix: str) -> None:
    import py_compile
    import shutil
    target = cache_path(source, prefix)
    if valid_for(target, source):
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if usual is not None and valid_for(usual, source):
        tmp = f"{target}.tmp{os.getpid()}"
        shutil.copyfile(usual, tmp)
        os.replace(tmp, target)
    else:
        py_compile.compile(source, cfile=target, doraise=True,
                           invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)


def cache_path(source: str, prefix: str) -> str:
    """Where Python looks for the compiled ``source`` under the cache prefix ``prefix``."""
    import importlib.util
    before = sys.pycache_prefix
    sys.pycache_prefix = prefix
    try:
        return importlib.util.cache_from_source(source)
    finally:
        sys.pycache_prefix = before


def valid_for(compiled: str, source: str) -> bool:
    """Whether ``compiled`` is a compiled module of this Python checked by time and size that
    matches ``source`` as it is now."""
    import importlib.util
    try:
        with open(compiled, "rb") as f:
            header = f.read(16)
        st = os.stat(source)
    except OSError:
        return False
    return (len(header) == 16 and header[:4] == importlib.util.MAGIC_NUMBER
            and int.from_bytes(header[4:8], "little") == 0
            and int.from_bytes(header[8:12], "little") == int(st.st_mtime) & 0xFFFFFFFF
            and int.from_bytes(header[12:16], "little") == st.st_size & 0xFFFFFFFF)


def chunk_source() -> str:
    """The worker's entry module, which ``fill_cache`` compiles without running it."""
    return str(Path(__file__).with_name("chunk.py"))


def import_worker():
    """The worker's ``main``, imported (from the scan's cache when the worker was pointed at
    one), and the cache prefix the worker had before set again for what it imports later."""
    try:
        from .worker import main
    finally:
        if PREFIX_AFTER_ENV in os.environ:
            sys.pycache_prefix = os.environ[PREFIX_AFTER_ENV] or None
    return main
