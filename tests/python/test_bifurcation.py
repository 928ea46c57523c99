"""Continuation of equilibria and orbits against systems whose bifurcations are known in
closed form."""

import math

import numpy as np
import pytest

from kelvor.bifurcation.collocation import gauss_tableau, solve_condensed
from kelvor.bifurcation.continuation import OrbitContinuation, Steps
from kelvor.bifurcation.diagram import DiagramBuilder
from kelvor.bifurcation.field import VectorField

OMEGA = 1.3


def radial_clock(g, dg):
    """x' = g(r^2, mu) x - w z, z' = g z + w x: a circle of radius r where g(r^2, mu) = 0."""
    def f(y, mu):
        x, z = y
        a = g(x * x + z * z, mu)
        return np.array([a * x - OMEGA * z, a * z + OMEGA * x])

    def jac(y, mu):
        x, z = y
        r2 = x * x + z * z
        a, da = g(r2, mu), dg(r2, mu)
        return np.array([[a + 2 * da * x * x, -OMEGA + 2 * da * x * z],
                         [OMEGA + 2 * da * x * z, a + 2 * da * z * z]])
    return VectorField(f, jac, lambda y, mu: y.copy())


SUPERCRITICAL = radial_clock(lambda r2, mu: mu - r2, lambda r2, mu: -1.0)
SUBCRITICAL = radial_clock(lambda r2, mu: mu + r2 - r2 * r2, lambda r2, mu: 1 - 2 * r2)


def diagram_of(field, lo, hi, budget=120):
    b = DiagramBuilder(field, "mu", lo, hi, {"x": 0, "z": 1}, budget=budget, intervals=16)
    b.orbits_from_hopfs(b.equilibria(np.array([0.01, -0.01])))
    return b.diagram


def test_supercritical_hopf_normal_form():
    d = diagram_of(SUPERCRITICAL, -0.5, 0.5)
    hopf = [s for s in d.special if s["type"] == "hopf"]
    assert len(hopf) == 1 and abs(hopf[0]["param"]) < 1e-9
    assert hopf[0]["period"] == pytest.approx(2 * math.pi / OMEGA, rel=1e-9)
    assert hopf[0]["criticality"] == "supercritical"
    orbits = [q for q in d.points if q["kind"] == "orbit" and q["param"] > 0.01]
    assert len(orbits) > 5 and max(q["param"] for q in orbits) > 0.45
    for q in orbits:
        assert q["amplitude"]["x"] == pytest.approx(math.sqrt(q["param"]), rel=1e-4)
        assert q["period"] == pytest.approx(2 * math.pi / OMEGA, rel=1e-8)
        assert q["stable"]
        # The radial multiplier exp(-2 mu T) beside the trivial 1.
        mods = sorted(m["abs"] for m in q["floquet"])
        assert mods[0] == pytest.approx(math.exp(-2 * q["param"] * q["period"]), rel=1e-6)
        assert mods[1] == pytest.approx(1.0, abs=1e-6)
    eq = [q for q in d.points if q["kind"] == "equilibrium"]
    assert all(q["stable"] == (q["param"] < 0) for q in eq if abs(q["param"]) > 1e-9)


def test_subcritical_hopf_with_a_fold_of_cycles():
    d = diagram_of(SUBCRITICAL, -0.5, 0.3)
    hopf = [s for s in d.special if s["type"] == "hopf"]
    assert len(hopf) == 1 and abs(hopf[0]["param"]) < 1e-9
    assert hopf[0]["criticality"] == "subcritical"
    folds = [s for s in d.special if s["type"] == "fold" and s["branch"] == "orbit"]
    assert len(folds) == 1
    assert folds[0]["param"] == pytest.approx(-0.25, abs=1e-9)
    orbits = [q for q in d.points if q["kind"] == "orbit"]
    # Both circles r^2 = (1 +- sqrt(1 + 4 mu)) / 2: the inner unstable, the outer stable.
    for q in orbits:
        r = q["amplitude"]["x"]
        root = math.sqrt(max(1 + 4 * q["param"], 0))
        inner, outer = (1 - root) / 2, (1 + root) / 2
        assert min(abs(r * r - inner), abs(r * r - outer)) < 1e-4
        if abs(r * r - 0.5) > 1e-2:
            assert q["stable"] == (r * r > 0.5)
    assert any(q["param"] > 0.25 and q["stable"] for q in orbits)


