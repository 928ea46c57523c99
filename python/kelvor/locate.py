"""Where the simulator and its names file are, by one rule for every command.

The program: an explicit path, else $KELVOR_BINARY, else the build of the repository this
package sits in (only when it does sit in one), else kelvor_03 on the PATH.
The names: an explicit path, else $KELVOR_NAMES, else names.json beside the program found,
else share/kelvor/names.json of the prefix the program is installed in (../share/kelvor/).
The extension module kelvor._core: python/kelvor/ beside the program found (a build), else
lib/kelvor/ of the prefix the program is installed in (../lib/kelvor/).
"""

import os
from pathlib import Path

from .errors import KelvorError

BINARY_NAME = "kelvor_03"
NAMES_FILE = "names.json"
EXTENSION_NAME = "_core"
BINARY_ENV = "KELVOR_BINARY"
NAMES_ENV = "KELVOR_NAMES"
CASES_ENV = "KELVOR_CASES"
# Where `cmake --install` puts the names, in the prefix whose bin/ holds the program.
INSTALLED_NAMES = Path("share") / "kelvor" / NAMES_FILE
BUILT_EXTENSION_DIR = Path("python") / "kelvor"
INSTALLED_EXTENSION_DIR = Path("lib") / "kelvor"

PACKAGE_DIR = Path(__file__).resolve().parent


def repository_root(package_dir=PACKAGE_DIR):
    """The repository that holds the package at `package_dir` in its python/ folder, or None
    when the package is installed elsewhere (a venv, site-packages)."""
    python_dir = Path(package_dir).parent
    root = python_dir.parent
    if (python_dir.name == "python" and (python_dir / "pyproject.toml").is_file()
            and (root / "CMakeLists.txt").is_file()):
        return root
    return None


def _is_program(path):
    return path.is_file() and os.access(path, os.X_OK)


def find_binary(explicit=None):
    """The simulator to run: `explicit`, else $KELVOR_BINARY (either, when given, is the only
    one tried), else build/kelvor_03 of this repository, else kelvor_03 on the PATH."""
    chosen = explicit or os.environ.get(BINARY_ENV)
    if chosen:
        candidates = [chosen]
    else:
        root = repository_root()
        candidates = [root / "build" / BINARY_NAME] if root else []
    tried = []
    for candidate in candidates:
        path = Path(candidate)
        if _is_program(path):
            return path.absolute()
        tried.append(str(path))
    if not chosen:
        import shutil  # here, not at the top: a scan's worker, which never looks, starts faster
        on_path = shutil.which(BINARY_NAME)
        if on_path:
            return Path(on_path).absolute()
        tried.append(f"{BINARY_NAME} on the PATH")
    raise KelvorError(
        "the simulator was not found (tried " + ", ".join(tried) + "); build it "
        f"(cmake --build build), install it on the PATH, or set {BINARY_ENV} to its path")


def find_names_file(explicit=None, binary=None):
    """names.json: `explicit`, else $KELVOR_NAMES, else beside the simulator (`binary`, or
    the one find_binary() finds), else ../share/kelvor/names.json from the simulator's
    folder."""
    if explicit:
        candidates = [explicit]
    elif os.environ.get(NAMES_ENV):
        candidates = [os.environ[NAMES_ENV]]
    else:
        program_dir = Path(binary or find_binary()).absolute().parent
        candidates = [program_dir / NAMES_FILE, program_dir.parent / INSTALLED_NAMES]
    tried = []
    for candidate in candidates:
        path = Path(candidate)
        if path.is_file():
            return path.absolute()
        tried.append(str(path))
    raise KelvorError(
        "the model's names file was not found (tried " + ", ".join(tried) + "); the build "
        f"writes it beside {BINARY_NAME} and the install into share/kelvor/, or set {NAMES_ENV} "
        "to its path")


def find_extension(binary=None):
    """The compiled module kelvor._core: python/kelvor/ beside the simulator (`binary`, or
    the one find_binary() finds), else ../lib/kelvor/ from the simulator's folder."""
    from importlib.machinery import EXTENSION_SUFFIXES
    program_dir = Path(binary or find_binary()).absolute().parent
    folders = [program_dir / BUILT_EXTENSION_DIR, program_dir.parent / INSTALLED_EXTENSION_DIR]
    for folder in folders:
        for suffix in EXTENSION_SUFFIXES:
            path = folder / (EXTENSION_NAME + suffix)
            if path.is_file():
                return path
    raise KelvorError(
        f"the extension module {EXTENSION_NAME} was not found (tried "
        + ", ".join(str(f) for f in folders) + "); the build makes it when pybind11 is "
        "installed (pybind11-dev), and the install puts it into lib/kelvor/")


def case_search_dirs():
    """Folders in which Case.load looks a case up by name: $KELVOR_CASES (separated by
    ':'), then the examples/ of the repository this package sits in."""
    dirs = [Path(d) for d in os.environ.get(CASES_ENV, "").split(os.pathsep) if d]
    root = repository_root()
    if root:
        dirs.append(root / "examples")
    return dirs
