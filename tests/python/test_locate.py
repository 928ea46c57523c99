"""The one rule by which every command finds the simulator and its names: $KELVOR_BINARY,
the build of the repository the package sits in, the PATH; the names from $KELVOR_NAMES,
beside the program found, or in share/kelvor/ of the prefix it is installed in."""

import os
import shutil
from pathlib import Path

import pytest

from conftest import REPO
from kelvor import locate
from kelvor.errors import KelvorError


def program(folder):
    """An executable file called kelvor_03 in `folder` (never run by these tests)."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "kelvor_03"
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    """No KELVOR_* variable, an empty PATH folder, and the package taken as installed."""
    for name in (locate.BINARY_ENV, locate.NAMES_ENV):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", str(tmp_path / "empty-path"))
    monkeypatch.setattr(locate, "repository_root", lambda package_dir=None: None)
    return monkeypatch


def test_the_package_in_place_sits_in_this_repository_and_an_installed_one_in_none(tmp_path):
    assert locate.repository_root() == REPO
    site = tmp_path / "venv" / "lib" / "python3.11" / "site-packages" / "kelvor"
    site.mkdir(parents=True)
    assert locate.repository_root(site) is None
    # A folder called python/ is not a repository without the project's files.
    lookalike = tmp_path / "src" / "python" / "kelvor"
    lookalike.mkdir(parents=True)
    assert locate.repository_root(lookalike) is None
    (tmp_path / "src" / "python" / "pyproject.toml").write_text("")
    (tmp_path / "src" / "CMakeLists.txt").write_text("")
    assert locate.repository_root(lookalike) == tmp_path / "src"


@pytest.mark.parametrize("env, on_path, in_repo, expect", [
    ("env", True, True, "env"),      # the variable first
    (None, True, True, "repo"),      # then the repository's build
    (None, True, False, "path"),     # then the PATH (an installed package)
    ("missing", True, True, None),   # a variable naming nothing fails, not searched past
])
def test_the_program_is_found_by_the_variable_then_the_build_then_the_path(
        clean_env, tmp_path, env, on_path, in_repo, expect):
    places = {"env": program(tmp_path / "from-env"), "repo": program(tmp_path / "repo" / "build"),
              "path": program(tmp_path / "bin")}
    if env:
        clean_env.setenv(locate.BINARY_ENV, str(places["env"] if env == "env" else tmp_path / "nothing"))
    if on_path:
        clean_env.setenv("PATH", str(tmp_path / "bin"))
    if in_repo:
        clean_env.setattr(locate, "repository_root", lambda package_dir=None: tmp_path / "repo")
    if expect is None:
        with pytest.raises(KelvorError, match="nothing"):
            locate.find_binary()
    else:
        assert locate.find_binary() == places[expect]


def test_an_explicit_program_is_the_only_one_tried(clean_env, tmp_path):
    clean_env.setenv(locate.BINARY_ENV, str(program(tmp_path / "from-env")))
    assert locate.find_binary(program(tmp_path / "given")) == tmp_path / "given" / "kelvor_03"
    with pytest.raises(KelvorError) as e:
        locate.find_binary(tmp_path / "absent" / "kelvor_03")
    assert "absent" in str(e.value) and "from-env" not in str(e.value)


def test_no_program_anywhere_names_what_was_tried(clean_env):
    with pytest.raises(KelvorError, match="kelvor_03 on the PATH"):
        locate.find_binary()


@pytest.mark.parametrize("layout, expect", [
    ({"beside": True, "share": True}, "beside"),   # the build's layout first
    ({"beside": False, "share": True}, "share"),   # then an install prefix's
    ({"beside": False, "share": False}, None),
])
def test_the_names_are_beside_the_program_found_or_in_its_prefix(clean_env, tmp_path, layout, expect):
    exe = program(tmp_path / "prefix" / "bin")
    places = {"beside": tmp_path / "prefix" / "bin" / "names.json",
              "share": tmp_path / "prefix" / "share" / "kelvor" / "names.json"}
    for where, present in layout.items():
        if present:
            places[where].parent.mkdir(parents=True, exist_ok=True)
            places[where].write_text("{}")
    clean_env.setenv("PATH", str(exe.parent))
    if expect is None:
        with pytest.raises(KelvorError) as e:
            locate.find_names_file()
        assert str(places["beside"]) in str(e.value) and "share" in str(e.value)
    else:
        assert locate.find_names_file() == places[expect]
        assert locate.find_names_file(binary=exe) == places[expect]


def test_the_names_variable_wins_and_the_names_follow_a_given_program(clean_env, tmp_path):
    own = program(tmp_path / "own")
    (tmp_path / "own" / "names.json").write_text("{}")
    program(tmp_path / "bin")
    (tmp_path / "bin" / "names.json").write_text("{}")
    clean_env.setenv("PATH", str(tmp_path / "bin"))
    assert locate.find_names_file(binary=own) == tmp_path / "own" / "names.json"
    clean_env.setenv(locate.NAMES_ENV, str(tmp_path / "chosen.json"))
    with pytest.raises(KelvorError, match="chosen.json"):
        locate.find_names_file(binary=own)
    (tmp_path / "chosen.json").write_text("{}")
    assert locate.find_names_file(binary=own) == tmp_path / "chosen.json"


def test_a_scan_records_the_program_found_and_its_workers_take_the_names_beside_it(
        clean_env, tmp_path):
    from kelvor.scan import inputs
    from kelvor.scan.scan import ScanError, scan_binary
    with pytest.raises(ScanError, match="kelvor_03 on the PATH"):
        scan_binary()
    exe = program(tmp_path / "prefix" / "bin")
    shared = tmp_path / "prefix" / "share" / "kelvor" / "names.json"
    shared.parent.mkdir(parents=True)
    shutil.copy(os.environ.get("KELVOR_NAMES") or REPO / "build" / "names.json", shared)
    clean_env.setenv("PATH", str(exe.parent))
    assert scan_binary() == str(exe)
    case_dir = tmp_path / "case"
    shutil.copytree(REPO / "examples" / "lightdark", case_dir)
    clean_env.setenv("PATH", str(tmp_path / "empty-path"))   # the worker looks nowhere else
    case = inputs.InputMaker().base_case(str(case_dir), str(exe))
    assert Path(case.names.source) == shared
