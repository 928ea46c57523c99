"""The shipped case against what is known of it: a free-running period of 23.80 h in
constant darkness, entrainment to 24.00 h under LD 12:12 at light 0.05 within about eight
days from any starting phase, MnPo peaking about 7.3 h and Po about 12.7 h after
lights-on, the darkness orbit's ranges, and the entrained orbit that the limit-cycle search
finds against the one that a long integration settles on."""

import numpy as np
import pytest

import kelvor

from kelvor.analysis import analyse, period_by_peaks
from kelvor.orbit import find_orbit


def by_species(analyses):
    return {a.species: a for a in analyses}


def test_in_constant_darkness_the_rhythm_runs_free_at_23_80_h(shipped_dd):
    for a in analyse(shipped_dd, ["MnPo", "Po", "MnRt", "G"]):
        assert a.regime == "DD"
        assert a.period_peaks == pytest.approx(23.80, abs=0.005), a.species
        assert a.period_acf == pytest.approx(23.80, abs=0.005), a.species
        assert a.acf_strength > 0.999
        assert a.free_running is True
        assert a.entrained is None


@pytest.mark.parametrize("species, low, high", [
    ("MnPo", 0.0051, 0.319), ("MnPt", 0.017, 1.04), ("MnRo", 0.165, 0.527), ("MnRt", 4.7, 12.3),
    ("G", 0.39, 0.80), ("Po", 1.2, 5.4), ("Pt", 0.52, 19.5),
])
def test_the_darkness_orbit_spans_its_known_ranges(shipped_dd, species, low, high):
    x = shipped_dd[species]
    assert x.min() == pytest.approx(low, rel=0.03, abs=5e-4)
    assert x.max() == pytest.approx(high, rel=0.03)
    a = by_species(analyse(shipped_dd, [species]))[species]
    assert a.amplitude == pytest.approx((high - low) / 2, rel=0.04)


def test_under_ld_12_12_it_entrains_to_24_h_with_its_known_phases(shipped_ld):
    found = by_species(analyse(shipped_ld, ["MnPo", "Po"]))
    for name, phase in (("MnPo", 7.3), ("Po", 12.7)):
        a = found[name]
        assert a.regime == "LD 12:12"
        assert a.period_peaks == pytest.approx(24.00, abs=0.005)
        assert a.period_acf == pytest.approx(24.00, abs=0.005)
        assert a.entrained is True
        assert a.days_to_entrain <= 8
        assert a.phase == pytest.approx(phase, abs=0.1)
        assert a.phase_reference == "lights-on"
        # Phase stable from day to day once entrained.
        assert np.ptp(a.daily_phases[-10:]) < 0.01
        assert a.converging is False and a.phase_to_go < 5e-3


def test_mnpo_peaks_where_a_high_accuracy_integration_puts_it(shipped_ld):
    """7.2685 h after lights-on by an independent integration at tight tolerances."""
    (a,) = analyse(shipped_ld, ["MnPo"])
    assert a.phase == pytest.approx(7.2685, abs=2e-4)


def test_at_weak_light_it_is_still_converging_at_day_40_and_entrained_by_day_200(shipped):
    """Under LD 12:12 at light 0.01 the phase still moves about 0.004 h a cycle at day 40;
    by day 200 it has settled, 0.027 h later (an independent integration's figures)."""
    runs = []
    for days in (40, 200):
        case = shipped.copy()
        case.light = kelvor.LightSchedule.parse("LD 12:12", 0.01)
        runs.append(by_species(analyse(case.run(hours=24.0 * days), ["MnPo"]))["MnPo"])
    early, late = runs
    assert early.converging is True and early.entrained is False
    assert 1e-3 < early.phase_drift < 1e-2
    assert early.phase_to_go == pytest.approx(0.027, rel=0.3)
    assert late.entrained is True and late.converging is False
    assert late.phase - early.phase == pytest.approx(0.027, abs=0.003)


@pytest.mark.parametrize("dark_hours", [6, 12, 18])
def test_it_entrains_from_other_starting_phases(shipped, dark_hours):
    """Lights first come on `dark_hours` later on the darkness orbit: another phase."""
    case = shipped.copy().set_light(f"DD for {dark_hours} h, then LD 12:12")
    a = by_species(analyse(case.run(hours=24 * 20), ["MnPo"]))["MnPo"]
    assert a.entrained is True
    assert a.days_to_entrain <= 10  # "about 8 days"
    assert a.phase == pytest.approx(7.3, abs=0.1)


