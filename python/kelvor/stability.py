"""What the linearisation of a periodic orbit tells: its Floquet multipliers, the infinitesimal
phase response curve (the adjoint of the free-running orbit) and the derivatives of the period
and of the entrained phase with respect to every parameter.

The orbit found by the search is first refined by Newton's method on its return (the monodromy
matrix of the first pass serves every later iteration), so that the rest rests on an orbit
closed to the integration's tolerance, not to the search's. Along it the extension module
integrates the variational equations with the exact Jacobian (Runge-Kutta steps); the
monodromy matrix gives the multipliers, its left eigenvector of multiplier 1 the adjoint z,
normalised so that z . f = 1 (z is then the gradient of the phase, in hours per unit of
state). Then

    dT/dp   = -integral over the cycle of z . df/dp dt      (free-running)
    iPRC(t) = z(t) . df/dlight                             (hours per unit light x hours)

and the entrained marker's peak time from the periodic solution of the linearised equations at
the light cycle's fixed period, by one adjoint solution with a jump at the peak.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np

from .errors import KelvorError

# Steps of the variational equations per hour along the orbit, of the classical Runge-Kutta
# method on the sparse Jacobians (the extension adds steps where the Jacobian's spectral radius
# would leave its stability region; on the model 24 an hour sit just inside it). On the model the
# trivial multiplier is then 1 to about 5e-9, the largest period derivative good to 5e-5
# (relative); each doubling gains about a digit. The Newton steps' coarse linearisation (two
# steps an hour, far outside that region) uses the fourth-order Magnus exponent with an
# L-stable rational approximation of its exponential instead, which decays in the stiff
# directions at any step and costs a few products where the exponential costs a dozen.
STEPS_PER_HOUR = 24.0
FINE_SCHEME = "rk4"
COARSE_SCHEME = "magnus-rational"
MAGNUS_ORDER = 4
COARSE_STEPS_PER_HOUR = 2.0
NEWTON_TOL = 1e-10      # the return's miss against the largest state, relative: above the flow's noise
# An orbit given closed to within this (ten times the flow's noise; the return map's orbits are)
# is linearised as it is: Newton's steps would move it by about as much, which changes the
# multipliers and derivatives by less than the steps' own truncation error.
ACCEPT_MISS = 1e-9
NEWTON_ITERATIONS = 12


class StabilityError(KelvorError):
    """The orbit cannot be refined or linearised; the text says why."""


# -- vector fields ----------------------------------------------------------------------------

class ModelField:
    """The model's own rates and exact derivatives, from the extension module, under the
    parameters `p`. Its inputs are the 46 parameters and then the light."""

    def __init__(self, p, param_names=None, threads=4):
        from .inprocess import core
        self.core = core()
        self.p = np.asarray(p, float)[:self.core.num_params].copy()
        self.n = self.core.num_states
        self.input_names = list(param_names or [f"p{k + 1}" for k in range(len(self.p))]) + ["light"]
        self.light_input = len(self.p)
        self.threads = threads

    def rates(self, y, light):
        return self.core.rates(y, self.p, light)

    def jacobian(self, y, light):
        return self.core.jacobian(y, self.p, light)

    def inputs(self, y, light):
        return np.column_stack([self.core.rates_dp(y, self.p, light), self.core.rates_dlight(y, self.p, light)])

    def linearise(self, y0, pieces, steps_per_hour, scheme="magnus"):
        return self.core.model_linearisation(np.asarray(y0, float), self.p, pieces, steps_per_hour,
                                             order=MAGNUS_ORDER, threads=self.threads, scheme=scheme)

    def flow(self, y0, pieces):
        return self.core.model_flow(np.asarray(y0, float), self.p, pieces)


@dataclass
class FunctionField:
    """A field of Python functions f(y, light), jac(y, light) and inputs(y, light) (n x q,
    the derivatives with respect to its inputs, named `input_names`)."""
    n: int
    f: Callable
    jac: Callable
    dinputs: Callable
    input_names: list = field(default_factory=list)
    light_input: int | None = None

    def rates(self, y, light):
        return np.asarray(self.f(y, light), float)

    def jacobian(self, y, light):
        return np.asarray(self.jac(y, light), float)

    def inputs(self, y, light):
        return np.asarray(self.dinputs(y, light), float).reshape(self.n, -1)

    def _args(self):
        from .inprocess import core
        return core(), (self.n, len(self.input_names), self.rates, self.jacobian, self.inputs)

    def linearise(self, y0, pieces, steps_per_hour, scheme="magnus"):
        c, args = self._args()
        return c.field_linearisation(*args, np.asarray(y0, float), pieces, steps_per_hour,
                                     order=MAGNUS_ORDER, scheme=scheme)

    def flow(self, y0, pieces):
        c, args = self._args()
        return c.field_flow(*args, np.asarray(y0, float), pieces)


# -- the refined, linearised orbit ----------------------------------------------------------------

def light_pieces(rows, start, period):
    """[(hours, light), ...] from `start` over one `period` of schedule rows (time, light),
    each held until the next row's time."""
    rows = sorted((float(t), float(v)) for t, v in rows)
    level = rows[0][1] if rows else 0.0
    for t, v in rows:
        if t <= start + 1e-9:
            level = v
    cuts = [(t - start, v) for t, v in rows if start + 1e-9 < t < start + period - 1e-9]
    pieces, at = [], 0.0
    for t, v in cuts:
        if v != level:
            pieces.append((t - at, level))
            at, level = t, v
    pieces.append((period - at, level))
    return pieces


