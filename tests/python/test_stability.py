"""Floquet multipliers, the infinitesimal PRC and the sensitivities of orbits: on clocks whose
answers are known in closed form, and on the model against its own runs and searches (weak
pulses through prc, central differences of whole searches)."""

import json
import math

import numpy as np
import pytest

from kelvor import stability as st
from kelvor.case import Case
from kelvor.cli import main
from kelvor.inprocess import simulate
from kelvor.orbit import find_orbit
from kelvor.schedule import LightSchedule
from kelvor.studies.prc import kelvor_prc


# -- the radial isochron clock, with phase-amplitude coupling c and a decaying direction -------
# r' = a r (1 - r^2), theta' = omega + c r^2, w' = -b w; light adds to x'. On r = 1 the period
# is 2 pi / (omega + c), the radial multiplier exp(-2 a T), the decaying one exp(-b T); with
# c = 0 the isochrons are radial and the iPRC is -sin(theta) / omega.

def clock(a=0.7, omega=2 * math.pi / 24, c=0.0, b=None):
    n = 2 if b is None else 3

    def f(y, light):
        x, v = y[0], y[1]
        r2 = x * x + v * v
        g, w = a * (1 - r2), omega + c * r2
        out = [g * x - w * v + light, g * v + w * x]
        return out + ([-b * y[2]] if b is not None else [])

    def jac(y, light):
        x, v = y[0], y[1]
        r2 = x * x + v * v
        g, w = a * (1 - r2), omega + c * r2
        J = np.zeros((n, n))
        J[0] = [g - 2 * a * x * x - 2 * c * x * v, -2 * a * x * v - w - 2 * c * v * v] + [0] * (n - 2)
        J[1] = [-2 * a * x * v + w + 2 * c * x * x, g - 2 * a * v * v + 2 * c * x * v] + [0] * (n - 2)
        if b is not None:
            J[2, 2] = -b
        return J

    def inputs(y, light):   # d/d(a, omega, c, light)
        x, v = y[0], y[1]
        r2 = x * x + v * v
        D = np.zeros((n, 4))
        D[0] = [(1 - r2) * x, -v, -r2 * v, 1.0]
        D[1] = [(1 - r2) * v, x, r2 * x, 0.0]
        return D

    return st.FunctionField(n, f, jac, inputs, ["a", "omega", "c", "light"], light_input=3)


def clock_orbit(field, period, phase=0.3):
    y0 = [1.02 * math.cos(phase), 1.02 * math.sin(phase)] + [0.01] * (field.n - 2)
    return st.linearise_orbit(field, y0, [(period * 1.001, 0.0)], True)


@pytest.mark.parametrize("a,b", [(0.05, None), (0.2, None), (0.05, 0.08), (0.2, 0.02)])
def test_clock_multipliers_are_the_closed_form(a, b):
    omega = 2 * math.pi / 20
    orbit = clock_orbit(clock(a=a, omega=omega, b=b), 20.0)
    T = orbit.period
    assert T == pytest.approx(20.0, rel=1e-9)
    expected = sorted([1.0, math.exp(-2 * a * T)] + ([math.exp(-b * T)] if b else []), reverse=True)
    mu = orbit.multipliers()
    assert np.all(np.abs(mu.imag) < 1e-9)
    assert np.abs(mu.real - expected).max() < 1e-7
    assert orbit.stable()
    assert abs(mu[orbit.trivial_index(mu)] - 1) < 1e-7


def test_a_growing_direction_is_unstable():
    orbit = clock_orbit(clock(a=0.1, omega=2 * math.pi / 20, b=-0.01), 20.0)
    mu = orbit.multipliers()
    assert abs(mu[0] - math.exp(0.01 * orbit.period)) < 1e-7
    assert not orbit.stable()


def test_clock_iprc_is_the_closed_form():
    omega = 2 * math.pi / 24
    orbit = clock_orbit(clock(a=0.3, omega=omega), 24.0)
    adj = st.adjoint_of(orbit)
    assert adj.normalisation_error < 1e-7
    states = np.asarray(orbit.lin.states)
    theta = np.arctan2(states[:, 1], states[:, 0])
    assert np.abs(adj.iprc() - (-np.sin(theta) / omega)).max() < 1e-7 / omega


@pytest.mark.parametrize("c", [0.0, 0.05, -0.08])
def test_clock_period_gradient_is_the_closed_form(c):
    omega = 2 * math.pi / 24
    orbit = clock_orbit(clock(a=0.3, omega=omega, c=c), 2 * math.pi / (omega + c))
    dT_da, dT_domega, dT_dc, _ = st.adjoint_of(orbit).period_gradient()
    expected = -2 * math.pi / (omega + c) ** 2
    assert abs(dT_da) < 1e-7 * abs(expected)
    assert dT_domega == pytest.approx(expected, rel=1e-7)
    assert dT_dc == pytest.approx(expected, rel=1e-7)


