"""The model's diagram along dc in constant darkness, against long direct runs on either side
of the Hopf point where its rhythm is born."""

import numpy as np
import pytest

import kelvor
from kelvor.analysis import period_by_peaks
from kelvor.bifurcation.case_diagram import case_diagram
from kelvor.case import Case

from conftest import BASE_CASE


@pytest.fixture(scope="module")
def dark():
    case = Case.from_dir(BASE_CASE)
    case.set_light("DD")
    return case


@pytest.fixture(scope="module")
def diagram(dark):
    return case_diagram(dark, "dc", 0.6, 1.2, budget=60)


def _direct(case, dc, days=80):
    c = case.copy()
    c.params["dc"] = dc
    run = kelvor.simulate(c, hours=24.0 * days)
    return run.times, run["MnPo"]


def test_one_supercritical_hopf_where_direct_runs_lose_the_rhythm(dark, diagram):
    hopf = [s for s in diagram.special if s["type"] == "hopf"]
    assert len(hopf) == 1 and hopf[0]["criticality"] == "supercritical"
    at = hopf[0]["param"]
    assert 0.6 < at < 1.2
    # Below it the oscillation of a direct run dies away day after day.
    t, x = _direct(dark, at - 0.05)
    early = np.ptp(x[(t > t[-1] - 30 * 24) & (t < t[-1] - 25 * 24)])
    late = np.ptp(x[t > t[-1] - 5 * 24])
    assert late < 0.5 * early
    eq = [q for q in diagram.points if q["kind"] == "equilibrium"]
    assert all(q["stable"] == (q["param"] < at) for q in eq if abs(q["param"] - at) > 1e-6)


def test_the_orbit_above_the_hopf_is_what_a_direct_run_settles_on(dark, diagram):
    orbits = sorted((q for q in diagram.points if q["kind"] == "orbit"),
                    key=lambda q: q["param"])
    dc = 1.1
    amp = np.interp(dc, [q["param"] for q in orbits], [q["amplitude"]["MnPo"] for q in orbits])
    period = np.interp(dc, [q["param"] for q in orbits], [q["period"] for q in orbits])
    assert all(q["stable"] for q in orbits if q["param"] > 0.9)
    t, x = _direct(dark, dc, days=40)
    last = t > t[-1] - 5 * 24
    assert np.ptp(x[last]) / 2 == pytest.approx(amp, rel=1e-2)
    assert period_by_peaks(t, x, cycles=5).period == pytest.approx(period, abs=0.02)
