"""What a scan runs: a base case, fixed changes, and the sets of values that make its runs.

A scan recipe is a JSON (or TOML) file, or the same as a dict::

    {
      "case": "cases/base",            # a working directory to start from (relative to the file)
      "hours": 240,                     # simulated hours per run
      "outputs": ["MnPo", "Po"],        # species recorded and analysed
      "fixed": {"light": 0.05},         # applied to every run
      "grid": {"param.tmc": [0.4, 0.5], "schedule": ["LD 12:12", "DD"]},
      "timeout": 600,                   # optional: seconds before a run counts as failed
      "keep_outputs": true              # optional: false throws away the outputs of runs that went well
    }

The sets come from exactly one of "grid" (every combination, the first name varying slowest;
a value list or {"from": a, "to": b, "num": n, "log": false}), "lhs" (a Latin hypercube:
{"samples": n, "seed": s, "ranges": {name: [low, high]}}) or "csv" (a file with one column per
name and one set per line) or "sets" (the list of sets itself, each a dict).

Names of what a run changes: "param.NAME" and "state.NAME" (a parameter or an initial state by
name), "light" (the light strength of the schedule), "schedule" (a photoperiod description such as
"LD 12:12" or "LD 16:8 for 10 days, then DD"), "ld.period" and "ld.fraction" (a light cycle
of that length, lit for that fraction of it), "pulse.start", "pulse.length", "pulse.strength"
(one light pulse in constant darkness), "setting.KEY" (a solver setting), "hours".

Every name and value is checked before any run, and a recipe at fault is refused naming the
key and the value: names the model, its settings or the recipe do not know; values of the
wrong type or not finite; hours outside 0 < hours <= MAX_HOURS; a light cycle shorter than
schedule.MIN_CYCLE_HOURS or more than schedule.MAX_CYCLES of them in a run; a pulse length,
relative or absolute tolerance or largest step <= 0; a timeout above MAX_TIMEOUT; a plan of
more than MAX_RUNS runs (counted before it is made); a base case with an input file missing
or unreadable. Relative paths are the recipe file's folder's, and kept absolute.

A run that went well is kept as its row (and its line in a journal) and its output files, unless
"keep_outputs" is false: then its output files are thrown away. A failed run's directory keeps
all that the run left.
"""
from __future__ import annotations

import csv
import hashlib
import itertools
import json
import math
import os
from dataclasses import dataclass, field
from pathlib import Path

from ..case import OPTIONAL_INPUTS, Case, check_setting, model_name_of
from ..errors import KelvorError
from ..schedule import MAX_CYCLES, MIN_CYCLE_HOURS, LightSchedule
from .db import canonical_json

SOURCES = ("grid", "lhs", "csv", "sets")
SIMPLE_NAMES = ("light", "schedule", "hours", "ld.period", "ld.fraction", "pulse.start",
                "pulse.length", "pulse.strength")
PREFIXES = ("param.", "state.", "setting.")
RECIPE_KEYS = ("case", "hours", "outputs", "fixed", "analysis", "timeout", "keep_outputs",
               *SOURCES)

# Bounds a recipe's numbers are held to, so that no number of a user's makes memory, files or
# waits grow without end.
MAX_HOURS = 1e6                  # simulated hours a run may last (114 years)
MAX_TIMEOUT = 7 * 24 * 3600.0    # a run's timeout, a week: waits in milliseconds overflow at 24.8 days
MAX_RUNS = 1_000_000             # runs of a plan, counted before it is made: each is kept in
                                 # scan.json and in the database

# The settings the simulator reads, and what their values must be.
NUMBER_SETTINGS = ("maxStep", "relt", "abst", "refine", "NMax")  # numbers above 0
TEXT_SETTINGS = ("solver", "envFile")
# One of these makes a run's light schedule; the others only go with the one they belong to.
LIGHT_MAKERS = ("schedule", "ld.period", "pulse.start")
BELONGS_TO = {"ld.fraction": "ld.period", "pulse.length": "pulse.start",
              "pulse.strength": "pulse.start"}
# The analysis's options: numbers (with the least they may be) and the species of "events".
ANALYSIS_NUMBERS = {"start": ("at_least", 0.0), "end": ("above", 0.0),
                    "settle": ("at_least", 0.0), "tolerance": ("above", 0.0),
                    "period_tolerance": ("above", 0.0), "prominence": ("above", 0.0),
                    "period_cycles": ("whole", 1)}