@pytest.mark.parametrize("radius,stretch,kept", [
    (1.0, 1.0, True),        # on the cycle, with its period: linearised as given
    (1.02, 1.001, False),    # off it: closed by Newton's method first
    (1.0, 1.0 + 1e-6, False),
])
def test_an_orbit_is_kept_as_given_only_when_it_closes(radius, stretch, kept):
    """An orbit given on the cycle is linearised without Newton's steps; one that misses is
    still closed, and both give the closed-form multipliers."""
    a, omega = 0.2, 2 * math.pi / 20
    y0 = [radius * math.cos(0.3), radius * math.sin(0.3)]
    orbit = st.linearise_orbit(clock(a=a, omega=omega), y0, [(20.0 * stretch, 0.0)], True,
                               try_as_given=True)
    assert (orbit.newton_steps == 0) == kept
    assert orbit.miss <= (st.ACCEPT_MISS if kept else st.NEWTON_TOL)
    assert orbit.period == pytest.approx(20.0, rel=1e-9)
    mu = orbit.multipliers()
    assert np.abs(mu.real - [1.0, math.exp(-2 * a * 20.0)]).max() < 1e-7


def test_forced_linear_system_under_a_light_cycle():
    """x' = A x + e light(t) under LD 12:12: the multipliers are exp(eig(A) T) whatever the
    light, and the orbit closes at the cycle's period from far away."""
    A = np.array([[-0.05, -0.3], [0.3, -0.05]])
    field = st.FunctionField(2, lambda y, L: A @ y + np.array([L, 0.0]), lambda y, L: A,
                             lambda y, L: np.array([[1.0], [0.0]]), ["light"], light_input=0)
    orbit = st.linearise_orbit(field, [3.0, -2.0], [(12.0, 1.0), (12.0, 0.0)], False)
    mu = orbit.multipliers()
    expected = np.exp(np.linalg.eigvals(A) * 24.0)
    assert np.abs(np.sort_complex(mu) - np.sort_complex(expected)).max() < 1e-9
    assert np.abs(np.asarray(orbit.lin.end_state) - orbit.y0).max() < 1e-9


@pytest.mark.parametrize("n", [1, 3, 4, 5, 47, 90])
def test_linear_systems_of_any_size_give_the_exponential(n):
    """y' = A y with a constant sparse A of n states, linearised by the Runge-Kutta steps: the
    monodromy matrix is exp(A T) (the steps' products run over rows padded to a multiple of
    four, in blocks that depend on n)."""
    rng = np.random.default_rng(n)
    A = -np.diag(rng.uniform(0.2, 3.0, n))
    for i in range(n - 1):     # a coupling chain and a few long-range entries
        A[i, i + 1], A[i + 1, i] = rng.uniform(-0.5, 0.5, 2)
    for _ in range(n):
        A[rng.integers(n), rng.integers(n)] += rng.uniform(-0.2, 0.2)
    field = st.FunctionField(n, lambda y, L: A @ y, lambda y, L: A,
                             lambda y, L: np.zeros((n, 1)), ["light"], light_input=0)
    T = 5.0
    lin = field.linearise(np.zeros(n), [(T, 0.0)], 24.0, st.FINE_SCHEME)
    values, vectors = np.linalg.eig(A)
    expected = np.real(vectors @ np.diag(np.exp(values * T)) @ np.linalg.inv(vectors))
    M = np.asarray(lin.monodromy)
    assert M.shape == (n, n)
    assert np.abs(M - expected).max() < 1e-8 * max(1.0, np.abs(expected).max())


# -- the model --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def case(base_case, binary):
    return Case.from_dir(base_case)


@pytest.fixture(scope="module")
def free_orbit(case):
    return find_orbit(st.dark_case(case))


@pytest.fixture(scope="module")
def entrained(case):
    return find_orbit(case)


def test_model_free_running_multipliers_converge(case, free_orbit):
    """The trivial multiplier is 1 and the others settle as the steps are refined: the
    default steps carry the moduli to 1e-6."""
    coarse = st.linearise_found(case, free_orbit, st.STEPS_PER_HOUR)
    fine = st.linearise_found(case, free_orbit, 4 * st.STEPS_PER_HOUR)
    mu, mu_fine = coarse.multipliers(), fine.multipliers()
    assert abs(mu[coarse.trivial_index(mu)] - 1) < 1e-6
    assert abs(mu_fine[fine.trivial_index(mu_fine)] - 1) < 1e-8
    assert np.abs(np.abs(mu[:6]) - np.abs(mu_fine[:6])).max() < 1e-6
    # The disturbance shrinks about tenfold a cycle.
    assert 0.05 < abs(mu[1]) < 0.2 and free_orbit.stable
    assert coarse.period == pytest.approx(free_orbit.period, abs=2e-4)


