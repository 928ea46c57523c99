"""The bifurcation diagram of a case along one of its parameters: in constant conditions (the
case's schedule ending in DD or LL) the equilibrium and the orbits born at its Hopf points, or
the free-running orbit of a run when the equilibrium has none; under a light cycle the
entrained orbit, its period the cycle's."""

import math

import numpy as np

from ..analysis import final_regime, period_by_peaks
from ..errors import KelvorError
from .continuation import ContinuationError, OrbitContinuation
from .diagram import DiagramBuilder
from .model import ModelField

SETTLE_DAYS = 20


def _state_matrix(run, names):
    return np.column_stack([run[n] for n in names.states])


def _light_function(rows, t0, period):
    """The light at time t of a cycle starting at t0 (the schedule's last whole cycle)."""
    times = np.array([r[0] for r in rows], float)
    levels = np.array([r[1] for r in rows], float)

    def light(t):
        t = t0 + math.fmod(t - t0, period)
        k = np.searchsorted(times, t, side="right") - 1
        return float(levels[max(k, 0)])
    return light


def case_diagram(case, param, lo, hi, species=("MnPo", "Po"), budget=200, intervals=20,
                 stages=3):
    from ..inprocess import simulate
    if not hi > lo:
        raise KelvorError(f"bifurcation: TO {hi} must be above FROM {lo}")
    index = case.names.param_number(param) - 1
    species_index = {s: case.names.state_number(s) - 1 for s in species}
    start = case.copy()
    start.params[param] = lo
    start.outputs = start.names.state_codes()
    rows = start.light.rows(start.hours) if start.light is not None else []
    regime = final_regime(rows, start.hours)
    field = ModelField(np.asarray(start.params.values, float), index)
    if regime.cyclic:
        return _entrained(start, field, param, lo, hi, species_index, budget, intervals,
                          stages, regime, simulate)
    level = float(rows[-1][1]) if rows else 0.0
    run = simulate(start, hours=start.hours + 24.0 * SETTLE_DAYS)
    states = _state_matrix(run, start.names)
    scale = float(np.sqrt(np.mean(states[-1] ** 2))) * math.sqrt(states.shape[1])
    builder = DiagramBuilder(field, param, lo, hi, species_index, budget, intervals, stages,
                             light=level)
    hopfs = []
    for guess in (states[-1], states[run.times > run.times[-1] - 48].mean(axis=0)):
        try:
            hopfs = builder.equilibria(guess, scale)
            break
        except (ContinuationError, np.linalg.LinAlgError):
            continue
    else:
        builder.diagram.notes.append("no equilibrium found at FROM")
    if hopfs:
        builder.orbits_from_hopfs(hopfs, scale)
        return builder.diagram
    estimate = period_by_peaks(run.times, run[start.names.states[species_index[species[0]]]],
                               cycles=3)
    if math.isfinite(estimate.period) and estimate.cycles >= 2:
        t_end = float(run.times[-1])
        window = run.times >= t_end - estimate.period - 1e-9
        oc = OrbitContinuation(field, intervals, stages, constant_light=level)
        builder.orbit_from(oc, run.times[window], states[window], lo, scale)
    return builder.diagram


def _entrained(case, field, param, lo, hi, species_index, budget, intervals, stages, regime,
               simulate):
    run = simulate(case)
    period = regime.period
    whole = [L for L in regime.lights_on if L + period <= float(run.times[-1]) + 1e-9]
    if not whole:
        raise KelvorError("the run ends before a whole light cycle")
    t0 = whole[-1]
    rows = case.light.rows(case.hours)
    breaks = [(t - t0) / period for t, _ in rows if t0 < t < t0 + period]
    window = (run.times >= t0 - 1e-9) & (run.times <= t0 + period + 1e-9)
    states = _state_matrix(run, case.names)[window]
    scale = float(np.sqrt(np.mean(states[-1] ** 2))) * math.sqrt(states.shape[1])
    oc = OrbitContinuation(field, intervals, stages, light=_light_function(rows, t0, period),
                           period=period, breaks=breaks, t0=t0)
    builder = DiagramBuilder(field, param, lo, hi, species_index, budget, intervals, stages)
    builder.orbit_from(oc, run.times[window], states, lo, scale, branch="LD")
    for q in builder.diagram.points:
        q["kind"] = "orbit"
    return builder.diagram