DEFAULT_SPECIES = ("MnPo", "Po")
REQUIRED_CASE_INPUTS = ("Settings.txt", "Params.txt", "States.txt")


class RecipeError(KelvorError, ValueError):
    """A scan recipe that cannot be used; the text names the entry at fault and its value."""


@dataclass
class ScanRecipe:
    case: str
    hours: float
    input_sets: list[dict]
    outputs: list[str] = field(default_factory=list)
    fixed: dict = field(default_factory=dict)
    analysis: dict = field(default_factory=dict)
    source: dict = field(default_factory=dict)
    timeout: float | None = None     # seconds a run may take before it counts as failed
    keep_outputs: bool = True        # whether the output files of runs that went well stay
    case_files: dict = field(default_factory=dict)  # the case's input files: name -> SHA-256

    def description(self) -> dict:
        """Everything that decides the runs' results and files, as plain JSON values: the
        bytes of the case's input files too. "keep_outputs" appears only when false, so a
        scan made before it existed (which kept every output) keeps its fingerprint."""
        return {"case": self.case, "hours": self.hours, "outputs": self.outputs,
                "fixed": self.fixed, "analysis": self.analysis, "input_sets": self.input_sets,
                "timeout": self.timeout, "case_files": self.case_files,
                **({} if self.keep_outputs else {"keep_outputs": False})}

    def fingerprint(self) -> str:
        return hashlib.sha256(canonical_json(self.description()).encode()).hexdigest()


def load_recipe(path_or_dict, base_dir: str | Path | None = None) -> ScanRecipe:
    """Read a recipe from a file path or a dict and check all of it; relative paths are taken
    from the file's folder (or from ``base_dir`` for a dict, by default the current folder)
    and kept absolute."""
    if isinstance(path_or_dict, dict):
        raw, here = path_or_dict, Path(base_dir or ".")
    else:
        path = Path(path_or_dict)
        raw, here = read_recipe_file(path), path.parent
    return recipe_from(raw, Path(os.path.abspath(here)))


def recipe_from(raw, here: Path) -> ScanRecipe:
    """The recipe that the JSON value ``raw`` describes, every entry checked."""
    if not isinstance(raw, dict):
        raise RecipeError(f"scan recipe: must be a JSON object of keys and values ({_shown(raw)})")
    unknown = [k for k in raw if k not in RECIPE_KEYS]
    if unknown:
        raise RecipeError(f"scan recipe: unknown key \"{unknown[0]}\" (the keys are "
                          + ", ".join(RECIPE_KEYS) + ")")
    for key in ("case", "hours"):
        if key not in raw:
            raise RecipeError(f"scan recipe: missing \"{key}\"")
    sources = [s for s in SOURCES if s in raw]
    if len(sources) != 1:
        raise RecipeError("scan recipe: give exactly one of \"grid\", \"lhs\", \"csv\" or \"sets\""
                          f" (found {', '.join(sources) or 'none'})")
    case_dir = _path(raw["case"], "case", here)
    case, case_files = read_case(case_dir)
    hours = number(raw["hours"], "hours", above=0.0, at_most=MAX_HOURS)
    outputs = species_list(raw.get("outputs", []), case)
    analysis = analysis_options(raw.get("analysis", {}), outputs or list(DEFAULT_SPECIES))
    fixed = raw.get("fixed", {})
    if not isinstance(fixed, dict):
        raise RecipeError(f"scan recipe: \"fixed\" must be an object of names and values "
                          f"({_shown(fixed)})")
    kind = sources[0]
    sets = make_sets(kind, raw[kind], here)
    RunCheck(case, hours, dict(fixed)).check_all(sets, kind)
    return ScanRecipe(case=str(case_dir), hours=hours, input_sets=sets, outputs=outputs,
                      fixed=dict(fixed), analysis=analysis, source={kind: raw[kind]},
                      timeout=_timeout(raw.get("timeout")),
                      keep_outputs=_flag(raw.get("keep_outputs", True), "keep_outputs"),
                      case_files=case_files)


def read_recipe_file(path: Path):
    try:
        text = path.read_text()
    except (OSError, ValueError) as e:
        raise RecipeError(f"{path}: cannot read the scan recipe "
                          f"({getattr(e, 'strerror', None) or e})") from None
    try:
        if path.suffix == ".toml":
            import tomllib
            return tomllib.loads(text)
        return json.loads(text)
    except (ValueError, RecursionError) as e:
        raise RecipeError(f"{path}: not a valid scan recipe ({e})") from None