def _scale(y):
    return max(float(np.max(np.abs(y))), 1e-300)


@dataclass
class Linearised:
    """An orbit closed by Newton's method and its linearisation along it."""
    field: object
    y0: np.ndarray
    pieces: list
    autonomous: bool
    lin: object          # the module's Linearisation
    newton_steps: int
    miss: float          # the last return's miss, relative to the largest state
    _adjoint: object = field(default=None, repr=False)

    @property
    def period(self):
        return float(sum(d for d, _ in self.pieces))

    @property
    def monodromy(self):
        return np.asarray(self.lin.monodromy)

    def multipliers(self):
        """The Floquet multipliers, largest modulus first."""
        mu = np.linalg.eigvals(self.monodromy)
        return mu[np.argsort(-np.abs(mu), kind="stable")]

    def trivial_index(self, mu):
        return int(np.argmin(np.abs(mu - 1.0))) if self.autonomous else None

    def stable(self, mu=None):
        mu = self.multipliers() if mu is None else mu
        k = self.trivial_index(mu)
        rest = np.delete(mu, k) if k is not None else mu
        return bool(rest.size == 0 or np.max(np.abs(rest)) < 1.0)


def close_orbit(field, y0, pieces, autonomous):
    """(y0, pieces, Newton steps, miss) of the orbit through (near) y0 over `pieces`, closed
    by Newton's method on its return (in constant conditions with its period free and the
    phase held where f(y0) points). A coarse monodromy matrix serves every step: the steps
    then converge linearly, at the rate of its error."""
    y0 = np.array(y0, float)
    pieces = [(float(d), float(v)) for d, v in pieces]
    if autonomous and len(pieces) != 1:
        raise StabilityError("a free-running orbit has one piece of constant light")
    lin = field.linearise(y0, pieces, COARSE_STEPS_PER_HOUR, COARSE_SCHEME)
    M = np.asarray(lin.monodromy)
    n = len(y0)
    end = np.asarray(lin.end_state)
    miss = float(np.max(np.abs(end - y0))) / _scale(y0)
    steps = 0
    while miss > NEWTON_TOL:
        if steps == NEWTON_ITERATIONS:
            raise StabilityError(f"the orbit does not close: its return misses by {miss:.2e} "
                                 f"(relative) after {steps} Newton steps")
        residual = y0 - end
        if autonomous:
            A = np.zeros((n + 1, n + 1))
            A[:n, :n] = M - np.eye(n)
            A[:n, n] = field.rates(end, pieces[0][1])
            A[n, :n] = field.rates(y0, pieces[0][1])
            d = np.linalg.solve(A, np.append(residual, 0.0))
            y0 = y0 + d[:n]
            pieces = [(pieces[0][0] + d[n], pieces[0][1])]
        else:
            y0 = y0 + np.linalg.solve(M - np.eye(n), residual)
        steps += 1
        end = np.asarray(field.flow(y0, pieces))
        new_miss = float(np.max(np.abs(end - y0))) / _scale(y0)
        if not np.isfinite(new_miss) or (steps > 3 and new_miss > 2 * miss):
            raise StabilityError(f"Newton's method on the orbit's return diverges (miss {new_miss:.2e})")
        miss = new_miss
    return y0, pieces, steps, miss


