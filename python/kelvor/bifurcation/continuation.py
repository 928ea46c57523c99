"""Pseudo-arclength continuation of equilibria and of periodic orbits along one parameter,
with the test functions that mark folds, Hopf points, period doublings and torus points.

Each step predicts along the tangent, corrects by Newton with the arclength condition
<X - X_pred, tau> = 0, and takes the new tangent from the same bordered matrix, so folds in
the parameter are passed rather than stopped at. Special points are bracketed by a sign change
of their test function between two steps and then located by secant iteration in the arclength."""

import math
from dataclasses import dataclass, field

import numpy as np

from .collocation import (OrbitState, border_from_stages, gauss_tableau, interval_lights,
                          lagrange_weights, linearise, monodromy_multipliers, solve_condensed)


class ContinuationError(Exception):
    """A corrector that does not converge."""


@dataclass
class Special:
    type: str            # "hopf", "fold", "period-doubling", "torus"
    param: float
    period: float | None = None
    branch: str = "equilibrium"
    info: dict = field(default_factory=dict)


@dataclass
class EquilibriumPoint:
    p: float
    x: np.ndarray
    tau: np.ndarray
    eigenvalues: np.ndarray

    @property
    def stable(self):
        return bool(np.max(self.eigenvalues.real) < 0)


@dataclass
class OrbitPoint:
    orbit: OrbitState
    tau: tuple            # (on the nodes (N, n), on z)
    multipliers: np.ndarray
    trivial_removed: bool

    @property
    def p(self):
        return self.orbit.p

    @property
    def period(self):
        return self.orbit.T

    @property
    def nontrivial(self):
        mu = self.multipliers
        if not self.trivial_removed:
            return mu
        return np.delete(mu, int(np.argmin(np.abs(mu - 1))))

    @property
    def stable(self):
        mu = self.nontrivial
        return bool(len(mu) == 0 or np.max(np.abs(mu)) < 1)


@dataclass
class Branch:
    kind: str                  # "equilibrium" or "orbit"
    points: list
    specials: list
    stopped: str | None = None


@dataclass
class Steps:
    """Step-size control of the arclength: grows after quick convergence, halves on failure."""
    ds: float
    ds_min: float
    ds_max: float
    max_points: int = 200
    newton_tol: float = 1e-9
    max_newton: int = 10
    dp_max: float = math.inf   # the largest step of the parameter itself

    def bounded(self, ds, tau_p):
        """ds, shortened so that the parameter moves at most dp_max."""
        return min(ds, self.dp_max / abs(tau_p)) if tau_p else ds


# -- equilibria ---------------------------------------------------------------------------

