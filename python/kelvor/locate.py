"""Where the simulator and its names file are: an explicit path, an environment variable,
the build directory of the repository this package sits in, or the PATH."""

import os
from pathlib import Path

from .errors import KelvorError

BINARY_NAME = "kelvor_03"
NAMES_FILE = "names.json"
EXTENSION_NAME = "_core"
BINARY_ENV = "KELVOR_BINARY"
NAMES_ENV = "KELVOR_NAMES"
CASES_ENV = "KELVOR_CASES"

# python/kelvor/locate.py -> the repository root, when the package is used in place.
REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = REPO_ROOT / "build"
EXAMPLES_DIR = REPO_ROOT / "examples"


def find_binary(explicit=None):
    """The simulator to run: `explicit`, else $KELVOR_BINARY, else build/kelvor_03 of this
    repository, else kelvor_03 on the PATH."""
    tried = []
    for candidate in (explicit, os.environ.get(BINARY_ENV), BUILD_DIR / BINARY_NAME):
        if candidate:
            path = Path(candidate)
            if path.is_file() and os.access(path, os.X_OK):
                return path
            tried.append(str(path))
        if explicit:
            break
    import shutil  # here, not at the top: a scan's worker, which never looks, starts faster
    on_path = None if explicit else shutil.which(BINARY_NAME)
    if on_path:
        return Path(on_path)
    tried.append(f"{BINARY_NAME} on the PATH")
    raise KelvorError(
        "the simulator was not found (tried " + ", ".join(tried) + "); build it "
        f"(cmake --build build) or set {BINARY_ENV} to its path")


def find_names_file(explicit=None):
    """names.json: `explicit`, else $KELVOR_NAMES, else beside the simulator that
    find_binary() finds, else build/names.json of this repository."""
    candidates = [explicit] if explicit else [os.environ.get(NAMES_ENV)]
    if not explicit:
        try:
            candidates.append(find_binary().parent / NAMES_FILE)
        except KelvorError:
            pass
        candidates.append(BUILD_DIR / NAMES_FILE)
    tried = []
    for candidate in candidates:
        if candidate:
            path = Path(candidate)
            if path.is_file():
                return path
            tried.append(str(path))
    raise KelvorError(
        "the model's names file was not found (tried " + ", ".join(tried) + "); the build "
        f"writes it beside {BINARY_NAME}, or set {NAMES_ENV} to its path")


def find_extension():
    """The compiled module kelvor._core, found from the simulator that find_binary() finds:
    python/kelvor/ beside it (a build tree) or ../lib/kelvor/ (an installation)."""
    from importlib.machinery import EXTENSION_SUFFIXES
    binary = find_binary()
    folders = [binary.parent / "python" / "kelvor", binary.parent.parent / "lib" / "kelvor"]
    for folder in folders:
        for suffix in EXTENSION_SUFFIXES:
            path = folder / (EXTENSION_NAME + suffix)
            if path.is_file():
                return path
    raise KelvorError(
        f"the extension module {EXTENSION_NAME} was not found beside {binary} (tried "
        + ", ".join(str(f) for f in folders) + "); build it (pybind11-dev, cmake --build build)")


def case_search_dirs():
    """Folders in which Case.load looks a case up by name: $KELVOR_CASES (separated by
    ':'), then the repository's examples/."""
    dirs = [Path(d) for d in os.environ.get(CASES_ENV, "").split(os.pathsep) if d]
    dirs.append(EXAMPLES_DIR)
    return dirs