def linearise_orbit(field, y0, pieces, autonomous, steps_per_hour=STEPS_PER_HOUR, split=None,
                    try_as_given=False):
    """The orbit closed (see close_orbit) and linearised. `split(orbit)`, when given, names a
    time of the closed orbit (found on a coarse linearisation of it) that the linearisation
    then has a node at. With `try_as_given` (for an orbit that is likely closed already) the
    orbit is first linearised as given, and that is kept where its return misses by at most
    ACCEPT_MISS."""
    if try_as_given and split is None:
        y0 = np.array(y0, float)
        pieces = [(float(d), float(v)) for d, v in pieces]
        lin = field.linearise(y0, pieces, steps_per_hour, FINE_SCHEME)
        miss = float(np.max(np.abs(np.asarray(lin.end_state) - y0))) / _scale(y0)
        if miss <= ACCEPT_MISS:
            return Linearised(field, y0, pieces, autonomous, lin, 0, miss)
    y0, pieces, steps, miss = close_orbit(field, y0, pieces, autonomous)
    if split is not None:
        coarse = Linearised(field, y0, pieces, autonomous, field.linearise(y0, pieces, 1e-3, COARSE_SCHEME), steps, miss)
        pieces = split_at(pieces, split(coarse))
    lin = field.linearise(y0, pieces, steps_per_hour, FINE_SCHEME)
    return Linearised(field, y0, pieces, autonomous, lin, steps, miss)


def multipliers_json(mu):
    return [{"re": float(m.real), "im": float(m.imag), "abs": float(abs(m))} for m in mu]


# -- the adjoint and what it gives ----------------------------------------------------------------

def simpson_weights(times, piece_nodes):
    """The weights of Simpson's rule over each piece's nodes (an even number of steps of one
    length each), for the nodes as a whole."""
    t = np.asarray(times, float)
    w = np.zeros(len(t))
    for a, b in zip(piece_nodes[:-1], piece_nodes[1:]):
        w[a:b + 1] += piece_weights(t[a:b + 1])
    return w


def piece_weights(t):
    h = (t[-1] - t[0]) / (len(t) - 1)
    w = np.full(len(t), 2.0)
    w[1::2] = 4.0
    w[0] = w[-1] = 1.0
    return w * h / 3.0


def integrate_pieces(rows_per_piece, times, piece_nodes):
    """The integral over the cycle of quantities given a row per node in each piece."""
    t = np.asarray(times, float)
    total = 0.0
    for rows, a, b in zip(rows_per_piece, piece_nodes[:-1], piece_nodes[1:]):
        total = total + piece_weights(t[a:b + 1]) @ np.asarray(rows)
    return total


@dataclass
class Adjoint:
    """The free-running orbit's adjoint: z at each node (rows), normalised so that z . f = 1."""
    orbit: Linearised
    z: np.ndarray
    normalisation_error: float  # the largest |z . f - 1| over the nodes
    _weighted: list | None = field(default=None, repr=False)

    @property
    def times(self):
        return np.asarray(self.orbit.lin.times)

    def weighted(self):
        """z . df/d(inputs) a row a node, for each piece (kept: the iPRC and the period's
        gradient both read it)."""
        if self._weighted is None:
            self._weighted = self.orbit.lin.weighted_inputs(self.z)
        return self._weighted

    def iprc(self):
        """z . df/dlight at each node: hours of advance per unit light x hours."""
        k = self.orbit.field.light_input
        if k is None:
            raise StabilityError("the field has no light input")
        rows = self.weighted()
        nodes = self.orbit.lin.piece_nodes
        out = np.empty(len(self.times))
        for r, a, b in zip(rows, nodes[:-1], nodes[1:]):
            out[a:b + 1] = np.asarray(r)[:, k]
        return out

    def period_gradient(self):
        """dT/d(input) for every input of the field: -integral of z . df/d(input) dt."""
        return -integrate_pieces(self.weighted(), self.times, self.orbit.lin.piece_nodes)


