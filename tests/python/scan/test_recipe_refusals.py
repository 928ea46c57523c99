"""Recipes a user can get wrong, or write to do harm, are refused before any run: exit 3 with
the key and the value named. Any JSON value makes a plan or a clean refusal. A scan's identity
covers its case's bytes, its database is its own, and a recipe's paths are its folder's."""
import json
import math
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from kelvor import KelvorError, LightSchedule
from kelvor.scan import RecipeError, Scan, ScanError, load_recipe
from kelvor.scan import recipe as recipe_module

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


@pytest.fixture
def case_dir(tmp_path, base_case):
    """A copy of the shipped case that a test may change."""
    return Path(shutil.copytree(base_case, tmp_path / "case"))


def valid(case_dir) -> dict:
    return {"case": str(case_dir), "hours": 24, "outputs": ["MnPo"], "grid": {"light": [0.05]}}


def kelvor(*args, cwd=None):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def with_changes(base: dict, changes: dict) -> dict:
    """The recipe ``base`` with ``changes`` applied; a value of None removes the key, and a
    new source ("grid", "lhs", "sets", "csv") replaces the old one."""
    out = dict(base)
    if any(k in changes for k in ("lhs", "sets", "csv")) and "grid" not in changes:
        out.pop("grid")
    for k, v in changes.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = v
    return out


RANGE_1000 = {"from": 0.1, "to": 1.0, "num": 1000}