# -- values --------------------------------------------------------------------------------------

def _shown(value) -> str:
    """A value as a message shows it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def number(value, key: str, where: str = "", above=None, at_least=None, below=None,
           at_most=None, whole=False) -> float:
    """``value`` as a finite float within the bounds given, else a RecipeError naming ``key``
    (in ``where``) and the value."""
    x = math.nan
    if is_number(value):
        try:
            x = float(value)
        except OverflowError:
            pass
    ok = (math.isfinite(x) and (above is None or x > above) and (at_least is None or x >= at_least)
          and (below is None or x < below) and (at_most is None or x <= at_most)
          and (not whole or x == int(x)))
    if not ok:
        what = ["a whole number" if whole else "a finite number"]
        what += [f"{word} {bound:g}" for word, bound in (("above", above), ("at least", at_least),
                 ("below", below), ("at most", at_most)) if bound is not None]
        raise RecipeError(f"scan recipe{where}: \"{key}\" must be {', '.join(what)} "
                          f"({_shown(value)})")
    return x


def _flag(value, key: str) -> bool:
    if not isinstance(value, bool):
        raise RecipeError(f"scan recipe: \"{key}\" must be true or false ({_shown(value)})")
    return value


def _timeout(value) -> float | None:
    if value is None:
        return None
    return number(value, "timeout", above=0.0, at_most=MAX_TIMEOUT)


def _path(value, key: str, here: Path) -> Path:
    """A path of the recipe, taken from the recipe's folder when relative, absolute."""
    if not isinstance(value, str) or not value or "\0" in value:
        raise RecipeError(f"scan recipe: \"{key}\" must be a path ({_shown(value)})")
    return Path(os.path.abspath(here / value))


def species_list(value, case: Case) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(s, str) for s in value):
        raise RecipeError(f"scan recipe: \"outputs\" must be a list of species names "
                          f"({_shown(value)})")
    for s in value:
        try:
            case.names.code(s)
        except (KelvorError, ValueError) as e:
            raise RecipeError(f"scan recipe: \"outputs\": {_shown(s)} is no species ({e})") \
                from None
    return list(value)


def analysis_options(value, species: list[str]) -> dict:
    if not isinstance(value, dict):
        raise RecipeError(f"scan recipe: \"analysis\" must be an object of options "
                          f"({_shown(value)})")
    for key, v in value.items():
        if key == "events":
            if v not in species:
                raise RecipeError(f"scan recipe: \"analysis\" option \"events\" must be a "
                                  f"species the runs record ({', '.join(species)}), not "
                                  f"{_shown(v)}")
        elif key == "period_cycles" and v is None:
            continue
        elif key in ANALYSIS_NUMBERS:
            rule, bound = ANALYSIS_NUMBERS[key]
            number(v, key, " \"analysis\"", whole=rule == "whole",
                   **{"above": bound} if rule == "above" else {"at_least": bound})
        else:
            raise RecipeError(f"scan recipe: unknown \"analysis\" option \"{key}\" (the options "
                              "are events, " + ", ".join(ANALYSIS_NUMBERS) + ")")
    if "start" in value and "end" in value and not value["end"] > value["start"]:
        raise RecipeError(f"scan recipe: \"analysis\" \"end\" must be after \"start\" "
                          f"({_shown(value['end'])})")
    return dict(value)


# -- the base case -------------------------------------------------------------------------------

def case_input_names(model: str) -> tuple[str, ...]:
    """The files of a case that a run reads, when they are there."""
    return (*REQUIRED_CASE_INPUTS, f"{model}.ops", *OPTIONAL_INPUTS, f"{model}.pmpt",
            f"{model}.stpt")


def case_file_digests(case_dir: Path) -> dict[str, str]:
    """The SHA-256 of each input file of the case in ``case_dir``, by name; a KelvorError
    names a file that cannot be read."""
    model = model_name_of(case_dir)
    digests = {}
    for name in case_input_names(model):
        path = case_dir / name
        if not os.path.lexists(path) and name not in REQUIRED_CASE_INPUTS:
            continue
        try:
            digests[name] = hashlib.sha256(path.read_bytes()).hexdigest()
        except OSError as e:
            raise KelvorError(f"{path}: cannot be read ({e.strerror or e})") from None
    return digests


