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

A run that went well is kept as its row (and its line in a journal) and its output files, unless
"keep_outputs" is false: then its output files are thrown away. A failed run's directory keeps
all that the run left.
"""
from __future__ import annotations

import csv
import hashlib
import itertools
import json
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .db import canonical_json

SOURCES = ("grid", "lhs", "csv", "sets")
SIMPLE_NAMES = ("light", "schedule", "hours", "ld.period", "ld.fraction", "pulse.start",
                "pulse.length", "pulse.strength")
PREFIXES = ("param.", "state.", "setting.")


class RecipeError(ValueError):
    """A scan recipe that cannot be used; the text names the entry at fault."""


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

    def description(self) -> dict:
        """Everything that decides the runs' results and files, as plain JSON values.
        "keep_outputs" appears only when false, so a scan made before it existed (which kept
        every output) keeps its fingerprint."""
        return {"case": self.case, "hours": self.hours, "outputs": self.outputs,
                "fixed": self.fixed, "analysis": self.analysis, "input_sets": self.input_sets,
                "timeout": self.timeout,
                **({} if self.keep_outputs else {"keep_outputs": False})}

    def fingerprint(self) -> str:
        return hashlib.sha256(canonical_json(self.description()).encode()).hexdigest()


def load_recipe(path_or_dict, base_dir: str | Path | None = None) -> ScanRecipe:
    """Read a recipe from a file path or a dict; relative paths are taken from the file's
    folder (or from ``base_dir`` for a dict)."""
    if isinstance(path_or_dict, dict):
        raw, here = dict(path_or_dict), Path(base_dir or ".")
    else:
        path = Path(path_or_dict)
        raw, here = read_recipe_file(path), path.parent
    for key in ("case", "hours"):
        if key not in raw:
            raise RecipeError(f"scan recipe: missing \"{key}\"")
    sources = [s for s in SOURCES if s in raw]
    if len(sources) != 1:
        raise RecipeError("scan recipe: give exactly one of \"grid\", \"lhs\", \"csv\" or \"sets\""
                        f" (found {', '.join(sources) or 'none'})")
    kind = sources[0]
    if kind == "grid":
        sets = grid_sets(raw["grid"])
    elif kind == "lhs":
        sets = latin_hypercube_sets(raw["lhs"])
    elif kind == "csv":
        sets = csv_sets(_resolve(here, raw["csv"]))
    else:
        sets = listed_sets(raw["sets"])
    fixed = dict(raw.get("fixed", {}))
    for name in itertools.chain(fixed, *sets[:1]):
        check_name(name)
    return ScanRecipe(case=str(_resolve(here, raw["case"])), hours=float(raw["hours"]),
                    input_sets=sets, outputs=list(raw.get("outputs", [])), fixed=fixed,
                    analysis=dict(raw.get("analysis", {})), source={kind: raw[kind]},
                    timeout=_timeout(raw.get("timeout")),
                    keep_outputs=_flag(raw.get("keep_outputs", True), "keep_outputs"))


def _flag(value, key: str) -> bool:
    if not isinstance(value, bool):
        raise RecipeError(f"scan recipe: \"{key}\" must be true or false ({value!r})")
    return value


def _timeout(value) -> float | None:
    if value is None:
        return None
    try:
        t = float(value)
    except (TypeError, ValueError):
        t = -1.0
    if not t > 0:
        raise RecipeError(f"scan recipe: \"timeout\" must be seconds above 0 ({value!r})")
    return t


def read_recipe_file(path: Path) -> dict:
    try:
        text = path.read_text()
    except OSError as e:
        raise RecipeError(f"{path}: cannot read the scan recipe ({e.strerror})") from None
    try:
        if path.suffix == ".toml":
            import tomllib
            return tomllib.loads(text)
        return json.loads(text)
    except ValueError as e:
        raise RecipeError(f"{path}: not a valid scan recipe ({e})") from None


def check_name(name: str) -> None:
    if name in SIMPLE_NAMES or any(name.startswith(p) and len(name) > len(p) for p in PREFIXES):
        return
    raise RecipeError(f"unknown scan variable \"{name}\": use param.NAME, state.NAME, setting.KEY"
                    " or one of " + ", ".join(SIMPLE_NAMES))


def _resolve(here: Path, p) -> Path:
    p = Path(p)
    return p if p.is_absolute() else (here / p)


def axis_values(name: str, values) -> list:
    if isinstance(values, dict):
        try:
            lo, hi, n = float(values["from"]), float(values["to"]), int(values["num"])
        except (KeyError, TypeError, ValueError):
            raise RecipeError(f"grid \"{name}\": a range needs numbers \"from\", \"to\", \"num\"") \
                from None
        if values.get("log"):
            return [float(v) for v in np.geomspace(lo, hi, n)]
        return [float(v) for v in np.linspace(lo, hi, n)]
    if not isinstance(values, list) or not values:
        raise RecipeError(f"grid \"{name}\": give a non-empty list of values or a range")
    return list(values)


def grid_sets(grid: dict) -> list[dict]:
    """Every combination of the axes; the first axis varies slowest."""
    if not grid:
        raise RecipeError("grid: no variables")
    names = list(grid)
    axes = [axis_values(n, grid[n]) for n in names]
    return [dict(zip(names, combo)) for combo in itertools.product(*axes)]


def latin_hypercube_sets(lhs: dict) -> list[dict]:
    """n samples in which each variable's range is cut into n equal strata, each stratum holding
    exactly one sample; the pairing of strata between variables is random, fixed by the seed."""
    try:
        n, seed, ranges = int(lhs["samples"]), int(lhs["seed"]), dict(lhs["ranges"])
    except (KeyError, TypeError, ValueError):
        raise RecipeError("lhs: needs \"samples\", \"seed\" and \"ranges\"") from None
    if n < 1 or not ranges:
        raise RecipeError("lhs: needs at least one sample and one range")
    rng = np.random.default_rng(seed)
    logs = set(lhs.get("log", []))
    columns = {}
    for name, bounds in ranges.items():
        lo, hi = (float(b) for b in bounds)
        u = (rng.permutation(n) + rng.random(n)) / n
        if name in logs:
            columns[name] = np.exp(np.log(lo) + u * (np.log(hi) - np.log(lo)))
        else:
            columns[name] = lo + u * (hi - lo)
    return [{name: float(columns[name][i]) for name in ranges} for i in range(n)]


def csv_sets(path: Path) -> list[dict]:
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        raise RecipeError(f"{path}: cannot read the sets ({e.strerror})") from None
    if not rows:
        raise RecipeError(f"{path}: no sets (a header line and one line per set)")
    sets = []
    for lineno, row in enumerate(rows, start=2):
        if None in row or any(v is None for v in row.values()):
            raise RecipeError(f"{path}:{lineno}: number of values differs from the header")
        sets.append({k.strip(): _number_or_text(v) for k, v in row.items()})
    return sets


def listed_sets(sets) -> list[dict]:
    if not isinstance(sets, list) or not sets or not all(isinstance(s, dict) for s in sets):
        raise RecipeError("sets: give a non-empty list of sets, each a dict of values")
    for s in sets:
        for name in s:
            check_name(name)
    return [dict(s) for s in sets]


def _number_or_text(v: str):
    v = v.strip()
    try:
        return float(v)
    except ValueError:
        return v