# Each row: what is changed in a valid recipe, and what the refusal must name (its key and its
# value). Every one of them is taken on today's code (or fails with a traceback).
HOSTILE = {
    # -- names that are no part of the model, its settings or the recipe --------------------
    "unknown parameter": ({"grid": {"param.nosuch": [1.0]}}, ["param.nosuch"]),
    "unknown state": ({"fixed": {"state.Nope": 1.0}}, ["state.Nope"]),
    "unknown setting": ({"fixed": {"setting.reltol": 1e-6}}, ["setting.reltol"]),
    "unknown recipe key": ({"timout": 5}, ['"timout"']),
    "unknown output species": ({"outputs": ["Nope"]}, ['"outputs"', "'Nope'"]),
    "unknown analysis option": ({"analysis": {"bogus": 1}}, ['"analysis"', '"bogus"']),
    "events of a species not recorded": ({"analysis": {"events": "Po"}}, ['"events"', "'Po'"]),
    # -- values of the wrong type -----------------------------------------------------------
    "hours as text": ({"hours": "abc"}, ['"hours"', "'abc'"]),
    "hours as true": ({"hours": True}, ['"hours"', "True"]),
    "parameter as text": ({"grid": {"param.tmc": ["x"]}}, ['"param.tmc"', "'x'"]),
    "fixed as a list": ({"fixed": [1, 2]}, ['"fixed"', "[1, 2]"]),
    "grid as a list": ({"grid": [0.1]}, ['"grid"', "[0.1]"]),
    "outputs as text": ({"outputs": "MnPo"}, ['"outputs"', "'MnPo'"]),
    "schedule as a number": ({"sets": [{"schedule": 5}]}, ['"schedule"', "5"]),
    "timeout as text": ({"timeout": "long"}, ['"timeout"', "'long'"]),
    "a setting as a list": ({"fixed": {"setting.relt": [1e-6]}}, ['"setting.relt"', "[1e-06]"]),
    # -- numbers that are not finite --------------------------------------------------------
    "hours NaN": ({"hours": math.nan}, ['"hours"', "nan"]),
    "light infinite": ({"grid": {"light": [math.inf]}}, ['"light"', "inf"]),
    "state minus infinity": ({"sets": [{"state.MnPo": -math.inf}]}, ['"state.MnPo"', "-inf"]),
    "setting NaN": ({"fixed": {"setting.relt": math.nan}}, ['"setting.relt"', "nan"]),
    # -- values outside their domain --------------------------------------------------------
    "hours negative": ({"hours": -1}, ['"hours"', "-1"]),
    "hours zero": ({"hours": 0}, ['"hours"', "0"]),
    "hours of a run negative": ({"sets": [{"hours": -5}]}, ['"hours"', "-5"]),
    "hours above the bound": ({"hours": 2e6}, ['"hours"', "2000000"]),
    "light cycle of 1e-9 h": ({"grid": {"ld.period": [1e-9]}}, ['"ld.period"', "1e-09"]),
    "light cycles beyond the bound": ({"hours": 1e6, "grid": {"ld.period": [1.0]}},
                                      ['"ld.period"', "1", "1000000"]),
    "lit fraction of 1.5": ({"sets": [{"ld.period": 24, "ld.fraction": 1.5}]},
                            ['"ld.fraction"', "1.5"]),
    "schedule of 1e-6 h cycles": ({"sets": [{"schedule": "LD 0.000001:0.000001"}]},
                                  ['"schedule"', "LD 0.000001:0.000001"]),
    "schedule unreadable": ({"sets": [{"schedule": "LD twelve"}]}, ['"schedule"', "LD twelve"]),
    "pulse length 0": ({"sets": [{"pulse.start": 10, "pulse.length": 0}]},
                       ['"pulse.length"', "0"]),
    "pulse length negative": ({"sets": [{"pulse.start": 10, "pulse.length": -2}]},
                              ['"pulse.length"', "-2"]),
    "light negative": ({"grid": {"light": [-0.1]}}, ['"light"', "-0.1"]),
    "timeout of 25 days": ({"timeout": 2.2e6}, ['"timeout"', "2200000"]),
    "timeout 0": ({"timeout": 0}, ['"timeout"', "0"]),
    "analysis settle negative": ({"analysis": {"settle": -5}}, ['"settle"', "-5"]),
    "relative tolerance negative": ({"fixed": {"setting.relt": -1}}, ['"setting.relt"', "-1"]),
    "setting value with a newline": ({"fixed": {"setting.solver": "ode45\nrelt=1"}},
                                     ['"setting.solver"', r"'ode45\nrelt=1'"]),
    "setting value with the key separator": ({"fixed": {"setting.envFile": "a=b"}},
                                             ['"setting.envFile"', "'a=b'"]),
    "two light schedules in one run": ({"sets": [{"schedule": "DD", "ld.period": 24}]},
                                       ['"schedule"', '"ld.period"']),
    "lit fraction without a cycle": ({"fixed": {"ld.fraction": 0.3}}, ['"ld.fraction"', "0.3"]),
    # -- the sets of values ----------------------------------------------------------------
    "grid num -3": ({"grid": {"light": {"from": 0, "to": 1, "num": -3}}}, ['"num"', "-3"]),
    "grid num 0": ({"grid": {"light": {"from": 0, "to": 1, "num": 0}}}, ['"num"', "0"]),
    "grid num 2.5": ({"grid": {"light": {"from": 0, "to": 1, "num": 2.5}}}, ['"num"', "2.5"]),
    "grid log from 0": ({"grid": {"light": {"from": 0, "to": 1, "num": 3, "log": True}}},
                        ['"from"', "0"]),
    "grid range with an unknown key": ({"grid": {"light": {"from": 0, "to": 1, "num": 2,
                                                           "step": 1}}}, ['"step"']),
    "grid of 10^9 combinations": ({"grid": {"param.tmc": RANGE_1000, "light": RANGE_1000,
                                            "state.MnPo": RANGE_1000}},
                                  ["1000000000 runs"]),
    "lhs of 10^9 samples": ({"lhs": {"samples": 10**9, "seed": 1,
                                     "ranges": {"light": [0, 1]}}}, ['"samples"', "1000000000"]),
    "lhs range of one number": ({"lhs": {"samples": 3, "seed": 1,
                                         "ranges": {"param.tmc": [0.4]}}},
                                ['"param.tmc"', "[0.4]"]),
    "lhs range empty": ({"lhs": {"samples": 3, "seed": 1, "ranges": {"light": [0.4, 0.4]}}},
                        ['"light"', "[0.4, 0.4]"]),
    "lhs seed -1": ({"lhs": {"samples": 3, "seed": -1, "ranges": {"light": [0, 1]}}},
                    ['"seed"', "-1"]),
    "lhs log of a range through 0": ({"lhs": {"samples": 3, "seed": 1, "log": ["light"],
                                              "ranges": {"light": [0, 1]}}},
                                     ['"light"', "[0, 1]"]),
    "sets empty": ({"sets": []}, ['"sets"', "[]"]),
    "a set that is no dict": ({"sets": [{"light": 0.1}, 7]}, ['"sets"', "7"]),
    "csv file missing": ({"csv": "missing.csv"}, ['"csv"', "missing.csv"]),
    # -- the base case -----------------------------------------------------------------------
    "case missing": ({"case": "/nonexistent/case"}, ['"case"', "/nonexistent/case"]),
}

