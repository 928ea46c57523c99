"""Periodic orbits by orthogonal collocation: Gauss collocation with m stages on a mesh of
intervals over the scaled time s in [0, 1], t = T s. The Newton step is solved by condensation:
the stage unknowns of each interval are eliminated first (one dense solve of m n unknowns per
interval), then the mesh values pairwise with orthogonal (QR) eliminations, so that the cost is
O(N n^3) and no ill-conditioned shooting product is ever inverted. The borders (period,
parameter, phase and arclength conditions) are carried along through the eliminations and
solved last with the one remaining block."""

from dataclasses import dataclass, replace

import numpy as np
from scipy.linalg import lu_factor, lu_solve


@dataclass(frozen=True)
class GaussTableau:
    """The m-stage Gauss collocation: nodes c, a[k, l] = the integral of the l-th Lagrange
    polynomial from 0 to c_k, b[l] over [0, 1]."""
    c: np.ndarray
    a: np.ndarray
    b: np.ndarray

    @property
    def stages(self):
        return len(self.c)


def gauss_tableau(m):
    x, _ = np.polynomial.legendre.leggauss(m)
    c = (x + 1) / 2
    a = np.empty((m, m))
    b = np.empty(m)
    for l in range(m):
        others = np.delete(c, l)
        basis = np.polynomial.Polynomial.fromroots(others) / np.prod(c[l] - others)
        primitive = basis.integ()
        a[:, l] = primitive(c) - primitive(0.0)
        b[l] = primitive(1.0) - primitive(0.0)
    return GaussTableau(c, a, b)


def lagrange_weights(points, s):
    """Weights w[i, k] with u(s_i) = sum_k w[i, k] u(points_k) for the polynomial through
    the points."""
    s = np.atleast_1d(s)
    w = np.ones((len(s), len(points)))
    for k, pk in enumerate(points):
        for l, pl in enumerate(points):
            if l != k:
                w[:, k] *= (s - pl) / (pk - pl)
    return w


@dataclass
class OrbitState:
    """One collocation solution: mesh nodes s (N+1, from 0 to 1), node values y (N, n; the
    value at s = 1 is y[0]), stage values Y (N, m, n), period T and parameter p."""
    mesh: np.ndarray
    y: np.ndarray
    Y: np.ndarray
    T: float
    p: float

    def copy(self):
        return OrbitState(self.mesh.copy(), self.y.copy(), self.Y.copy(), self.T, self.p)

    def sample(self, tableau, per_interval=6):
        """(s, states) on a fine grid: the collocation polynomial evaluated in each interval."""
        points = np.concatenate([[0.0], tableau.c])
        frac = np.linspace(0, 1, per_interval, endpoint=False)
        w = lagrange_weights(points, frac)
        h = np.diff(self.mesh)
        values = np.concatenate([self.y[:, None, :], self.Y], axis=1)   # (N, m+1, n)
        fine = np.einsum("ik,jkn->jin", w, values).reshape(-1, self.y.shape[1])
        s = (self.mesh[:-1, None] + h[:, None] * frac[None, :]).ravel()
        return np.append(s, 1.0), np.vstack([fine, self.y[:1]])

    def extremes(self, tableau, i):
        """(min, max) of state i over the orbit: the stationary points of each interval's
        collocation polynomial, where they lie within it, and the mesh values."""
        points = np.concatenate([[0.0], tableau.c])
        values = np.concatenate([self.y[:, None, i], self.Y[:, :, i]], axis=1)   # (N, m+1)
        # The polynomial in the interval's own variable, coefficients highest first.
        coeffs = np.linalg.solve(np.vander(points), values.T).T
        lo, hi = float(self.y[:, i].min()), float(self.y[:, i].max())
        for c in coeffs:
            roots = np.roots(np.polyder(c))
            inside = roots[(np.abs(roots.imag) < 1e-12) & (roots.real > 0) & (roots.real < 1)]
            for v in np.polyval(c, inside.real):
                lo, hi = min(lo, float(v)), max(hi, float(v))
        return lo, hi

    def values_at(self, tableau, s):
        """The collocation polynomial at the scaled times s (each in [0, 1])."""
        s = np.mod(np.asarray(s, float), 1.0)
        j = np.clip(np.searchsorted(self.mesh, s, side="right") - 1, 0, len(self.mesh) - 2)
        h = np.diff(self.mesh)
        frac = (s - self.mesh[j]) / h[j]
        points = np.concatenate([[0.0], tableau.c])
        values = np.concatenate([self.y[:, None, :], self.Y], axis=1)
        w = lagrange_weights(points, frac)
        return np.einsum("ik,ikn->in", w, values[j])


def stage_lights(mesh, T, light, c, t0=0.0):
    """The light at each collocation point (N, m): a forcing that varies smoothly in time is
    then collocated to full order, and one that switches on the mesh is constant within each
    interval."""
    N = len(mesh) - 1
    if light is None:
        return np.zeros((N, len(c)))
    h = np.diff(mesh)
    t = t0 + T * (mesh[:-1, None] + h[:, None] * np.asarray(c)[None, :])
    return np.array([[light(tk) for tk in row] for row in t], float)