class EquilibriumContinuation:
    def __init__(self, field, light=0.0):
        self.field = field
        self.light = light

    def _matrix(self, x, p, tau):
        J = self.field.jacobian(x, p, self.light)
        fp = self.field.rate_dparam(x, p, self.light)
        return np.vstack([np.column_stack([J, fp]), tau[None, :]]), J

    def correct(self, x, p, tau, steps):
        """Newton on f = 0 with <X - X_pred, tau> = 0; returns (x, p, new tangent, J)."""
        X = np.append(x, p)
        pred = X.copy()
        for _ in range(steps.max_newton):
            M, J = self._matrix(X[:-1], X[-1], tau)
            r = np.append(self.field.rate(X[:-1], X[-1], self.light), tau @ (X - pred))
            rhs = np.column_stack([-r, np.append(np.zeros(len(x)), 1.0)])
            sol = np.linalg.solve(M, rhs)
            X = X + sol[:, 0]
            if np.max(np.abs(sol[:, 0])) <= steps.newton_tol * (1 + np.max(np.abs(X))):
                t = sol[:, 1] / np.linalg.norm(sol[:, 1])
                J = self.field.jacobian(X[:-1], X[-1], self.light)
                return X[:-1], X[-1], t if t @ tau > 0 else -t, J
        raise ContinuationError("the equilibrium's corrector did not converge")

    def point(self, x, p, tau, steps):
        x, p, t, J = self.correct(x, p, tau, steps)
        return EquilibriumPoint(p, x, t, np.linalg.eigvals(J))

    def first(self, x, p, direction, steps):
        n = len(x)
        e_p = np.append(np.zeros(n), 1.0)
        pt = self.point(x, p, e_p, steps)
        if pt.tau[-1] * direction < 0:
            pt.tau = -pt.tau
        return pt

    def step(self, a, ds, steps):
        X = np.append(a.x, a.p) + ds * a.tau
        return self.point(X[:-1], X[-1], a.tau, steps)

    def run(self, x, p, lo, hi, direction, steps):
        a = self.first(x, p, direction, steps)
        points, specials = [a], []
        ds, stopped = steps.ds, None
        while len(points) < steps.max_points:
            try:
                b = self.step(a, steps.bounded(ds, a.tau[-1]), steps)
            except (ContinuationError, np.linalg.LinAlgError):
                ds /= 2
                if ds < steps.ds_min:
                    stopped = f"the equilibrium was lost after p = {a.p:.6g}"
                    break
                continue
            specials += self._events(a, b, steps)
            points.append(b)
            a = b
            ds = min(ds * 1.5, steps.ds_max)
            if not lo <= b.p <= hi:
                break
        return Branch("equilibrium", points, specials, stopped)

    def _events(self, a, b, steps):
        found = []
        if a.tau[-1] * b.tau[-1] < 0:
            s = self._locate(a, b, lambda q: q.tau[-1], steps)
            found.append(Special("fold", s.p, None, "equilibrium", {"x": s.x}))
        if _unstable_complex(a.eigenvalues) != _unstable_complex(b.eigenvalues):
            s = self._locate(a, b, lambda q: _critical_real_part(q.eigenvalues), steps)
            lam = _critical_pair(s.eigenvalues)
            omega = abs(lam.imag)
            slope = (_critical_real_part(b.eigenvalues) - _critical_real_part(a.eigenvalues)) \
                / (b.p - a.p)
            found.append(Special("hopf", s.p, 2 * math.pi / omega, "equilibrium",
                                 {"frequency": omega, "x": s.x, "growth_slope": slope,
                                  "point": s}))
        return found

    def _locate(self, a, b, test, steps):
        """The point between a and b (arclength from a) where `test` vanishes."""
        s0, s1 = 0.0, float(np.append(b.x - a.x, b.p - a.p) @ a.tau)
        f0, f1 = test(a), test(b)
        best = b
        for _ in range(30):
            s = s1 - f1 * (s1 - s0) / (f1 - f0) if f1 != f0 else (s0 + s1) / 2
            q = self.step(a, s, steps)
            fq = test(q)
            best = q
            if abs(fq) < 1e-11 or abs(s - s1) < 1e-12 * (1 + abs(s)):
                break
            s0, f0, s1, f1 = s1, f1, s, fq
        return best


def _complex_part(eigenvalues):
    return eigenvalues[np.abs(eigenvalues.imag) > 1e-8 * (1 + np.abs(eigenvalues))]


def _unstable_complex(eigenvalues):
    return int(np.sum(_complex_part(eigenvalues).real > 0))


def _critical_pair(eigenvalues):
    c = _complex_part(eigenvalues)
    return c[np.argmin(np.abs(c.real))]


def _critical_real_part(eigenvalues):
    c = _complex_part(eigenvalues)
    return float(c[np.argmin(np.abs(c.real))].real) if len(c) else math.nan


# -- periodic orbits -----------------------------------------------------------------------

def uniform_mesh(intervals, breaks=()):
    """An even mesh over [0, 1] with the given break points (light switches) on it."""
    return np.unique(np.concatenate([np.linspace(0, 1, intervals + 1), list(breaks)]))