def read_case(case_dir: Path) -> tuple[Case, dict[str, str]]:
    """The base case and the digests of its input files; a RecipeError names the file at
    fault."""
    if not case_dir.is_dir():
        raise RecipeError(f"scan recipe: \"case\" {str(case_dir)!r} is not a directory")
    try:
        digests = case_file_digests(case_dir)
        return Case.from_dir(case_dir), digests
    except (KelvorError, OSError, ValueError) as e:
        raise RecipeError(f"scan recipe: \"case\" {str(case_dir)!r}: {e}") from None


# -- the sets of values --------------------------------------------------------------------------

def make_sets(kind: str, given, here: Path) -> list[dict]:
    if kind == "grid":
        return grid_sets(given)
    if kind == "lhs":
        return latin_hypercube_sets(given)
    if kind == "csv":
        return csv_sets(_path(given, "csv", here))
    return listed_sets(given)


def check_plan_size(n: int, what: str) -> None:
    if n > MAX_RUNS:
        raise RecipeError(f"scan recipe: {what} makes {n} runs, more than the {MAX_RUNS} a scan "
                          "may hold")


def check_name(name) -> None:
    if isinstance(name, str) and (name in SIMPLE_NAMES or any(
            name.startswith(p) and len(name) > len(p) for p in PREFIXES)):
        return
    raise RecipeError(f"unknown scan variable {json.dumps(name)}: use param.NAME, state.NAME, "
                      "setting.KEY or one of " + ", ".join(SIMPLE_NAMES))


RANGE_KEYS = ("from", "to", "num", "log")


def axis_size(name: str, values) -> int:
    """How many values the grid's axis ``name`` has, checked but not made."""
    if isinstance(values, dict):
        where = f" grid \"{name}\""
        unknown = [k for k in values if k not in RANGE_KEYS]
        if unknown:
            raise RecipeError(f"scan recipe{where}: unknown key {json.dumps(unknown[0])} of a "
                              "range (its keys are from, to, num, log)")
        if not all(k in values for k in RANGE_KEYS[:3]):
            raise RecipeError(f"scan recipe{where}: a range needs the numbers \"from\", \"to\" "
                              f"and \"num\" ({_shown(values)})")
        log = _flag(values.get("log", False), "log")
        for key in ("from", "to"):
            number(values[key], key, where, **({"above": 0.0} if log else {}))
        return int(number(values["num"], "num", where, at_least=1, whole=True))
    if not isinstance(values, list) or not values:
        raise RecipeError(f"scan recipe: grid \"{name}\": give a non-empty list of values or a "
                          f"range ({_shown(values)})")
    return len(values)


def axis_values(name: str, values) -> list:
    if isinstance(values, dict):
        import numpy as np
        lo, hi, n = float(values["from"]), float(values["to"]), int(values["num"])
        space = np.geomspace if values.get("log") else np.linspace
        return [float(v) for v in space(lo, hi, n)]
    return list(values)


def grid_sets(grid) -> list[dict]:
    """Every combination of the axes; the first axis varies slowest. Their number is known
    from the axes, and checked before any is made."""
    if not isinstance(grid, dict) or not grid:
        raise RecipeError(f"scan recipe: \"grid\" must be an object of names and their values "
                          f"({_shown(grid)})")
    for name in grid:
        check_name(name)
    check_plan_size(math.prod(axis_size(n, v) for n, v in grid.items()), "the grid")
    names = list(grid)
    axes = [axis_values(n, grid[n]) for n in names]
    return [dict(zip(names, combo)) for combo in itertools.product(*axes)]


def latin_hypercube_sets(lhs) -> list[dict]:
    """n samples in which each variable's range is cut into n equal strata, each stratum holding
    exactly one sample; the pairing of strata between variables is random, fixed by the seed."""
    import numpy as np
    if not isinstance(lhs, dict) or any(k not in lhs for k in ("samples", "seed", "ranges")):
        raise RecipeError(f"scan recipe: \"lhs\" needs \"samples\", \"seed\" and \"ranges\" "
                          f"({_shown(lhs)})")
    unknown = [k for k in lhs if k not in ("samples", "seed", "ranges", "log")]
    if unknown:
        raise RecipeError(f"scan recipe: unknown \"lhs\" key \"{unknown[0]}\"")
    n = int(number(lhs["samples"], "samples", " \"lhs\"", at_least=1, whole=True))
    check_plan_size(n, "the lhs's \"samples\"")
    seed = int(number(lhs["seed"], "seed", " \"lhs\"", at_least=0, whole=True, below=2**63))
    ranges, logs = lhs["ranges"], lhs.get("log", [])
    if not isinstance(ranges, dict) or not ranges:
        raise RecipeError(f"scan recipe: \"lhs\" \"ranges\" must be an object of names and "
                          f"[low, high] ({_shown(ranges)})")
    if not isinstance(logs, list) or any(not isinstance(n, str) or n not in ranges for n in logs):
        raise RecipeError(f"scan recipe: \"lhs\" \"log\" must be a list of names of its ranges "
                          f"({_shown(logs)})")
    bounds = {name: lhs_range(name, b, name in logs) for name, b in ranges.items()}
    rng = np.random.default_rng(seed)
    columns = {}
    for name, (lo, hi) in bounds.items():
        u = (rng.permutation(n) + rng.random(n)) / n
        if name in logs:
            columns[name] = np.exp(np.log(lo) + u * (np.log(hi) - np.log(lo)))
        else:
            columns[name] = lo + u * (hi - lo)
    return [{name: float(columns[name][i]) for name in ranges} for i in range(n)]


