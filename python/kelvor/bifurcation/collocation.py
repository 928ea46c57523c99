"""Periodic orbits by orthogonal collocation: Gauss collocation with m stages on a mesh of
intervals over the scaled time s in [0, 1], t = T s. The Newton step is solved by condensation:
the stage unknowns of each interval are eliminated first (one dense solve of m n unknowns per
interval), then the mesh values pairwise with orthogonal (QR) eliminations, so that the cost is
O(N n^3) and no ill-conditioned shooting product is ever inverted. The borders (period,
parameter, phase and arclength conditions) are carried along through the eliminations and
solved last with the one remaining block."""

from dataclasses import dataclass

import numpy as np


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


def interval_lights(mesh, T, light, t0=0.0):
    """The light in force in each interval (constant there: its switches lie on the mesh)."""
    if light is None:
        return np.zeros(len(mesh) - 1)
    mid = t0 + T * (mesh[:-1] + mesh[1:]) / 2
    return np.array([light(t) for t in mid], float)


@dataclass
class Linearised:
    """The condensed Newton system of the mesh values: per interval j
    E[j] dy_j + dy_{j+1} + Z[j] dz = g[j], with the stages given by
    dY = X0 + X1 dy_j + Xz dz; A[j] = -E[j] is the interval's transition matrix."""
    E: np.ndarray
    Z: np.ndarray
    g: np.ndarray
    X0: np.ndarray
    X1: np.ndarray
    Xz: np.ndarray
    residual: float


def linearise(field, tab, orbit, lights, free_period):
    """The residuals of the collocation equations and their condensation per interval.
    The border unknowns z are (T, p) with a free period, (p) with a fixed one."""
    N, m, n = orbit.Y.shape
    h = np.diff(orbit.mesh)
    T, p = orbit.T, orbit.p
    stages = orbit.Y.reshape(N * m, n)
    u = np.repeat(lights, m)
    F = field.rates(stages, p, u).reshape(N, m, n)
    J = field.jacobians(stages, p, u).reshape(N, m, n, n)
    Fp = field.dparam(stages, p, u).reshape(N, m, n)
    hT = (h * T)[:, None, None]
    AF = np.einsum("kl,jln->jkn", tab.a, F)
    AFp = np.einsum("kl,jln->jkn", tab.a, Fp)
    G = orbit.Y - orbit.y[:, None, :] - hT * AF
    y_next = np.roll(orbit.y, -1, axis=0)
    bF = np.einsum("l,jln->jn", tab.b, F)
    bFp = np.einsum("l,jln->jn", tab.b, Fp)
    H = y_next - orbit.y - (h * T)[:, None] * bF
    # K = I - h T (a ⊗ I) diag(J_l), of size m n per interval.
    K = -(h * T)[:, None, None, None, None] * np.einsum("kl,jlab->jkalb", tab.a, J)
    K = K.reshape(N, m * n, m * n) + np.eye(m * n)
    eye_stack = np.tile(np.eye(n), (m, 1))                       # (m n, n): dY_k = dy_j
    cols = [(-G).reshape(N, m * n, 1), np.broadcast_to(eye_stack, (N, m * n, n))]
    if free_period:
        cols.append((h[:, None, None] * AF).reshape(N, m * n, 1))
    cols.append((hT * AFp).reshape(N, m * n, 1))
    X = np.linalg.solve(K, np.concatenate(cols, axis=2))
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
    return Linearised(E, Z, g, X0, X1, Xz, residual)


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
    N, n, _ = E.shape
    k = D.shape[0]
    Cn = np.zeros((k, N + 1, n))
    Cn[:, :N] = C
    Fb = np.broadcast_to(np.eye(n), (N, n, n)).copy()
    E, Z, g, D, s = E.copy(), Z.copy(), g.copy(), D.copy(), s.copy()
    idx = np.arange(N + 1)
    levels = []
    while len(idx) > 2:
        K = len(idx) - 1
        pairs = K // 2
        i0, i1 = 2 * np.arange(pairs), 2 * np.arange(pairs) + 1
        col = np.concatenate([Fb[i0], E[i1]], axis=1)                  # (P, 2n, n)
        Q, R = np.linalg.qr(col, mode="complete")
        Qt = Q.transpose(0, 2, 1)
        left = Qt[:, :, :n] @ E[i0]
        right = Qt[:, :, n:] @ Fb[i1]
        zc = Qt @ np.concatenate([Z[i0], Z[i1]], axis=1)
        rhs = Qt @ np.concatenate([g[i0], g[i1]], axis=1)
        R1 = R[:, :n, :]
        piv = (R1, left[:, :n], right[:, :n], zc[:, :n], rhs[:, :n])
        mids, lefts, rights = idx[i1], idx[i0], idx[i1 + 1]
        # The border rows lose their entries on the eliminated values.
        M = np.linalg.solve(R1.transpose(0, 2, 1), Cn[:, mids].transpose(1, 2, 0))  # (P, n, k)
        M = M.transpose(0, 2, 1)                                       # (P, k, n)
        Cn[:, lefts] -= (M @ piv[1]).transpose(1, 0, 2)
        Cn[:, rights] -= (M @ piv[2]).transpose(1, 0, 2)
        D -= np.einsum("pkn,pnz->kz", M, piv[3])
        s -= np.einsum("pkn,pnr->kr", M, piv[4])
        Cn[:, mids] = 0.0
        levels.append((mids, lefts, rights, piv))
        newE, newF, newZ, newg = left[:, n:], right[:, n:], zc[:, n:], rhs[:, n:]
        if K % 2:
            newE = np.concatenate([newE, E[-1:]])
            newF = np.concatenate([newF, Fb[-1:]])
            newZ = np.concatenate([newZ, Z[-1:]])
            newg = np.concatenate([newg, g[-1:]])
            idx = np.concatenate([idx[0:K:2], idx[-1:]])
        else:
            idx = idx[0::2]
        E, Fb, Z, g = newE, newF, newZ, newg
    # One block left, between x_0 and x_N = x_0.
    top = np.concatenate([E[0] + Fb[0], Z[0]], axis=1)
    bottom = np.concatenate([Cn[:, 0] + Cn[:, N], D], axis=1)
    sol = np.linalg.solve(np.vstack([top, bottom]), np.vstack([g[0], s]))
    x = np.zeros((N + 1, n, sol.shape[1]))
    x[0] = sol[:n]
    x[N] = sol[:n]
    z = sol[n:]
    for mids, lefts, rights, (R1, L1, Rt1, Z1, q1) in reversed(levels):
        b = q1 - L1 @ x[lefts] - Rt1 @ x[rights] - np.einsum("pnz,zr->pnr", Z1, z)
        x[mids] = np.linalg.solve(R1, b)
    return x[:N], z


def monodromy_multipliers(lin):
    """The Floquet multipliers: the eigenvalues of the product of the intervals' transition
    matrices (the discrete variational equation over one period), largest modulus first."""
    M = np.eye(lin.E.shape[1])
    for Aj in -lin.E:
        M = Aj @ M
    mu = np.linalg.eigvals(M)
    return mu[np.argsort(-np.abs(mu))]