class OrbitContinuation:
    """Orbits of `field` under `light` (a function of time; None in constant conditions, where
    the period is free with the integral phase condition), on a mesh of `intervals`
    intervals of `stages`-stage Gauss collocation, re-adapted every `adapt_every` steps."""

    def __init__(self, field, intervals=30, stages=4, light=None, period=None, breaks=(),
                 t0=0.0, constant_light=0.0, adapt_every=5):
        self.field = field
        self.tab = gauss_tableau(stages)
        self.intervals = intervals
        self.light = light if light is not None else (lambda t: constant_light)
        self.free_period = period is None
        self.period = period
        self.breaks = tuple(breaks)
        self.t0 = t0
        self.adapt_every = adapt_every

    # inner product of the arclength: trapezoid weights of the periodic mesh on the nodes
    def _weights(self, mesh):
        h = np.diff(mesh)
        return (h + np.roll(h, 1)) / 2

    def _normalise(self, mesh, ty, tz, reference=None):
        w = self._weights(mesh)
        norm = math.sqrt(float(np.sum(w[:, None] * ty ** 2) + np.sum(tz ** 2)))
        ty, tz = ty / norm, tz / norm
        if reference is not None and self._dot(mesh, (ty, tz), reference) < 0:
            ty, tz = -ty, -tz
        return ty, tz

    def _dot(self, mesh, a, b):
        w = self._weights(mesh)
        return float(np.sum(w[:, None] * a[0] * b[0]) + a[1] @ b[1])

    def _z(self, orbit):
        return np.array([orbit.T, orbit.p]) if self.free_period else np.array([orbit.p])

    def _set_z(self, orbit, z):
        if self.free_period:
            orbit.T, orbit.p = float(z[0]), float(z[1])
        else:
            orbit.p = float(z[0])

    def correct(self, pred, tau, steps):
        """Newton from the predicted orbit; returns (orbit, new tangent, linearisation)."""
        orbit = pred.copy()
        N, m, n = orbit.Y.shape
        h = np.diff(orbit.mesh)
        lights = interval_lights(orbit.mesh, orbit.T, self.light, self.t0)
        w = self._weights(orbit.mesh)
        if self.free_period:
            d = self.field.rates(pred.Y.reshape(-1, n), pred.p, np.repeat(lights, m))
            d = d.reshape(N, m, n)
            d /= max(np.sqrt(np.sum(h[:, None, None] * self.tab.b[None, :, None] * d ** 2)),
                     1e-300)
            phase_w = h[:, None, None] * self.tab.b[None, :, None] * d
        for it in range(steps.max_newton):
            lin = linearise(self.field, self.tab, orbit, lights, self.free_period)
            arc = float(np.sum(w[:, None] * (orbit.y - pred.y) * tau[0])
                        + (self._z(orbit) - self._z(pred)) @ tau[1])
            rows_y, rows_z, rhs = [], [], []
            if self.free_period:
                on_y, on_z, const = border_from_stages(lin, phase_w)
                value = float(np.sum(phase_w * (orbit.Y - pred.Y)))
                rows_y.append(on_y), rows_z.append(on_z), rhs.append([-value - const, 0.0])
            rows_y.append(w[:, None] * tau[0]), rows_z.append(tau[1]), rhs.append([-arc, 1.0])
            g = np.stack([lin.g, np.zeros_like(lin.g)], axis=2)
            dy, dz = solve_condensed(lin.E, lin.Z, g, np.array(rows_y), np.array(rows_z),
                                     np.array(rhs))
            step_y, step_z = dy[..., 0], dz[:, 0]
            orbit.y = orbit.y + step_y
            orbit.Y = orbit.Y + (lin.X0 + np.einsum("jkn,jn->jk", lin.X1, step_y)
                                 + lin.Xz @ step_z).reshape(N, m, n)
            self._set_z(orbit, self._z(orbit) + step_z)
            if not (np.all(np.isfinite(orbit.y)) and orbit.T > 0):
                break
            size = max(np.max(np.abs(step_y)), np.max(np.abs(step_z)))
            scale = 1 + max(np.max(np.abs(orbit.y)), np.max(np.abs(self._z(orbit))))
            if size <= steps.newton_tol * scale and it > 0:
                ty, tz = self._normalise(orbit.mesh, dy[..., 1], dz[:, 1], tau)
                return orbit, (ty, tz), lin, it + 1
        raise ContinuationError("the orbit's corrector did not converge")

    def point(self, pred, tau, steps):
        orbit, t, lin, iterations = self.correct(pred, tau, steps)
        mu = monodromy_multipliers(lin)
        return OrbitPoint(orbit, t, mu, self.free_period), iterations

    def predict(self, a, ds):
        orbit = a.orbit.copy()
        ty, tz = a.tau
        orbit.y = orbit.y + ds * ty
        # The stages follow the nodes' tangent through the interval's polynomial.
        orbit.Y = orbit.Y + ds * self._stage_tangent(orbit.mesh, ty)
        self._set_z(orbit, self._z(orbit) + ds * tz)
        return orbit

    def _stage_tangent(self, mesh, ty):
        nxt = np.roll(ty, -1, axis=0)
        c = self.tab.c[None, :, None]
        return (1 - c) * ty[:, None, :] + c * nxt[:, None, :]

    # -- starts ---------------------------------------------------------------------------

    def from_hopf(self, x, p, omega, q, steps):
        """The orbit branch born at a Hopf point: the equilibrium x at parameter p, the
        critical frequency omega and its eigenvector q (J q = i omega q)."""
        mesh = uniform_mesh(self.intervals)
        N, m, n = len(mesh) - 1, self.tab.stages, len(x)
        profile = lambda s: np.real(np.exp(2j * math.pi * np.asarray(s)[..., None]) * q)
        start = OrbitState(mesh, np.tile(x, (N, 1)), np.tile(x, (N, m, 1)),
                           2 * math.pi / omega, p)
        ty, tz = self._normalise(mesh, profile(mesh[:-1]), np.zeros(len(self._z(start))))
        pred = start.copy()
        pred.y = start.y + steps.ds * ty
        pred.Y = start.Y + steps.ds * self._stage_tangent(mesh, ty)
        point, _ = self.point(pred, (ty, tz), steps)
        return point

    def from_orbit(self, times, states, p, steps, direction=1.0):
        """The branch through an orbit given as states at times over one period (the first
        time its start), corrected at fixed p first."""
        times = np.asarray(times, float)
        T = float(times[-1] - times[0]) if self.free_period else self.period
        mesh = uniform_mesh(self.intervals, self.breaks)
        s_stage = mesh[:-1, None] + np.diff(mesh)[:, None] * self.tab.c[None, :]
        at = lambda s: np.column_stack([np.interp(times[0] + T * np.ravel(s), times, col)
                                        for col in np.asarray(states).T])
        N, m, n = len(mesh) - 1, self.tab.stages, states.shape[1]
        orbit = OrbitState(mesh, at(mesh[:-1]), at(s_stage).reshape(N, m, n), T, p)
        k = len(self._z(orbit))
        e_p = (np.zeros((N, n)), np.eye(k)[-1])
        point, _ = self.point(orbit, e_p, steps)
        if point.tau[1][-1] * direction < 0:
            point.tau = (-point.tau[0], -point.tau[1])
        return point

    # -- the walk -------------------------------------------------------------------------

    def run(self, first, lo, hi, steps, stop_at=None):
        """Continue from the OrbitPoint `first` until the parameter leaves [lo, hi], the
        points run out, or `stop_at(point)` says the branch has ended."""
        a = first
        points, specials = [a], []
        ds, stopped, since_adapt = steps.ds, None, 0
        while len(points) < steps.max_points:
            try:
                b, iterations = self.point(
                    self.predict(a, steps.bounded(ds, a.tau[1][-1])), a.tau, steps)
            except (ContinuationError, np.linalg.LinAlgError, FloatingPointError):
                ds /= 2
                if ds < steps.ds_min:
                    stopped = f"the orbit was lost after p = {a.p:.6g}"
                    break
                continue
            specials += self._events(a, b, steps)
            points.append(b)
            a = b
            ds = min(ds * (1.5 if iterations <= 4 else 1.0), steps.ds_max)
            since_adapt += 1
            if since_adapt >= self.adapt_every:
                a = self.adapt(a)
                since_adapt = 0
            if not lo <= b.p <= hi:
                break
            if stop_at is not None and stop_at(b):
                stopped = stop_at(b)
                break
        return Branch("orbit", points, specials, stopped)

    def _events(self, a, b, steps):
        found = []
        if a.tau[1][-1] * b.tau[1][-1] < 0:
            s = self._locate(a, b, lambda q: q.tau[1][-1], steps)
            found.append(Special("fold", s.p, s.period, "orbit"))
        for kind, test in (("period-doubling", _negative_test), ("torus", _complex_test)):
            if _outside(a.nontrivial, kind) != _outside(b.nontrivial, kind):
                s = self._locate(a, b, lambda q: test(q.nontrivial), steps)
                found.append(Special(kind, s.p, s.period, "orbit"))
        return found

    def _locate(self, a, b, test, steps):
        s0, s1 = 0.0, self._dot(a.orbit.mesh, (b.orbit.y - a.orbit.y,
                                               self._z(b.orbit) - self._z(a.orbit)), a.tau)
        f0, f1 = test(a), test(b)
        best = b
        for _ in range(20):
            if not (math.isfinite(f0) and math.isfinite(f1)) or f1 == f0:
                break
            s = s1 - f1 * (s1 - s0) / (f1 - f0)
            try:
                best, _ = self.point(self.predict(a, s), a.tau, steps)
            except ContinuationError:
                break
            fq = test(best)
            if abs(fq) < 1e-10 or abs(s - s1) < 1e-10 * (1 + abs(s)):
                break
            s0, f0, s1, f1 = s1, f1, s, fq
        return best

    # -- the mesh -------------------------------------------------------------------------

    def adapt(self, point):
        """A new mesh equidistributing h^m |u^(m)| (scaled per state), the light's switches
        kept on it; the orbit and its tangent are carried over."""
        orbit = point.orbit
        tab, m = self.tab, self.tab.stages
        h = np.diff(orbit.mesh)
        values = np.concatenate([orbit.y[:, None, :], orbit.Y], axis=1)
        points = np.concatenate([[0.0], tab.c])
        # The m-th derivative of the interval's polynomial (constant in it), per unit s.
        V = np.vander(points, m + 1, increasing=True)
        lead = np.einsum("k,jkn->jn", np.linalg.inv(V)[-1], values) * math.factorial(m) / h[:, None] ** m
        span = np.ptp(orbit.y, axis=0) + 1e-12 * (1 + np.abs(orbit.y).max(axis=0))
        density = np.max(np.abs(lead) / span, axis=1) ** (1.0 / m)
        density = density + 0.2 * density.mean() + 1e-12
        mesh = self._equidistribute(orbit.mesh, density)
        s_stage = mesh[:-1, None] + np.diff(mesh)[:, None] * tab.c[None, :]
        N, n = len(mesh) - 1, orbit.y.shape[1]
        new = OrbitState(mesh, orbit.values_at(tab, mesh[:-1]),
                         orbit.values_at(tab, s_stage.ravel()).reshape(N, m, n), orbit.T, orbit.p)
        ty = np.column_stack([np.interp(mesh[:-1], orbit.mesh, np.append(col, col[0]))
                              for col in point.tau[0].T])
        ty, tz = self._normalise(mesh, ty, point.tau[1])
        return OrbitPoint(new, (ty, tz), point.multipliers, point.trivial_removed)

    def _equidistribute(self, old, density):
        cells = np.concatenate([[0.0], np.cumsum(density * np.diff(old))])
        pieces = [0.0, *sorted(b for b in self.breaks if 0 < b < 1), 1.0]
        mesh = [0.0]
        total = cells[-1]
        for lo, hi in zip(pieces, pieces[1:]):
            a, b = np.interp([lo, hi], old, cells)
            k = max(2, int(round(self.intervals * (b - a) / total)))
            targets = np.linspace(a, b, k + 1)[1:]
            mesh.extend(np.interp(targets, cells, old))
        mesh = np.array(mesh)
        mesh[-1] = 1.0
        return mesh


def _negative_real(mu):
    return mu[(np.abs(mu.imag) <= 1e-8 * (1 + np.abs(mu))) & (mu.real < 0)]


def _complex(mu):
    return mu[np.abs(mu.imag) > 1e-8 * (1 + np.abs(mu))]


def _outside(mu, kind):
    chosen = _negative_real(mu) if kind == "period-doubling" else _complex(mu)
    return int(np.sum(np.abs(chosen) > 1))


def _nearest_circle_log(mu):
    if len(mu) == 0:
        return math.nan
    logs = np.log(np.abs(mu))
    return float(logs[np.argmin(np.abs(logs))])


def _negative_test(mu):
    return _nearest_circle_log(_negative_real(mu))


def _complex_test(mu):
    return _nearest_circle_log(_complex(mu))