def adjoint_of(orbit: Linearised) -> Adjoint:
    """The orbit's adjoint, kept on it: the iPRC and the sensitivities share one."""
    if orbit._adjoint is None:
        orbit._adjoint = _adjoint(orbit)
    return orbit._adjoint


def _adjoint(orbit: Linearised) -> Adjoint:
    if not orbit.autonomous:
        raise StabilityError("the adjoint's normalisation needs a free-running orbit")
    M = orbit.monodromy
    values, vectors = np.linalg.eig(M.T)
    k = int(np.argmin(np.abs(values - 1.0)))
    w = np.real(vectors[:, k])
    light = orbit.pieces[0][1]
    w = w / float(w @ orbit.field.rates(orbit.y0, light))
    Z = np.asarray(orbit.lin.adjoint(w))
    states = np.asarray(orbit.lin.states)
    zf = np.array([Z[i] @ orbit.field.rates(states[i], light) for i in range(len(Z))])
    return Adjoint(orbit, Z, float(np.max(np.abs(zf - 1.0))))


# -- the entrained marker's phase -----------------------------------------------------------------

PEAK_GRID = 0.05  # hours between the samples that bracket the marker's peak


def marker_peak(orbit: Linearised, marker: int):
    """(time from the orbit's start, pinned) of the marker's highest peak: `pinned` when it
    sits at a light switch (a corner, where the marker's rate jumps through zero)."""
    lin = orbit.lin
    starts = np.cumsum([0.0] + [d for d, _ in orbit.pieces])
    samples = []   # (time, piece)
    for i, (a, b) in enumerate(zip(starts[:-1], starts[1:])):
        n = max(2, int(np.ceil((b - a) / PEAK_GRID)))
        samples += [(t, i) for t in np.linspace(a, b, n + 1)]
    values = np.array([lin.state_at(t)[marker] for t, _ in samples])
    k = int(np.argmax(values))

    def rate(t, piece):
        return orbit.field.rates(np.asarray(lin.state_at(t)), orbit.pieces[piece][1])[marker]

    t_k = samples[k][0]
    near = [j for j, (t, _) in enumerate(samples) if t == t_k]   # twice at a switch
    for j in near:
        for lo_j, hi_j in ((j - 1, j), (j, j + 1)):
            if lo_j < 0 or hi_j >= len(samples) or samples[lo_j][1] != samples[hi_j][1]:
                continue
            piece = samples[lo_j][1]
            lo, hi = samples[lo_j][0], samples[hi_j][0]
            if rate(lo, piece) > 0 and rate(hi, piece) < 0:
                for _ in range(80):
                    mid = 0.5 * (lo + hi)
                    if rate(mid, piece) > 0:
                        lo = mid
                    else:
                        hi = mid
                return 0.5 * (lo + hi), False
    if len(near) > 1 or k in (0, len(samples) - 1):
        return float(t_k), True
    raise StabilityError("the marker's peak cannot be located on the orbit")


def split_at(pieces, t):
    out, at = [], 0.0
    for d, v in pieces:
        if at < t < at + d - 1e-12 and t - at > 1e-12:
            out += [(t - at, v), (at + d - t, v)]
        else:
            out.append((d, v))
        at += d
    return out


def entrained_orbit(field, y0, pieces, marker, steps_per_hour=STEPS_PER_HOUR):
    """The orbit at the light cycle's period, closed and linearised with a node at the
    marker's peak."""
    return linearise_orbit(field, y0, pieces, False, steps_per_hour,
                           split=lambda coarse: marker_peak(coarse, marker)[0])