CASE_FAULTS = {
    "parameters missing": (lambda d: (d / "Params.txt").unlink(), "Params.txt"),
    "parameters unreadable": (lambda d: ((d / "Params.txt").unlink(),
                                          (d / "Params.txt").mkdir()), "Params.txt"),
    "parameters not numbers": (lambda d: (d / "Params.txt").write_text("abc\n"), "Params.txt"),
    "settings missing": (lambda d: (d / "Settings.txt").unlink(), "Settings.txt"),
}


def assert_refused_before_any_run(p, scan_dir, fragments):
    assert p.returncode == 3, p.stderr
    assert "Traceback" not in p.stderr
    for fragment in fragments:
        assert fragment in p.stderr
    assert not (scan_dir / "runs").exists() and not (scan_dir / "journal").exists()


@pytest.mark.parametrize("changes,fragments", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_hostile_recipe_is_refused_naming_its_key_and_value(changes, fragments, tmp_path,
                                                              case_dir, binary):
    recipe = tmp_path / "r.json"
    recipe.write_text(json.dumps(with_changes(valid(case_dir), changes)))
    p = kelvor("scan", recipe, "--no-bar", "-j", "1")
    assert_refused_before_any_run(p, tmp_path / "r.scan", fragments)


@pytest.mark.parametrize("spoil,name", CASE_FAULTS.values(), ids=CASE_FAULTS.keys())
def test_a_base_case_with_a_file_missing_or_unreadable_is_refused(spoil, name, tmp_path,
                                                                  case_dir, binary):
    spoil(case_dir)
    recipe = tmp_path / "r.json"
    recipe.write_text(json.dumps(valid(case_dir)))
    p = kelvor("scan", recipe, "--no-bar")
    assert_refused_before_any_run(p, tmp_path / "r.scan", ['"case"', name])


def test_a_ragged_csv_is_refused_naming_its_line(tmp_path, case_dir):
    (tmp_path / "sets.csv").write_text("light,param.tmc\n0.1,0.4\n0.2\n")
    with pytest.raises(RecipeError, match=r"sets.csv:3"):
        load_recipe(with_changes(valid(case_dir), {"csv": "sets.csv"}), tmp_path)


def test_a_huge_grid_is_refused_before_it_is_built(case_dir, monkeypatch):
    """The size is known from the axes: the combinations are never made."""
    monkeypatch.setattr(recipe_module.itertools, "product", None)
    with pytest.raises(RecipeError, match="1000000000 runs"):
        load_recipe(with_changes(valid(case_dir), HOSTILE["grid of 10^9 combinations"][0]))


def test_an_entrainment_map_of_microsecond_cycles_is_refused(tmp_path, base_case, binary):
    p = kelvor("entrainment", base_case, "--periods", "0.000001", "--lights", "0.1",
               "--dir", tmp_path / "map")
    assert p.returncode in (2, 3) and "Traceback" not in p.stderr
    assert "1e-06" in p.stderr
    assert not (tmp_path / "map" / "map.scan" / "runs").exists()


# -- any JSON value: a plan or a clean refusal ---------------------------------------------------

JSON_LEAVES = st.none() | st.booleans() | st.integers(-10**12, 10**12) | \
    st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=12)
ANY_JSON = st.recursive(JSON_LEAVES, lambda inner: st.lists(inner, max_size=4) |
                        st.dictionaries(st.text(max_size=8), inner, max_size=4), max_leaves=20)
NAMES = st.sampled_from(["light", "hours", "schedule", "ld.period", "ld.fraction", "pulse.start",
                         "pulse.length", "pulse.strength", "param.tmc", "param.nosuch",
                         "state.MnPo", "setting.relt", "setting.solver", "setting.envFile",
                         "colour", "param.", ""])


