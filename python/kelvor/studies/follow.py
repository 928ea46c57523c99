"""Continuation of the periodic orbit along one parameter.

``follow(case, "tmc", 0.44, 0.60)`` starts from the case's orbit and steps the parameter from
FROM to TO. Each step's limit-cycle search is seeded by the orbit of the step before:

- under a light cycle (an entrained orbit, whose period is the cycle's) the simulator's own
  search ("bvp4c") is seeded with the previous orbit's mesh and states;
- in constant conditions (a free-running orbit, whose period is unknown) the search is the fixed
  point of the return map to the section where the marker rises through its mean: from the
  previous orbit's point on the section, the simulator runs a few cycles, and the last crossing
  seeds the next run until two crossings agree (the disturbance shrinks by its Floquet factor
  each cycle).

When a search fails the step is halved; when it succeeds the step grows again, up to the first
one. Where the step falls below ``min_step`` the orbit is lost, and ``Continuation.stopped``
says why and where.
"""
from __future__ import annotations

import csv
import math
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..analysis import final_regime
from ..case import Case
from ..errors import KelvorError, RunError
from ..inprocess import run_model, seed_of
from ..orbit import FOUND, find_orbit
from ..result import Result
from ..stability import leading_multiplier
from ..returnmap import OrbitLost, ReturnMapSearch, free_running_seed, section_points


@dataclass
class OrbitPoint:
    value: float                   # the parameter
    period: float
    ranges: dict                   # species -> peak to trough over the orbit (max - min)
    means: dict
    iterations: int = 0            # searches (bvp) or return-map runs (free-running)
    times: np.ndarray = field(default=None, repr=False)
    states: np.ndarray = field(default=None, repr=False)   # rows: the 83 states at `times`
    multiplier: float = math.nan   # the largest modulus of the non-trivial Floquet multipliers


@dataclass
class Continuation:
    param: str
    points: list
    stopped: str | None            # why it ended before TO, None when it got there
    kind: str                      # "entrained" or "free-running"
    species: list

    def write_table(self, path) -> None:
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow([self.param, "period_h", *(f"{s}_range" for s in self.species),
                        *(f"{s}_mean" for s in self.species), "max_multiplier"])
            for p in self.points:
                w.writerow([repr(p.value), f"{p.period:.6f}",
                            *(f"{p.ranges[s]:.6g}" for s in self.species),
                            *(f"{p.means[s]:.6g}" for s in self.species), f"{p.multiplier:.6g}"])

    def table_text(self) -> str:
        lines = [f"{self.kind} orbit along {self.param}",
                 f"{self.param:>12}  period h  " + "  ".join(f"{s + ' range':>12}"
                                                          for s in self.species)
                 + "  max |mult|"]
        for p in self.points:
            lines.append(f"{p.value:12.6g}  {p.period:8.4f}  " +
                         "  ".join(f"{p.ranges[s]:12.4g}" for s in self.species)
                         + f"  {p.multiplier:10.4g}")
        lines.append("stopped: " + self.stopped if self.stopped else "reached the end")
        return "\n".join(lines)

    def plot(self, path) -> None:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        v = [p.value for p in self.points]
        fig, (a1, a2) = plt.subplots(2, 1, figsize=(6.5, 6), sharex=True)
        a1.plot(v, [p.period for p in self.points], "o-", color="black", ms=3)
        a1.set_ylabel("period (h)")
        for s in self.species:
            a2.plot(v, [p.ranges[s] for p in self.points], "o-", ms=3, label=s)
        a2.set_ylabel("range (peak to trough)")
        a2.set_xlabel(self.param)
        a2.legend(fontsize=8)
        title = f"{self.kind} orbit along {self.param}"
        if self.stopped:
            import textwrap
            for ax in (a1, a2):
                ax.axvline(v[-1], color="#d1495b", ls="--", lw=1)
            title += "\n" + "\n".join(textwrap.wrap(self.stopped, 95))
        a1.set_title(title, fontsize=9)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)