def test_model_free_running_orbit_as_found_is_the_closed_one(case, free_orbit):
    """The return map's orbit is linearised as found; its multipliers, adjoint and period
    derivatives agree with those of the orbit closed by Newton's method to 1e-7."""
    found = st.linearise_found(case, free_orbit)
    assert found.newton_steps == 0 and found.miss <= st.ACCEPT_MISS
    field = st.model_field(st.dark_case(case))
    y0, pieces, steps, miss = st.close_orbit(field, st.orbit_start(free_orbit, case.names),
                                             st.orbit_pieces(free_orbit), True)
    closed = st.Linearised(field, y0, pieces, True,
                           field.linearise(y0, pieces, st.STEPS_PER_HOUR, st.FINE_SCHEME), steps, miss)
    assert miss <= st.NEWTON_TOL
    assert np.abs(np.abs(found.multipliers()[:8]) - np.abs(closed.multipliers()[:8])).max() < 1e-7
    assert found.period == pytest.approx(closed.period, abs=1e-8)
    grad, grad_closed = st.adjoint_of(found).period_gradient(), st.adjoint_of(closed).period_gradient()
    assert np.abs(grad - grad_closed).max() < 1e-7 * np.abs(grad_closed).max()


def test_model_closed_orbit_has_the_period_of_a_tight_run(case, free_orbit):
    """The period of the orbit closed by Newton's method against the spacing of the marker's
    rising crossings in a long, tight run of the program in darkness (cubic through four
    samples at each crossing)."""
    period = st.linearise_found(case, free_orbit).period
    c = st.dark_case(case)
    c.settings.update({"relt": 1e-11, "abst": 1e-14, "maxStep": 0.01, "refine": 1})
    c.set_outputs(["MnPo"])
    run = simulate(c, hours=24.0 * 10)
    t, x = run.times, run["MnPo"]
    level = float(x.mean())
    crossings = []
    for k in np.nonzero((x[:-1] < level) & (x[1:] >= level))[0][-3:]:
        ts = t[k - 1:k + 3] - t[k]
        roots = np.roots(np.polyfit(ts, x[k - 1:k + 3] - level, 3))
        roots = roots[np.abs(roots.imag) < 1e-12].real
        crossings.append(t[k] + roots[np.argmin(np.abs(roots))])
    assert np.diff(crossings) == pytest.approx([period, period], abs=1e-7)


def test_model_entrained_multipliers_converge(case, entrained):
    coarse = st.linearise_found(case, entrained, st.STEPS_PER_HOUR)
    fine = st.linearise_found(case, entrained, 4 * st.STEPS_PER_HOUR)
    assert len(coarse.pieces) >= 2 and coarse.period == pytest.approx(24.0)
    mu, mu_fine = np.abs(coarse.multipliers()[:6]), np.abs(fine.multipliers()[:6])
    assert np.abs(mu - mu_fine).max() < 2e-5
    assert mu.max() < 1 and entrained.stable


def test_model_iprc_matches_weak_pulses(case, free_orbit, base_case, tmp_path):
    """The shift of a short pulse over its dose tends to the iPRC's mean over the pulse as the
    dose goes to zero: the misfit shrinks in proportion to the dose."""
    curve = st.iprc_of(case, free_orbit, "MnPo", marker_ct=0.0)
    cts, length = [3.0, 9.0, 15.0, 21.0], 0.5
    predicted = []
    for ct in cts:
        inside = np.linspace(ct, ct + length * 24 / curve.period, 41)
        predicted.append(np.mean(curve.at(inside)))
    predicted = np.array(predicted)
    misfits = []
    for strength in (0.4, 0.1, 0.025):
        prc = kelvor_prc(base_case, tmp_path / f"s{strength}", cts, length, strength,
                         marker="MnPo", marker_ct=0.0, jobs=4)
        measured = np.array([p.shift_h for p in prc.points]) / (strength * length)
        misfits.append(np.abs(measured - predicted).max() / np.abs(predicted).max())
    assert misfits[2] < 0.015
    assert misfits[2] < 0.5 * misfits[1] < 0.25 * misfits[0]


def central_period(case, name, h):
    """From whole searches at p(1 +- h): the program's return-map search, whose period is good
    to about 1e-4 h (its section points come from six-decimal files), closed by Newton's method
    on the integrator's return (no adjoint in it)."""
    periods = []
    for sign in (1, -1):
        c = st.dark_case(case)
        c.params[name] = case.params[name] * (1 + sign * h)
        found = find_orbit(c)
        _, pieces, _, _ = st.close_orbit(st.model_field(c), st.orbit_start(found, c.names),
                                         [(found.period, 0.0)], True)
        periods.append(pieces[0][0])
    return (periods[0] - periods[1]) / (2 * h * case.params[name])