def mostly(good, other):
    """``good`` nine times in ten, else ``other`` (one_of would weigh their branches alike)."""
    return st.integers(0, 9).flatmap(lambda k: other if k == 9 else good)


# Numbers and values mostly in their domains, so that many examples make a plan.
GOOD_NUMBERS = st.integers(1, 40) | st.floats(0.1, 40)
NUMBERS = mostly(GOOD_NUMBERS, st.integers(-5, 10**12) |
                 st.floats(allow_nan=True, allow_infinity=True))
SCHEDULES = st.sampled_from(["DD", "LD 12:12", "LD 1:1 for 3 d", "LL for 2 h, then DD",
                             "LD 0.01:0.01", "LD 12:12, DD"])
VALUES = mostly(NUMBERS | SCHEDULES, st.text(max_size=10) | ANY_JSON)
AXES = st.lists(VALUES, min_size=1, max_size=3) | st.fixed_dictionaries(
    {"from": NUMBERS, "to": NUMBERS, "num": NUMBERS},
    optional={"log": st.booleans() | VALUES, "extra": VALUES})
SOURCES = st.one_of(
    st.fixed_dictionaries({"grid": mostly(st.dictionaries(NAMES, AXES, min_size=1, max_size=3), ANY_JSON)}),
    st.fixed_dictionaries({"lhs": st.fixed_dictionaries(
        {"samples": NUMBERS, "seed": NUMBERS,
         "ranges": st.dictionaries(NAMES, st.lists(NUMBERS, min_size=2, max_size=3) | VALUES,
                                   max_size=3)},
        optional={"log": st.lists(NAMES, max_size=2) | VALUES})}),
    st.fixed_dictionaries({"sets": mostly(st.lists(st.dictionaries(NAMES, VALUES, max_size=3), min_size=1,
                                                   max_size=3), ANY_JSON)}))
RECIPE_SHAPED = st.tuples(SOURCES, st.fixed_dictionaries(
    {"hours": mostly(GOOD_NUMBERS, VALUES)},
    optional={"fixed": mostly(st.dictionaries(NAMES, VALUES, max_size=2), ANY_JSON),
              "outputs": mostly(st.lists(st.sampled_from(["MnPo", "Po"]), max_size=2),
                                st.lists(st.sampled_from(["Nope", 3, "MnPo"])) | ANY_JSON),
              "analysis": mostly(st.dictionaries(st.sampled_from(
                  ["settle", "prominence", "tolerance"]), GOOD_NUMBERS, max_size=2),
                  st.dictionaries(st.sampled_from(["settle", "events", "bogus"]), VALUES)
                  | ANY_JSON),
              "timeout": VALUES, "keep_outputs": mostly(st.booleans(), VALUES)}))


def assert_plan_or_refusal(raw, folder: Path):
    path = folder / "recipe.json"
    path.write_text(json.dumps(raw))
    try:
        recipe = load_recipe(path)
    except RecipeError as e:
        assert str(e)
        return
    assert 1 <= len(recipe.input_sets) <= recipe_module.MAX_RUNS
    assert 0 < recipe.hours <= recipe_module.MAX_HOURS
    assert Path(recipe.case).is_absolute()
    from kelvor.scan.inputs import InputMaker
    maker = InputMaker()
    desc = {**recipe.description(), "binary": os.environ.get("KELVOR_BINARY")}
    for inputs in recipe.input_sets[:3]:
        case, hours, texts = maker.run_inputs(desc, inputs)
        assert 0 < hours <= recipe_module.MAX_HOURS and "Settings.txt" in texts
        assert texts["Settings.txt"].count("\n") == len(case.settings)


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(raw=ANY_JSON)
def test_any_json_value_gives_a_plan_or_a_clean_refusal(raw, tmp_path):
    assert_plan_or_refusal(raw, tmp_path)