# -- entrained orbits: the collocation search ----------------------------------------------------

def bvp_search(case: Case, times, states, work: Path, nmax=20000, binary=None):
    """The simulator's limit-cycle search under `case`, seeded with `states` at `times`."""
    search = case.copy()
    search.outputs = search.names.state_codes()
    search.settings = {"solver": "bvp4c", "NMax": nmax}
    if work.exists():
        shutil.rmtree(work)
    try:
        found = run_model(search, float(times[-1]), binary, workdir=work,
                          seed=seed_of(times, states))
    except RunError as e:
        raise OrbitLost(f"the search failed: {e}") from None
    message = (found.message or "").strip()
    if message != FOUND:
        raise OrbitLost(f"the limit-cycle search reports: {message or 'nothing'}")
    st = np.column_stack([found[n] for n in search.names.states])
    if not np.all(np.isfinite(st)) or np.any(st < -1e-6):
        raise OrbitLost("the search returned states that are not finite or below 0")
    return float(found.times[-1] - found.times[0]), np.asarray(found.times), st


# -- the continuation ------------------------------------------------------------------------

def _orbit_point(case, value, period, times, states, species, iterations, light_rows=None,
                 param=None):
    """The point of the orbit at `value` of `param`, with its largest non-trivial Floquet
    multiplier (under `light_rows`, free-running in darkness when None)."""
    at = case.copy()
    if param is not None:
        at.params[param] = value
    ranges, means = {}, {}
    for s in species:
        x = states[:, case.names.state_number(s) - 1]
        ranges[s] = float(x.max() - x.min())
        # Time-weighted mean over the orbit (the mesh need not be even).
        means[s] = float(np.trapz(x, times) / (times[-1] - times[0]))
    return OrbitPoint(value, period, ranges, means, iterations, np.asarray(times), states,
                      leading_multiplier(at, times, states, light_rows))


def _first_free_orbit(case, marker, search, work, binary, days=20):
    c = case.copy()
    c.set_light("DD")
    c.outputs = c.names.state_codes()
    r = run_model(c, 24.0 * days, binary, workdir=work / "settle")
    return free_running_seed(r, marker)


def follow(case, param: str, start: float, stop: float, steps: int = 10,
           species=("MnPo", "Po"), min_step: float | None = None, marker: str = "MnPo",
           binary: str | None = None, workdir: str | Path | None = None,
           mode: str = "auto") -> Continuation:
    """Follow the orbit of ``case`` (a Case or a working directory) along ``param`` from
    ``start`` to ``stop`` in ``steps`` equal steps (smaller ones where a search fails). The
    orbit is entrained when the case's schedule ends in a light cycle, free-running otherwise
    (``mode`` "entrained" or "free-running" says it outright)."""
    case = case if isinstance(case, Case) else Case.from_dir(case)
    case = case.copy()
    case.names.param_number(param)   # a clear error for an unknown name, before any run
    species = list(species)
    if steps < 1:
        raise KelvorError(f"follow: steps {steps}: give 1 or more")
    if min_step is not None and not min_step > 0:
        raise KelvorError(f"follow: min_step {min_step}: give a step above 0")
    if not (math.isfinite(start) and math.isfinite(stop)):
        raise KelvorError(f"follow: FROM {start} and TO {stop} must be finite numbers")
    h0 = (stop - start) / steps
    if h0 == 0:
        raise KelvorError("follow: FROM and TO are equal")
    min_step = abs(h0) / 64 if min_step is None else min_step
    own = workdir is None
    work = Path(tempfile.mkdtemp(prefix="kelvor_follow_")) if own else Path(workdir)
    work.mkdir(parents=True, exist_ok=True)
    if mode == "auto":
        rows = case.light.rows(case.hours) if case.light is not None else []
        mode = "entrained" if final_regime(rows, case.hours).cyclic else "free-running"
    try:
        case.params[param] = start
        if mode == "entrained":
            return _follow_entrained(case, param, start, stop, h0, min_step, species, work, binary)
        return _follow_free(case, param, start, stop, h0, min_step, species, marker, work, binary)
    finally:
        if own:
            shutil.rmtree(work, ignore_errors=True)