def lhs_range(name, bounds, log: bool) -> tuple[float, float]:
    check_name(name)
    ok = isinstance(bounds, list) and len(bounds) == 2 and all(
        is_number(b) and math.isfinite(float(b)) for b in bounds) and bounds[0] < bounds[1] \
        and (not log or bounds[0] > 0)
    if not ok:
        raise RecipeError(f"scan recipe: \"lhs\" range of \"{name}\" must be [low, high], two "
                          "finite numbers with low below high" + (" and above 0" if log else "")
                          + f" ({_shown(bounds)})")
    return float(bounds[0]), float(bounds[1])


def csv_sets(path: Path) -> list[dict]:
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            rows = list(itertools.islice(reader, MAX_RUNS + 1))
            check_plan_size(len(rows) if len(rows) <= MAX_RUNS else MAX_RUNS + 1,
                            f"the csv file {path}")
    except OSError as e:
        raise RecipeError(f"scan recipe: \"csv\" {str(path)!r}: cannot read the sets "
                          f"({e.strerror or e})") from None
    except (csv.Error, ValueError) as e:
        raise RecipeError(f"scan recipe: \"csv\" {str(path)!r}: not a table of sets ({e})") \
            from None
    if not rows:
        raise RecipeError(f"{path}: no sets (a header line and one line per set)")
    sets = []
    for lineno, row in enumerate(rows, start=2):
        if None in row or any(v is None for v in row.values()):
            raise RecipeError(f"{path}:{lineno}: number of values differs from the header")
        sets.append({k.strip(): _number_or_text(v) for k, v in row.items()})
    return sets


def listed_sets(sets) -> list[dict]:
    if not isinstance(sets, list) or not sets:
        raise RecipeError(f"scan recipe: \"sets\" must be a non-empty list of sets, each an "
                          f"object of names and values ({_shown(sets)})")
    check_plan_size(len(sets), "\"sets\"")
    for s in sets:
        if not isinstance(s, dict):
            raise RecipeError(f"scan recipe: \"sets\" must hold objects of names and values, "
                              f"not {_shown(s)}")
    return [dict(s) for s in sets]


def _number_or_text(v: str):
    v = v.strip()
    try:
        return float(v)
    except ValueError:
        return v


# -- what a run gets -----------------------------------------------------------------------------