def phase_gradient(orbit: Linearised, marker: int):
    """(peak time, d(peak time)/d(input) for every input, pinned) of the marker on an orbit of
    fixed period, linearised with a node at the peak (entrained_orbit). A peak pinned at a light
    switch moves with neither."""
    t_peak, pinned = marker_peak(orbit, marker)
    q = len(orbit.field.input_names)
    if pinned:
        return t_peak, np.zeros(q), True
    field_ = orbit.field
    lin = orbit.lin
    times = np.asarray(lin.times)
    node = int(np.argmin(np.abs(times - t_peak)))
    if node not in lin.piece_nodes[1:-1]:
        raise StabilityError("the peak is not a node of the linearisation")
    t_peak = float(times[node])
    light = lin.lights[node]
    y_peak = np.asarray(lin.states)[node]
    J = field_.jacobian(y_peak, light)
    c = J[marker]                                   # d(marker's rate)/dy at the peak
    curvature = float(c @ field_.rates(y_peak, light))
    n = len(orbit.y0)
    M = np.asarray(lin.monodromy)
    a = np.linalg.solve((np.eye(n) - M).T, np.asarray(lin.fundamental_transpose_times(node, c)))
    Z = np.asarray(lin.adjoint(a, node, c))
    rows = [np.array(r) for r in lin.weighted_inputs(Z)]
    # The piece that starts at the peak sees the adjoint after its jump.
    first_after = list(lin.piece_nodes).index(node)
    rows[first_after][0] -= c @ field_.inputs(y_peak, light)
    response = integrate_pieces(rows, times, lin.piece_nodes)
    direct = field_.inputs(y_peak, light)[marker]
    return t_peak, -(response + direct) / curvature, False


# -- the model's orbits, as the searches find them -----------------------------------------------

def model_field(case, threads=4):
    return ModelField(np.asarray(case.params.values, float)[:46], list(case.names.params)[:46], threads)


def orbit_start(orbit, names):
    """The 83 states at the first point of a found orbit."""
    return np.array([orbit[n][0] for n in names.states], float)


def is_free_running(orbit):
    from .orbit import RETURN_MAP_FOUND
    return orbit.message == RETURN_MAP_FOUND


def orbit_pieces(orbit):
    rows = orbit.result.light_rows() or [(0.0, 0.0)]
    return light_pieces(rows, orbit.start, orbit.period)


def linearise_found(case, orbit, steps_per_hour=STEPS_PER_HOUR, marker=None):
    """The found orbit of `case` closed and linearised; an entrained one with a node at the
    peak of the state numbered `marker` (0-based) when given. Kept on the orbit, for the
    case it knows, so that its multipliers, adjoint and derivatives share one."""
    key = (steps_per_hour, None if is_free_running(orbit) else marker)
    same = orbit.case is not None and np.array_equal(np.asarray(case.params.values, float),
                                                     np.asarray(orbit.case.params.values, float))
    kept = orbit.__dict__.setdefault("_linearisations", {}) if same else {}
    if key not in kept:
        kept[key] = _linearise_found(case, orbit, steps_per_hour, marker)
    return kept[key]


def _linearise_found(case, orbit, steps_per_hour, marker):
    field_ = model_field(case)
    y0 = orbit_start(orbit, case.names)
    if is_free_running(orbit):
        return linearise_orbit(field_, y0, orbit_pieces(orbit), True, steps_per_hour, try_as_given=True)
    if marker is not None:
        return entrained_orbit(field_, y0, orbit_pieces(orbit), marker, steps_per_hour)
    return linearise_orbit(field_, y0, orbit_pieces(orbit), False, steps_per_hour)


def dark_case(case):
    """The case in constant darkness, as `prc` measures it."""
    c = case.copy()
    c.set_light("DD")
    return c


def circadian_times(times, period, t_marker, marker_ct):
    """CT of each time of a free-running orbit: 24 h over its period, `marker_ct` at the
    marker's peak."""
    return np.mod(marker_ct + 24.0 * (np.asarray(times) - t_marker) / period, 24.0)