DAYS = 12


def fine_peak(case, orbit, name, value):
    """The marker's peak after lights-on on the orbit searched at `value` of `name`, from a
    fine, tight run of the program over one cycle from the orbit's start."""
    c = case.copy()
    c.params[name] = value
    c.states.values[:] = [orbit[n][0] for n in c.names.states]
    c.light = LightSchedule.parse("LD 12:12", level=case.light_level())
    c.settings.update({"relt": 1e-10, "abst": 1e-13, "maxStep": 0.002, "refine": 1})
    c.set_outputs(["MnPo"])
    # Days enough for the search's own error to die out (it shrinks threefold a day).
    run = simulate(c, hours=24.0 * DAYS)
    last = run.window(24.0 * (DAYS - 1), 24.0 * DAYS)
    k = int(np.argmax(last["MnPo"]))
    t, x = last.times[k - 1:k + 2] - 24.0 * (DAYS - 1), last["MnPo"][k - 1:k + 2]
    a, b, _ = np.polyfit(t - t[1], x, 2)
    return float(t[1] - b / (2 * a))


def central_phase(case, name, h):
    peaks = []
    for sign in (1, -1):
        c = case.copy()
        c.params[name] = case.params[name] * (1 + sign * h)
        orbit = find_orbit(c)
        peaks.append(fine_peak(case, orbit, name, c.params[name]))
    return (peaks[0] - peaks[1]) / (2 * h * case.params[name])


def test_model_sensitivities_match_whole_searches(case, free_orbit, entrained):
    s = st.sensitivity_of(case, free_orbit, entrained, "MnPo")
    assert s.phase == pytest.approx(fine_peak(case, entrained, "tmc", case.params["tmc"]), abs=1e-4)
    for name in ("tmc", "dc", "Ct"):
        k = s.names.index(name)
        assert s.dT_dp[k] == pytest.approx(central_period(case, name, 0.01), rel=1e-3)
        assert s.dphase_dp[k] == pytest.approx(central_phase(case, name, 0.01), rel=1e-3)


# -- the commands -----------------------------------------------------------------------------

def run_cli(capsys, *argv):
    status = main(list(argv))
    out = capsys.readouterr()
    return status, out.out, out.err


def test_orbit_json_has_sorted_multipliers(capsys, base_case, binary):
    status, out, _ = run_cli(capsys, "orbit", str(base_case), "--json")
    assert status == 0
    summary = json.loads(out)
    moduli = [m["abs"] for m in summary["floquet"]]
    assert len(moduli) == 83 and moduli == sorted(moduli, reverse=True)
    assert all(math.hypot(m["re"], m["im"]) == pytest.approx(m["abs"]) for m in summary["floquet"])
    assert summary["stable"] is True and moduli[0] < 1


def test_iprc_and_sensitivity_commands(capsys, base_case, binary, tmp_path):
    status, out, _ = run_cli(capsys, "iprc", str(base_case), "--marker-ct", "0", "--json",
                             "--plot", str(tmp_path / "z.png"))
    assert status == 0 and (tmp_path / "z.png").stat().st_size > 0
    curve = json.loads(out)
    assert len(curve["ct"]) == len(curve["z"]) > 100
    assert curve["ct"] == sorted(curve["ct"]) and 0 <= curve["ct"][0] and curve["ct"][-1] < 24
    status, out, _ = run_cli(capsys, "sensitivity", str(base_case), "--json")
    assert status == 0
    s = json.loads(out)
    rows = s["parameters"]
    assert len(rows) == 46 and s["period"] == pytest.approx(23.80, abs=0.01)
    magnitudes = [abs(r["elasticity"]) for r in rows]
    assert magnitudes == sorted(magnitudes, reverse=True)
    assert all("dphase_dp" in r for r in rows)
    values = Case.from_dir(base_case).params
    for r in rows[:5]:
        assert r["elasticity"] == pytest.approx(values[r["name"]] / s["period"] * r["dT_dp"])


@pytest.mark.parametrize("argv,status", [
    (["iprc", "{case}", "--marker", "Nope"], 2),
    (["sensitivity", "{case}", "--steps-per-hour", "-1"], 2),
    (["iprc", "{case}", "--plot", "z.gif"], 2),
    (["sensitivity", "/nonexistent/case"], 3),
])
def test_bad_options_and_inputs(capsys, base_case, binary, argv, status):
    argv = [a.replace("{case}", str(base_case)) for a in argv]
    try:
        got = main(argv)
    except SystemExit as e:
        got = e.code
    err = capsys.readouterr().err
    assert got == status and "Traceback" not in err