def mobius_band(mu_other=-0.5):
    """A unit circle with a plane carried along it half-turning once a cycle: its directions
    come back reversed, with multipliers -exp(lam T) and -exp(mu_other T), T = 2 pi (the radial
    one exp(-4 pi)). A period doubling at lam = 0 exactly."""
    def f(y, lam):
        x, z, a, b = y
        r2 = x * x + z * z
        P = 0.5 * np.array([[1 + x, z], [z, 1 - x]])
        M = lam * P + mu_other * (np.eye(2) - P) + 0.5 * np.array([[0, -1], [1, 0]])
        return np.concatenate([[x * (1 - r2) - z, z * (1 - r2) + x], M @ np.array([a, b])])

    def jac(y, lam, e=1e-6):
        return np.column_stack([(f(y + e * d, lam) - f(y - e * d, lam)) / (2 * e)
                                for d in np.eye(4)])
    return VectorField(f, jac)


def twisted_plane(kappa=0.7):
    """A unit circle with a plane rotating at rate kappa beside it: multipliers
    exp((lam +- i kappa) T), T = 2 pi, a torus point at lam = 0."""
    def f(y, lam):
        x, z, a, b = y
        r2 = x * x + z * z
        return np.array([x * (1 - r2) - z, z * (1 - r2) + x, lam * a - kappa * b,
                         kappa * a + lam * b])

    def jac(y, lam, e=1e-6):
        return np.column_stack([(f(y + e * d, lam) - f(y - e * d, lam)) / (2 * e)
                                for d in np.eye(4)])
    return VectorField(f, jac)


@pytest.mark.parametrize("field, kind", [(mobius_band(), "period-doubling"),
                                         (twisted_plane(), "torus")])
def test_multiplier_crossings_at_known_places(field, kind):
    oc = OrbitContinuation(field, intervals=12)
    t = np.linspace(0, 2 * math.pi, 300)
    states = np.column_stack([np.cos(t), np.sin(t), 0 * t, 0 * t])
    steps = Steps(ds=0.05, ds_min=1e-6, ds_max=0.1, max_points=30)
    branch = oc.run(oc.from_orbit(t, states, -0.3, steps), -0.3, 0.3, steps)
    found = [s for s in branch.specials if s.type == kind]
    assert len(found) == 1 and abs(found[0].param) < 1e-8
    assert found[0].period == pytest.approx(2 * math.pi, rel=1e-8)
    assert [s.type for s in branch.specials] == [kind]
    assert [pt.stable for pt in branch.points] == [pt.p < 0 for pt in branch.points]
    pt = branch.points[2]
    lam, T = pt.p, pt.period
    mu = pt.nontrivial
    want = ([-math.exp(lam * T), -math.exp(-0.5 * T), math.exp(-2 * T)] if kind == "period-doubling"
            else [math.exp(lam * T) * np.exp(1j * 0.7 * T), math.exp(lam * T) * np.exp(-1j * 0.7 * T),
                  math.exp(-2 * T)])
    for w in want:
        assert np.min(np.abs(mu - w)) < 1e-7 * (1 + abs(w))


def test_the_condensed_solve_matches_a_dense_one():
    rng = np.random.default_rng(4)
    N, n, k = 7, 5, 2
    E = rng.normal(size=(N, n, n))
    Z = rng.normal(size=(N, n, k))
    g = rng.normal(size=(N, n, 2))
    C = rng.normal(size=(k, N, n))
    D = rng.normal(size=(k, k))
    s = rng.normal(size=(k, 2))
    x, z = solve_condensed(E, Z, g, C, D, s)
    A = np.zeros((N * n + k, N * n + k))
    for j in range(N):
        A[j * n:(j + 1) * n, j * n:(j + 1) * n] = E[j]
        nxt = (j + 1) % N
        A[j * n:(j + 1) * n, nxt * n:(nxt + 1) * n] += np.eye(n)
        A[j * n:(j + 1) * n, N * n:] = Z[j]
    A[N * n:, :N * n] = C.reshape(k, N * n)
    A[N * n:, N * n:] = D
    dense = np.linalg.solve(A, np.vstack([g.reshape(N * n, 2), s]))
    assert np.allclose(x.reshape(N * n, 2), dense[:N * n], atol=1e-10)
    assert np.allclose(z, dense[N * n:], atol=1e-10)


def test_gauss_tableau_integrates_polynomials_of_its_order():
    tab = gauss_tableau(4)
    for degree in range(8):
        assert tab.b @ tab.c ** degree == pytest.approx(1 / (degree + 1), rel=1e-13)
    for degree in range(4):
        assert np.allclose(tab.a @ tab.c ** degree, tab.c ** (degree + 1) / (degree + 1))