def test_under_a_25_h_cycle_a_run_ending_in_the_light_is_entrained(shipped):
    """T = 25 h lit 12.5 h at light 0.08 entrains the clock (inside the entrainment map's
    region). 960 h end 10 h into a lit phase, 3.3 h after MnPo's last peak; 975 h end at a
    lights-on. Both runs share their first 960 h, so the rhythm's period and phase agree."""
    runs = []
    for hours in (960.0, 975.0):
        case = shipped.copy()
        case.light = kelvor.LightSchedule.parse("LD 12.5:12.5", 0.08)
        runs.append(by_species(analyse(case.run(hours=hours), ["MnPo"]))["MnPo"])
    mid_light, whole = runs
    for a in runs:
        assert a.regime == "LD 12.5:12.5"
        assert a.entrained is True
        assert a.period_peaks == pytest.approx(25.0, abs=5e-4)
    assert mid_light.phase == pytest.approx(whole.phase, abs=5e-3)
    assert mid_light.days_to_entrain == whole.days_to_entrain


def test_released_into_darkness_it_runs_free_from_its_entrained_phase(shipped):
    r = shipped.copy().set_light("LD 12:12 for 15 days, then DD").run(hours=24 * 25)
    a = by_species(analyse(r, ["MnPo"]))["MnPo"]
    assert a.regime == "DD"
    assert a.period_peaks == pytest.approx(23.80, abs=0.005)
    assert a.free_running is True
    # CT 0 is projected from the last lights-on: the first free-running peak comes close to
    # the entrained 7.3 h (the rhythm needs a cycle or two to lose the light's hold).
    assert 6.0 < a.phase < 9.0
    before = by_species(analyse(r, ["MnPo"], end=15 * 24))["MnPo"]
    assert before.regime == "LD 12:12" and before.entrained is True


def test_the_entrained_orbit_is_where_a_long_integration_settles(shipped_orbit, shipped_ld):
    orbit = shipped_orbit
    assert orbit.message == "Limit cycle found successfully!"
    assert orbit.period == pytest.approx(24.0, abs=1e-9)
    # The integration's day from 696 h (lights-on) to 720 h is on the orbit to 1e-14.
    day = shipped_ld.window(696, 720)
    for name in ("MnPo", "Po", "MnRt", "G"):
        on_orbit = np.interp(orbit.times - orbit.start, day.times - 696, day[name])
        scale = day[name].max()
        assert np.max(np.abs(orbit[name] - on_orbit)) < 2e-3 * scale, name
    # Peak of MnPo within the orbit, after its lights-on.
    assert orbit.times[np.argmax(orbit["MnPo"])] - orbit.start == pytest.approx(7.3, abs=0.15)


def test_in_constant_darkness_the_orbit_is_the_fixed_point_of_the_return_map(shipped, shipped_dd):
    orbit = find_orbit(shipped.copy().set_light("DD"), hours=240)
    assert orbit.method == "return map"
    assert orbit.period == pytest.approx(23.80, abs=0.005)
    # Against the last ten cycles of a 20-day run in darkness, on its own peaks.
    direct = period_by_peaks(shipped_dd.times, shipped_dd["MnPo"], cycles=10)
    assert abs(orbit.period - direct.period) < 2e-4 + 3 * direct.spread
    last_day = shipped_dd.times >= shipped_dd.times[-1] - 24.0
    for name in ("MnPo", "Po", "MnRt", "G"):
        x = shipped_dd[name][last_day]
        assert orbit[name].min() == pytest.approx(x.min(), rel=1e-3, abs=2e-6), name
        assert orbit[name].max() == pytest.approx(x.max(), rel=1e-3), name
    # It runs from one rise of MnPo through its mean to the next, and closes there.
    assert orbit.times[-1] - orbit.times[0] == pytest.approx(orbit.period, abs=0.05)
    first = orbit.result.states_at(0)
    assert np.allclose(orbit.result.states_at(len(orbit.times) - 1), first, rtol=5e-3, atol=1e-4)