def _walk(param, start, stop, h0, min_step, try_step):
    """Step from start to stop; ``try_step(value)`` returns an OrbitPoint or raises OrbitLost."""
    points, value, h = [], start, h0
    direction = math.copysign(1.0, h0)
    while (stop - value) * direction > 1e-12 * max(1.0, abs(stop)):
        nxt = value + h
        if (nxt - stop) * direction > 0:
            nxt = stop
        try:
            points.append(try_step(nxt))
            value = nxt
            h = math.copysign(min(abs(h) * 1.5, abs(h0)), h0)
        except OrbitLost as e:
            h /= 2
            if abs(h) < min_step:
                return points, (f"orbit lost beyond {param} = {value:.6g}: {e} "
                                f"(at {param} = {nxt:.6g}, step {abs(nxt - value):.3g})")
    return points, None


def _follow_free(case, param, start, stop, h0, min_step, species, marker, work, binary):
    search = ReturnMapSearch(marker=marker, binary=binary)
    x0, period, level = _first_free_orbit(case, marker, search, work, binary)
    p, times, states, k = search.search(case, x0, period, level, work / "search")
    first = _orbit_point(case, start, p, times, states, species, k, param=param)
    state = {"orbit": first}

    def try_step(value):
        c = case.copy()
        c.params[param] = value
        prev = state["orbit"]
        m = prev.states[:, case.names.state_number(marker) - 1]
        lvl = float(np.trapz(m, prev.times) / (prev.times[-1] - prev.times[0]))
        # The previous orbit's point where the marker rises through its mean seeds the search.
        _, points = section_points(prev.times, prev.states, case.names.state_number(marker) - 1,
                                    lvl)
        if len(points) == 0:
            raise OrbitLost("the previous orbit has no section point")
        x0 = points[0]
        per, t, st, k = search.search(c, x0, prev.period, lvl, work / "search")
        point = _orbit_point(case, value, per, t, st, species, k, param=param)
        state["orbit"] = point
        return point

    points, stopped = _walk(param, start, stop, h0, min_step, try_step)
    points = [first] + points
    if stopped:
        stopped += _dying_out(points, marker)
    return Continuation(param, points, stopped, "free-running", species)


def _dying_out(points, marker) -> str:
    """A note for a stop where the marker's range has been falling step after step: the
    rhythm shrinks towards a steady state (a Hopf bifurcation), where the return map contracts
    ever more slowly."""
    ranges = [p.ranges.get(marker) for p in points[-4:]]
    if len(ranges) < 3 or None in ranges or not all(b < a for a, b in zip(ranges, ranges[1:])):
        return ""
    peak = max(p.ranges[marker] for p in points)
    return (f"; the range of {marker} fell to {ranges[-1] / peak:.0%} of its largest along "
            "the way: the rhythm is dying out (a Hopf bifurcation near)")


def _follow_entrained(case, param, start, stop, h0, min_step, species, work, binary):
    orbit = find_orbit(case, binary=binary, workdir=work / "first")
    states = np.column_stack([orbit[n] for n in case.names.states])
    rows = case.light.rows(float(orbit.times[-1]))
    first = _orbit_point(case, start, orbit.period, np.asarray(orbit.times), states, species, 1,
                         rows, param)
    state = {"orbit": first}

    def try_step(value):
        c = case.copy()
        c.params[param] = value
        prev = state["orbit"]
        per, t, st = bvp_search(c, prev.times, prev.states, work / "search", binary=binary)
        point = _orbit_point(case, value, per, t, st, species, 1, rows, param)
        state["orbit"] = point
        return point

    points, stopped = _walk(param, start, stop, h0, min_step, try_step)
    return Continuation(param, [first] + points, stopped, "entrained", species)