class RunCheck:
    """Checks the values of each run (the scan's fixed ones and its own): names the case knows,
    values in their domain, one light schedule that can be made and stays bounded. A value
    or a combination checked once is not checked again."""

    def __init__(self, case: Case, hours: float, fixed: dict):
        self.case, self.hours, self.fixed = case, hours, fixed
        self.base_level = case.light_level()
        self._values: set = set()
        self._runs: set = set()

    def check_all(self, sets: list[dict], kind: str) -> None:
        self.check_values(self.fixed, " \"fixed\"")
        for i, inputs in enumerate(sets):
            where = f" {kind} {i}" if kind in ("sets", "csv") else f" {kind}"
            self.check_values(inputs, where)
            self.check_run({**self.fixed, **inputs}, where)

    def check_values(self, values: dict, where: str) -> None:
        for name, value in values.items():
            key = (name, type(value), value) if isinstance(value, (str, int, float)) else None
            if key is None or key not in self._values:
                check_name(name)
                self.check_value(name, value, where)
                if key is not None:
                    self._values.add(key)

    def check_value(self, name: str, value, where: str) -> None:
        kind, _, key = name.partition(".")
        if kind in ("param", "state"):
            try:
                (self.case.names.param_number if kind == "param" else
                 self.case.names.state_number)(key)
            except KelvorError as e:
                raise RecipeError(f"unknown scan variable \"{name}\": {e}") from None
            number(value, name, where)
        elif kind == "setting":
            check_setting_value(key, value, where)
        elif name == "schedule":
            if not isinstance(value, str):
                raise RecipeError(f"scan recipe{where}: \"schedule\" must be a photoperiod "
                                  f"description such as \"LD 12:12\" ({_shown(value)})")
        else:
            number(value, name, where, **VALUE_DOMAINS[name])

    def check_run(self, changes: dict, where: str) -> None:
        makers = [n for n in LIGHT_MAKERS if n in changes]
        key = tuple(sorted(changes)), *(_hashable(changes.get(n)) for n in
                                        ("hours", "light", *LIGHT_MAKERS))
        if key in self._runs:
            return
        if len(makers) > 1:
            raise RecipeError(f"scan recipe{where}: one run takes one of " +
                              " or ".join(f'"{n}"' for n in makers) + " for its light")
        for name, owner in BELONGS_TO.items():
            if name in changes and owner not in changes:
                raise RecipeError(f"scan recipe{where}: \"{name}\" {_shown(changes[name])} "
                                  f"needs \"{owner}\" in the same run")
        hours = float(changes.get("hours", self.hours))
        level = changes.get("light", self.base_level)
        if "ld.period" in changes:
            self.check_light_cycle(float(changes["ld.period"]), hours, level, where)
        elif "schedule" in changes:
            self.check_schedule(changes["schedule"], level, hours, where)
        elif "light" in changes and "pulse.start" not in changes and self.case.light is None:
            raise RecipeError(f"scan recipe{where}: \"light\" {_shown(changes['light'])} changes "
                              "nothing: the case has no light schedule and the run makes none")
        if _hashable_all(key):
            self._runs.add(key)

    def check_light_cycle(self, period: float, hours: float, level, where: str) -> None:
        cycles = math.ceil(hours / period)
        if cycles > MAX_CYCLES:
            raise RecipeError(f"scan recipe{where}: \"ld.period\" {period:g} makes {cycles} light "
                              f"cycles in {hours:g} h, more than the {MAX_CYCLES} a run may hold")
        if level is None:
            raise RecipeError(f"scan recipe{where}: \"ld.period\" {period:g} needs a \"light\" "
                              "for its lit hours: the case has no light schedule")

    def check_schedule(self, text: str, level, hours: float, where: str) -> None:
        try:
            schedule = LightSchedule.parse(text, None if level is None else float(level))
            cycles = schedule.cycles(hours)
        except KelvorError as e:
            raise RecipeError(f"scan recipe{where}: \"schedule\" {_shown(text)}: {e}") from None
        if cycles > MAX_CYCLES:
            raise RecipeError(f"scan recipe{where}: \"schedule\" {_shown(text)} makes {cycles} "
                              f"light cycles in {hours:g} h, more than the {MAX_CYCLES} a run "
                              "may hold")


# The domain of each simple name's value.
VALUE_DOMAINS = {
    "light": {"at_least": 0.0},
    "hours": {"above": 0.0, "at_most": MAX_HOURS},
    "ld.period": {"at_least": MIN_CYCLE_HOURS},
    "ld.fraction": {"above": 0.0, "below": 1.0},
    "pulse.start": {"at_least": 0.0},
    "pulse.length": {"above": 0.0},
    "pulse.strength": {"at_least": 0.0},
}


def check_setting_value(key: str, value, where: str) -> None:
    name = f"setting.{key}"
    if key in NUMBER_SETTINGS:
        number(value, name, where, above=0.0)
    elif key in TEXT_SETTINGS:
        if not isinstance(value, str):
            raise RecipeError(f"scan recipe{where}: \"{name}\" must be text ({_shown(value)})")
    else:
        raise RecipeError(f"unknown scan variable \"{name}\": the settings are "
                          + ", ".join(NUMBER_SETTINGS + TEXT_SETTINGS))
    try:
        check_setting(key, value)
    except KelvorError as e:
        raise RecipeError(f"scan recipe{where}: \"{name}\" {_shown(value)}: {e}") from None


def _hashable(value):
    return value if isinstance(value, (str, int, float, type(None))) else repr(value)


def _hashable_all(key) -> bool:
    return not any(isinstance(v, float) and math.isnan(v) for v in key[1:])
