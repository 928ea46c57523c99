"""The limit cycle of a case: a run, then the simulator's limit-cycle search seeded with
the run's last cycle (under a light cycle) or the fixed point of the return map (in constant
conditions)."""

import math
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .analysis import final_regime, period_by_peaks
from .errors import KelvorError, OrbitError
from .inprocess import run_model, seed_of
from .result import Result
from .returnmap import OrbitLost, ReturnMapSearch, free_running_seed

FOUND = "Limit cycle found successfully!"
SEED_SPECIES = "MnPo"


@dataclass
class Orbit:
    """A periodic orbit: `result` holds its mesh times and the 83 states along it (and the
    light in force at each time), `period` is its length in hours, `message` what the
    search reported."""
    result: Result
    period: float
    message: str
    start: float
    method: str = "limit-cycle search"
    case: object = None    # the case it is an orbit of: its parameters give the linearisation

    @property
    def times(self):
        return self.result.times

    def __getitem__(self, name):
        return self.result[name]

    @property
    def linearised(self):
        """The orbit closed by Newton's method and linearised (kelvor.stability); an entrained
        one with a node at the peak of SEED_SPECIES, where its phase is read."""
        from .stability import StabilityError, linearise_found
        if self.case is None:
            raise StabilityError("the orbit does not know its case")
        return linearise_found(self.case, self, marker=self.case.names.state_number(SEED_SPECIES) - 1)

    @property
    def floquet(self):
        """The Floquet multipliers (complex), largest modulus first; a free-running orbit's
        include its trivial one, near 1."""
        return self.linearised.multipliers()

    @property
    def stable(self):
        """Whether every multiplier but the trivial one lies inside the unit circle."""
        return self.linearised.stable(self.floquet)


def seed_cycle(run, points=200):
    """Where the seed of the search lies in `run`: (start, period) of its last whole cycle.
    Under a light cycle that is the last whole light period (the orbit must repeat with
    the light); in constant conditions the last period of `SEED_SPECIES` by its peaks."""
    end = float(run.times[-1])
    regime = final_regime(run.light_rows(), end)
    if regime.cyclic:
        whole = [L for L in regime.lights_on if L + regime.period <= end + 1e-9]
        if not whole:
            raise KelvorError("the run ends before a whole light cycle")
        return whole[-1], regime.period
    estimate = period_by_peaks(run.times, run[SEED_SPECIES], cycles=5)
    if not math.isfinite(estimate.period) or estimate.cycles < 2:
        raise KelvorError(f"no sustained rhythm of {SEED_SPECIES} to seed the search with "
                          "(run longer, or check that the case oscillates)")
    return end - estimate.period, estimate.period


def seed_mesh(start, period, light_rows, points):
    """An even mesh over one cycle with the light changes inside it added, so that each
    jump of the light falls on a mesh point."""
    mesh = np.linspace(start, start + period, points)
    jumps = [t for t, _ in light_rows if start < t < start + period]
    return np.unique(np.concatenate([mesh, jumps]))


def last_cycle(run, start, period):
    """The integrated cycle from `start` to `start + period` of a run, as an Orbit."""
    part = run.window(start, start + period)
    return Orbit(part, period, "the last cycle of the integration", start, "integration")


RETURN_MAP_FOUND = "Fixed point of the return map found"


def free_running_orbit(case, run, work, binary=None, marker=SEED_SPECIES):
    """The orbit of `case` in the constant conditions that `run` ends in, as the fixed point
    of the return map to the section where `marker` rises through its mean, seeded with the
    run's last point on it. Its times start at that section point."""
    light = float(run.light_rows()[-1][1]) if run.light_rows() else 0.0
    try:
        x0, period, level = free_running_seed(run, marker)
        period, times, states, _ = ReturnMapSearch(marker=marker, binary=binary).search(
            case, x0, period, level, Path(work), light=light)
    except (KelvorError, OrbitLost) as e:
        raise OrbitError(str(e), cycle=_last_cycle_if_any(run)) from None
    result = Result(times, states, case.names.state_codes(), case.names,
                    light=np.full(len(times), light))
    return Orbit(result, period, RETURN_MAP_FOUND, 0.0, "return map", case)


def _last_cycle_if_any(run):
    try:
        return last_cycle(run, *seed_cycle(run))
    except KelvorError:
        return None


def find_orbit(case, hours=None, points=200, nmax=20000, binary=None, workdir=None, keep=False):
    """Run `case` (for `hours`, default case.hours) recording all 83 states, then search
    for its periodic orbit from the run's last cycle. Under a light cycle that is the
    simulator's limit-cycle search over the cycle's period; in constant conditions, where
    the period is unknown, the fixed point of the return map (see free_running_orbit).
    Returns an Orbit; raises OrbitError when the search finds none."""
    trial = case.copy()
    trial.outputs = trial.names.state_codes()
    own_dir = workdir is None
    d = Path(tempfile.mkdtemp(prefix="kelvor_orbit_")) if own_dir else Path(workdir)
    try:
        run = run_model(trial, hours, binary, workdir=d / "run")
        if not final_regime(run.light_rows(), float(run.times[-1])).cyclic:
            return free_running_orbit(trial, run, d / "search", binary)
        start, period = seed_cycle(run)
        mesh = seed_mesh(start, period, run.light_rows(), points)
        seed = np.column_stack([np.interp(mesh, run.times, run[name]) for name in trial.names.states])
        search = trial.copy()
        search.settings = {"solver": "bvp4c", "NMax": nmax}
        found = run_model(search, start + period, binary, workdir=d / "search",
                          seed=seed_of(mesh, seed))
        message = found.message or ""
        if message != FOUND:
            raise OrbitError(message, seed=found, cycle=last_cycle(run, start, period))
        return Orbit(found, float(found.times[-1] - found.times[0]), message, float(found.times[0]),
                     case=case)
    finally:
        if own_dir and not keep:
            shutil.rmtree(d, ignore_errors=True)