@dataclass
class Linearised:
    """The condensed Newton system of the mesh values: per interval j
    E[j] dy_j + dy_{j+1} + Z[j] dz = g[j], with the stages given by
    dY = X0 + X1 dy_j + Xz dz; A[j] = -E[j] is the interval's transition matrix. The
    factors of the stage systems (lu, V) let a chord iteration take new residuals (X0, g)
    on the same Jacobian (see `chord`)."""
    E: np.ndarray
    Z: np.ndarray
    g: np.ndarray
    X0: np.ndarray
    X1: np.ndarray
    Xz: np.ndarray
    residual: float
    h: np.ndarray = None
    lu: list = None
    V: np.ndarray = None
    condensed: object = None       # the factors of the mesh values' system, made once

    def fits(self, orbit):
        """Whether this Jacobian belongs to the mesh of `orbit`."""
        return self.h is not None and np.array_equal(self.h, np.diff(orbit.mesh))

    def factors(self):
        if self.condensed is None:
            self.condensed = factor_condensed(self.E)
        return self.condensed


def _residuals(field, tab, orbit, lights):
    """The stage rates F (N, m, n), the stage residuals G and the node residuals H."""
    N, m, n = orbit.Y.shape
    h = np.diff(orbit.mesh)
    hT = (h * orbit.T)[:, None, None]
    u = np.asarray(lights, float).reshape(N * m)
    F = field.rates(orbit.Y.reshape(N * m, n), orbit.p, u).reshape(N, m, n)
    AF = np.einsum("kl,jln->jkn", tab.a, F)
    G = orbit.Y - orbit.y[:, None, :] - hT * AF
    bF = np.einsum("l,jln->jn", tab.b, F)
    H = np.roll(orbit.y, -1, axis=0) - orbit.y - (h * orbit.T)[:, None] * bF
    return F, AF, bF, G, H


def linearise(field, tab, orbit, lights, free_period):
    """The residuals of the collocation equations and their condensation per interval.
    The border unknowns z are (T, p) with a free period, (p) with a fixed one."""
    N, m, n = orbit.Y.shape
    h = np.diff(orbit.mesh)
    T, p = orbit.T, orbit.p
    stages = orbit.Y.reshape(N * m, n)
    u = np.asarray(lights, float).reshape(N * m)
    F, AF, bF, G, H = _residuals(field, tab, orbit, lights)
    J = field.jacobians(stages, p, u).reshape(N, m, n, n)
    Fp = field.dparam(stages, p, u).reshape(N, m, n)
    hT = (h * T)[:, None, None]
    AFp = np.einsum("kl,jln->jkn", tab.a, Fp)
    bFp = np.einsum("l,jln->jn", tab.b, Fp)
    # K = I - h T (a ⊗ I) diag(J_l), of size m n per interval.
    K = -(h * T)[:, None, None, None, None] * np.einsum("kl,jlab->jkalb", tab.a, J)
    K = K.reshape(N, m * n, m * n) + np.eye(m * n)
    eye_stack = np.tile(np.eye(n), (m, 1))                       # (m n, n): dY_k = dy_j
    cols = [(-G).reshape(N, m * n, 1), np.broadcast_to(eye_stack, (N, m * n, n))]
    if free_period:
        cols.append((h[:, None, None] * AF).reshape(N, m * n, 1))
    cols.append((hT * AFp).reshape(N, m * n, 1))
    rhs = np.concatenate(cols, axis=2)
    lu = [lu_factor(Kj, check_finite=False) for Kj in K]
    X = np.stack([lu_solve(f, r, check_finite=False) for f, r in zip(lu, rhs)])
    X0, X1, Xz = X[:, :, 0], X[:, :, 1:n + 1], X[:, :, n + 1:]
    V = (h * T)[:, None, None, None] * tab.b[None, :, None, None] * J   # (N, m, n, n)
    V = V.transpose(0, 2, 1, 3).reshape(N, n, m * n)
    E = -(np.eye(n) + V @ X1)
    Z = -(V @ Xz)
    z_direct = []
    if free_period:
        z_direct.append(h[:, None] * bF)
    z_direct.append((h * T)[:, None] * bFp)
    Z = Z - np.stack(z_direct, axis=2)
    g = -H + np.einsum("jnk,jk->jn", V, X0)
    residual = max(np.abs(G).max(), np.abs(H).max())
    return Linearised(E, Z, g, X0, X1, Xz, residual, h, lu, V)


def chord(field, tab, orbit, lights, lin):
    """The condensed system at `orbit` on the Jacobian of `lin` (taken at an orbit nearby):
    only the rates are evaluated and the stored factors reused, so that an iteration costs
    a small part of a linearisation."""
    N, m, n = orbit.Y.shape
    _, _, _, G, H = _residuals(field, tab, orbit, lights)
    X0 = np.stack([lu_solve(f, r, check_finite=False)
                   for f, r in zip(lin.lu, (-G).reshape(N, m * n))])
    g = -H + np.einsum("jnk,jk->jn", lin.V, X0)
    residual = max(np.abs(G).max(), np.abs(H).max())
    return replace(lin, g=g, X0=X0, residual=residual)