@settings(max_examples=400, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(parts=RECIPE_SHAPED)
def test_any_recipe_shaped_value_gives_a_plan_or_a_clean_refusal(parts, tmp_path, base_case):
    source, rest = parts
    assert_plan_or_refusal({"case": str(base_case), **rest, **source}, tmp_path)


# -- a scan's identity ---------------------------------------------------------------------------

def test_a_case_changed_since_the_scan_began_is_refused_naming_the_file(tmp_path, case_dir,
                                                                        binary):
    recipe = valid(case_dir)
    s = Scan.create(load_recipe(recipe), tmp_path / "s.scan", binary)
    params = case_dir / "Params.txt"
    params.write_text(params.read_text().replace("\n", "\n\n", 1))  # a byte changed, same values
    with pytest.raises(ScanError, match=r"changed since the scan began.*Params\.txt"):
        Scan.create(load_recipe(recipe), s.dir, binary)
    with pytest.raises(ScanError, match=r"Params\.txt"):
        Scan(s.dir).run_local(jobs=1)
    assert not (s.dir / "runs").exists()


def test_the_fingerprint_covers_the_bytes_of_every_input_file_of_the_case(case_dir):
    before = load_recipe(valid(case_dir)).fingerprint()
    for name in sorted(p.name for p in case_dir.iterdir()):
        path = case_dir / name
        original = path.read_bytes()
        path.write_bytes(original + b"\n")
        assert load_recipe(valid(case_dir)).fingerprint() != before, name
        path.write_bytes(original)
    assert load_recipe(valid(case_dir)).fingerprint() == before


def test_another_scans_database_is_refused_not_merged_into(tmp_path, case_dir, binary):
    first = Scan.create(load_recipe(valid(case_dir)), tmp_path / "s.scan", binary)
    (first.dir / "scan.json").unlink()  # a database left without its scan
    other = with_changes(valid(case_dir), {"grid": {"light": [0.0, 0.1]}})
    with pytest.raises(ScanError, match="results.sqlite.*another scan"):
        Scan.create(load_recipe(other), first.dir, binary)
    assert not (first.dir / "scan.json").exists()
    # A database put in the place of a scan's own is refused when the scan is opened.
    second = Scan.create(load_recipe(other), tmp_path / "t.scan", binary)
    shutil.copy(tmp_path / "s.scan" / "results.sqlite", second.dir / "results.sqlite")
    with pytest.raises(ScanError, match="results.sqlite.*another scan"):
        second.status()


def test_relative_paths_are_the_recipes_folders_and_stored_absolute(tmp_path, base_case,
                                                                    monkeypatch):
    folder = tmp_path / "study"
    folder.mkdir()
    shutil.copytree(base_case, tmp_path / "case")
    (folder / "sets.csv").write_text("light\n0.1\n")
    (folder / "r.json").write_text(json.dumps({"case": "../case", "hours": 24,
                                               "csv": "sets.csv"}))
    fingerprints = set()
    for cwd in (tmp_path, folder, base_case):
        monkeypatch.chdir(cwd)
        recipe = load_recipe(os.path.relpath(folder / "r.json", cwd))
        assert recipe.case == str(tmp_path / "case")
        assert recipe.input_sets == [{"light": 0.1}]
        fingerprints.add(recipe.fingerprint())
    assert len(fingerprints) == 1


# -- settings and light schedules themselves -----------------------------------------------------

@pytest.mark.parametrize("key,value", [("solver", "ode45\nrelt=1"), ("solver", "ode45\r"),
                                       ("envFile", "a=b"), ("re=lt", 1e-6), ("relt\n", 1e-6),
                                       ("", "x")])
def test_a_setting_that_would_change_the_settings_file_is_refused(key, value, shipped):
    case = shipped.copy()
    with pytest.raises(KelvorError, match="setting"):
        case.settings[key] = value
        case.input_texts()
    with pytest.raises(KelvorError, match="setting"):
        shipped.copy().set(**{key: value})


@pytest.mark.parametrize("description,until,complaint", [
    ("LD 0.000001:0.000001", 24, "shorter than"),
    ("LD 0.01:0.02 for 2 days, then DD", 96, "shorter than"),
    ("LD 12:12", 1e7, "cycles"),
])
def test_a_light_schedule_of_too_many_cycles_is_refused_not_built(description, until, complaint):
    with pytest.raises(KelvorError, match=complaint):
        LightSchedule.parse(description, level=0.1).rows(until)