@dataclass
class IPRC:
    ct: np.ndarray        # ascending
    z: np.ndarray         # hours of advance per unit light x hours
    period: float
    normalisation_error: float
    marker: str
    marker_ct: float

    def at(self, ct):
        """z at circadian times, interpolated around the circle."""
        c = np.concatenate([self.ct - 24.0, self.ct, self.ct + 24.0])
        return np.interp(np.asarray(ct, float), c, np.tile(self.z, 3))


def iprc_of(case, orbit, marker="MnPo", marker_ct=0.0, steps_per_hour=STEPS_PER_HOUR):
    """The infinitesimal PRC of a free-running orbit of `case`, in prc's circadian time."""
    if not is_free_running(orbit):
        raise StabilityError("the phase response curve is of the free-running orbit")
    lin = linearise_found(case, orbit, steps_per_hour)
    adj = adjoint_of(lin)
    k = case.names.state_number(marker) - 1
    t_peak, _ = marker_peak(lin, k)
    ct = circadian_times(adj.times, lin.period, t_peak, marker_ct)
    z = adj.iprc()
    keep = np.arange(len(ct) - 1)       # the last node is the first again
    order = keep[np.argsort(ct[keep], kind="stable")]
    return IPRC(ct[order], z[order], lin.period, adj.normalisation_error, marker, marker_ct)


@dataclass
class Sensitivity:
    period: float
    names: list
    values: np.ndarray
    dT_dp: np.ndarray
    dphase_dp: np.ndarray | None = None
    phase: float | None = None          # the entrained marker's peak, hours after lights-on
    marker: str = "MnPo"

    @property
    def elasticities(self):
        return self.values / self.period * self.dT_dp

    def order(self):
        """The parameters by the magnitude of their elasticity, largest first."""
        return list(np.argsort(-np.abs(self.elasticities), kind="stable"))

    def as_json(self):
        out = {"period": self.period}
        if self.phase is not None:
            out["phase"] = self.phase
            out["marker"] = self.marker
        rows = []
        for k in self.order():
            row = {"name": self.names[k], "dT_dp": float(self.dT_dp[k]),
                   "elasticity": float(self.elasticities[k])}
            if self.dphase_dp is not None:
                row["dphase_dp"] = float(self.dphase_dp[k])
            rows.append(row)
        out["parameters"] = rows
        return out


def sensitivity_of(case, free_orbit, entrained_orbit_=None, marker="MnPo",
                   steps_per_hour=STEPS_PER_HOUR):
    """dT/dp of the free-running orbit for every parameter and, given the entrained orbit,
    the derivative of the marker's peak time after lights-on."""
    lin = linearise_found(case, free_orbit, steps_per_hour)
    gradient = adjoint_of(lin).period_gradient()
    q = len(lin.field.p)
    out = Sensitivity(lin.period, lin.field.input_names[:q], lin.field.p.copy(), gradient[:q],
                      marker=marker)
    if entrained_orbit_ is not None:
        k = case.names.state_number(marker) - 1
        elin = linearise_found(case, entrained_orbit_, steps_per_hour, marker=k)
        t_peak, dphase, _ = phase_gradient(elin, k)
        out.dphase_dp, out.phase = dphase[:q], t_peak
    return out


def leading_multiplier(case, times, states, light_rows=None, steps_per_hour=STEPS_PER_HOUR):
    """The largest modulus of the non-trivial multipliers of an orbit of `case` given by its
    states at `times` (rows), under schedule rows (time, light), or free-running in darkness
    when None; NaN where the orbit cannot be linearised."""
    times = np.asarray(times, float)
    period = float(times[-1] - times[0])
    autonomous = light_rows is None
    pieces = [(period, 0.0)] if autonomous else light_pieces(light_rows, float(times[0]), period)
    try:
        lin = linearise_orbit(model_field(case), np.asarray(states)[0], pieces, autonomous,
                              steps_per_hour)
    except (KelvorError, RuntimeError, ValueError):   # no orbit to linearise, or no module
        return float("nan")
    mu = lin.multipliers()
    k = lin.trivial_index(mu)
    rest = np.delete(mu, k) if k is not None else mu
    return float(np.max(np.abs(rest)))