def border_from_stages(lin, weights):
    """A border condition sum <weights, dY> = r as (on the node values (N, n), on z, the
    constant moved to the right-hand side)."""
    N = weights.shape[0]
    w = weights.reshape(N, -1)
    on_y = np.einsum("jk,jkn->jn", w, lin.X1)
    on_z = np.einsum("jk,jkz->z", w, lin.Xz)
    constant = float(np.einsum("jk,jk->", w, lin.X0))
    return on_y, on_z, constant


def solve_condensed(E, Z, g, C, D, s):
    """Solve E[j] x_j + x_{j+1} + Z[j] z = g[j] (j = 0..N-1, x_N = x_0) with the border rows
    sum_j C[:, j] x_j + D z = s. g and s carry a last axis of right-hand sides. Returns
    (x (N, n, r), z (k, r))."""
    return apply_condensed(factor_condensed(E), Z, g, C, D, s)


@dataclass
class CondensedFactors:
    """The pairwise orthogonal eliminations of the mesh values, which depend on E alone: per
    level the pairs eliminated, Q^T, R^-1 of the eliminated value and its couplings."""
    N: int
    n: int
    levels: list
    last: np.ndarray      # the one block left, between x_0 and x_N = x_0


def factor_condensed(E):
    N, n, _ = E.shape
    Fb = np.broadcast_to(np.eye(n), (N, n, n)).copy()
    idx = np.arange(N + 1)
    levels = []
    while len(idx) > 2:
        K = len(idx) - 1
        pairs = K // 2
        i0, i1 = 2 * np.arange(pairs), 2 * np.arange(pairs) + 1
        Q, R = np.linalg.qr(np.concatenate([Fb[i0], E[i1]], axis=1), mode="complete")
        Qt = Q.transpose(0, 2, 1)
        left = Qt[:, :, :n] @ E[i0]
        right = Qt[:, :, n:] @ Fb[i1]
        R1inv = np.linalg.inv(R[:, :n, :])
        odd = bool(K % 2)
        levels.append((i0, i1, idx[i1], idx[i0], idx[i1 + 1], odd, Qt, R1inv,
                       left[:, :n], right[:, :n]))
        if odd:
            E, Fb = (np.concatenate([left[:, n:], E[-1:]]),
                     np.concatenate([right[:, n:], Fb[-1:]]))
        else:
            E, Fb = left[:, n:], right[:, n:]
        idx = np.concatenate([idx[0:K:2], idx[-1:]]) if odd else idx[0::2]
    return CondensedFactors(N, n, levels, E[0] + Fb[0])


def apply_condensed(fac, Z, g, C, D, s):
    """solve_condensed on the factors of E: only products and one small solve."""
    N, n = fac.N, fac.n
    k = D.shape[0]
    W = np.concatenate([Z, g], axis=2)          # the columns carried along: z's, then the rhs
    B = np.concatenate([D, s], axis=1)
    Cn = np.zeros((k, N + 1, n))
    Cn[:, :N] = C
    kept = []
    for i0, i1, mids, lefts, rights, odd, Qt, R1inv, L1, Rt1 in fac.levels:
        rhs = Qt @ np.concatenate([W[i0], W[i1]], axis=1)
        q1 = rhs[:, :n]
        # The border rows lose their entries on the eliminated values.
        M = Cn[:, mids].transpose(1, 0, 2) @ R1inv                   # (P, k, n)
        Cn[:, lefts] -= (M @ L1).transpose(1, 0, 2)
        Cn[:, rights] -= (M @ Rt1).transpose(1, 0, 2)
        B -= np.einsum("pkn,pnc->kc", M, q1)
        Cn[:, mids] = 0.0
        kept.append(q1)
        W = np.concatenate([rhs[:, n:], W[-1:]]) if odd else rhs[:, n:]
    top = np.concatenate([fac.last, W[0][:, :k]], axis=1)
    bottom = np.concatenate([Cn[:, 0] + Cn[:, N], B[:, :k]], axis=1)
    sol = np.linalg.solve(np.vstack([top, bottom]), np.vstack([W[0][:, k:], B[:, k:]]))
    x = np.zeros((N + 1, n, sol.shape[1]))
    x[0] = sol[:n]
    x[N] = sol[:n]
    z = sol[n:]
    for (i0, i1, mids, lefts, rights, odd, Qt, R1inv, L1, Rt1), q1 in zip(
            reversed(fac.levels), reversed(kept)):
        b = q1[:, :, k:] - L1 @ x[lefts] - Rt1 @ x[rights] - np.einsum("pnz,zr->pnr",
                                                                      q1[:, :, :k], z)
        x[mids] = R1inv @ b
    return x[:N], z


def monodromy_multipliers(lin):
    """The Floquet multipliers: the eigenvalues of the product of the intervals' transition
    matrices (the discrete variational equation over one period), largest modulus first."""
    M = np.eye(lin.E.shape[1])
    for Aj in -lin.E:
        M = Aj @ M
    mu = np.linalg.eigvals(M)
    return mu[np.argsort(-np.abs(mu))]
