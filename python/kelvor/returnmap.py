"""Free-running orbits as the fixed point of the return map.

In constant conditions an orbit has no fixed period to search on (any shift of it in time is an
orbit too), so it is found on a section instead: where the marker rises through its mean. From
a point on the section the simulator runs a few cycles, and the last crossing seeds the next
run until two crossings agree; a disturbance shrinks by its Floquet factor each cycle."""
from __future__ import annotations

from pathlib import Path

import numpy as np

from .case import Case
from .errors import KelvorError, RunError
from .inprocess import run_model
from .schedule import LightSchedule


class OrbitLost(Exception):
    """A search that found no orbit; the text says why."""


def crossings(t, x, level):
    """Sample indices i and linear weights where x rises through `level` between i and i+1."""
    i = np.nonzero((x[:-1] < level) & (x[1:] >= level))[0]
    w = (level - x[i]) / (x[i + 1] - x[i])
    return i, w


def _lagrange(ts, ys, t):
    """The cubic through four samples (ts, rows ys), at t."""
    out = 0.0
    for a in range(len(ts)):
        basis = 1.0
        for b in range(len(ts)):
            if b != a:
                basis *= (t - ts[b]) / (ts[a] - ts[b])
        out = out + basis * ys[a]
    return out


def section_points(t, states, marker, level):
    """Times and states where the marker rises through `level`, each from the cubic through the
    four samples around the crossing (a straight line between samples would leave errors of
    the order of the step squared, larger than the search's tolerance)."""
    idx, _ = crossings(t, states[:, marker], level)
    times, points = [], []
    for i in idx:
        lo = min(max(i - 1, 0), len(t) - 4)
        ts, ys = t[lo:lo + 4], states[lo:lo + 4]
        a, b = t[i], t[i + 1]
        for _ in range(60):   # bisection on the marker's cubic
            m = 0.5 * (a + b)
            if _lagrange(ts, ys[:, marker], m) < level:
                a = m
            else:
                b = m
        tc = 0.5 * (a + b)
        times.append(tc)
        points.append(_lagrange(ts, ys, tc))
    return np.array(times), np.array(points)


class ReturnMapSearch:
    """The free-running orbit as the fixed point of the return map, with runs of the simulator
    from the section point."""

    # Tighter than the shipped settings, so that the fixed point is not lost in the
    # integrator's own error.
    SETTINGS = {"relt": 1e-9, "abst": 1e-12, "refine": 1}
    # The output files print six decimals ("%f"): two of their steps are below notice.
    QUANTUM = 2e-6

    # The section points carry a floor of about 3e-6 (relative) from the interpolation between
    # output rows of six decimals: the tolerance stands above it.
    def __init__(self, marker="MnPo", cycles=3, tol=1e-5, max_runs=12, binary=None):
        self.marker, self.cycles, self.tol, self.max_runs = marker, cycles, tol, max_runs
        self.binary = binary

    def search(self, case: Case, x0: np.ndarray, period: float, level: float, work: Path,
               light: float = 0.0):
        """(period, times from the crossing, states, runs) of the orbit through the section
        near `x0`, in constant `light` (darkness by default)."""
        c = case.copy()
        c.light = LightSchedule.from_rows([(0.0, light)])
        c.settings.update(self.SETTINGS)
        c.outputs = c.names.state_codes()
        marker = c.names.state_number(self.marker) - 1
        x, previous = np.array(x0, float), None
        for k in range(1, self.max_runs + 1):
            c.states.values[:] = x
            hours = self.cycles * period * 1.15 + 1.0
            try:
                r = run_model(c, hours, self.binary, workdir=work)
            except RunError as e:
                raise OrbitLost(f"a run failed: {e}") from None
            states = np.column_stack([r[n] for n in c.names.states])
            i, _ = crossings(r.times, states[:, marker], level)
            if len(i) < 2:
                raise OrbitLost(f"{self.marker} no longer rises through {level:.4g} "
                                "every cycle: the oscillation has died out or moved")
            t_cross, x_cross = section_points(r.times, states, marker, level)
            new_period = float(t_cross[-1] - t_cross[-2])
            # Each state's change from one crossing to the next, against that state's largest
            # value over the run, less what the output files' six decimals can resolve.
            scale = np.maximum(np.abs(states).max(axis=0), 1e-300)
            resolvable = np.maximum(np.abs(x_cross[-1] - x_cross[-2]) - self.QUANTUM, 0.0)
            change = float(np.max(resolvable / scale))
            if not (0.3 * period < new_period < 3.0 * period):
                raise OrbitLost(f"the return time jumped from {period:.3f} h to "
                                f"{new_period:.3f} h")
            x, period = x_cross[-1], new_period
            if change < self.tol:
                if len(t_cross) >= 3:   # the mean of the last two cycles halves the noise
                    period = float(t_cross[-1] - t_cross[-3]) / 2
                a, b = i[-2], i[-1] + 1
                return period, r.times[a:b + 1] - r.times[a], states[a:b + 1], k
            if previous is not None and change > previous and change > 100 * self.tol:
                raise OrbitLost(f"the return map does not converge (change {change:.2e} "
                                f"after {previous:.2e})")
            previous = change
        raise OrbitLost(f"no fixed point of the return map after {self.max_runs} runs")


def free_running_seed(run, marker="MnPo", days=3.0):
    """From a run that ends in constant conditions: the section's level (the marker's mean
    over its last `days` days), the last point on it and the period of the last two
    cycles."""
    x = run[marker]
    tail = run.times >= run.times[-1] - 24.0 * days
    level = float(np.mean(x[tail]))
    i, _ = crossings(run.times, x, level)
    if len(i) < 3:
        raise KelvorError(f"the case does not oscillate in constant conditions ({marker})")
    states = np.column_stack([run[n] for n in run.names.states])
    t_cross, points = section_points(run.times, states, run.names.state_number(marker) - 1, level)
    return points[-1], float(np.diff(t_cross[-3:]).mean()), level
