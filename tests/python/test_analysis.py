"""The analysis against signals whose period, phase, amplitude and mean are known exactly,
sampled unevenly as the simulator's rows are."""

import math

import numpy as np
import pytest

from kelvor import analysis as A


def uneven_times(hours, seed=0, mean_step=0.05):
    rng = np.random.default_rng(seed)
    steps = rng.uniform(0.2, 1.8, int(hours / mean_step * 1.1)) * mean_step
    t = np.concatenate([[0.0], np.cumsum(steps)])
    return t[t <= hours]


def skewed(t, period, peak):
    """A rhythm with a sharp peak at `peak` + k period (exp of a cosine)."""
    return np.exp(2.0 * np.cos(2 * np.pi * (t - peak) / period))


@pytest.mark.parametrize("period, peak, shape", [
    (24.0, 7.3, "cosine"), (23.8, 12.7, "cosine"), (25.3, 3.1, "skewed"), (11.2, 0.4, "skewed"),
])
def test_peaks_and_periods_of_known_rhythms(period, peak, shape):
    t = uneven_times(10 * period + 5)
    x = np.cos(2 * np.pi * (t - peak) / period) if shape == "cosine" else skewed(t, period, peak)
    times, values = A.find_peaks(t, x)
    k = np.round((times - peak) / period)
    assert np.max(np.abs(times - (peak + k * period))) < 2e-3
    assert np.all(np.diff(k) == 1)
    by_peaks = A.period_by_peaks(t, x)
    assert by_peaks.period == pytest.approx(period, abs=1e-3)
    assert by_peaks.spread < 2e-3
    by_acf = A.period_by_autocorrelation(t, x)
    assert by_acf.period == pytest.approx(period, abs=5e-3)
    assert by_acf.strength > 0.999


def test_a_rhythm_in_noise_keeps_its_autocorrelation_period_and_loses_strength():
    rng = np.random.default_rng(3)
    t = uneven_times(240, seed=3)
    clean = np.cos(2 * np.pi * t / 23.5)
    noisy = A.period_by_autocorrelation(t, clean + rng.normal(0, 0.3, len(t)))
    assert noisy.period == pytest.approx(23.5, abs=0.3)
    assert 0.6 < noisy.strength < 0.99
    none = A.period_by_autocorrelation(t, rng.normal(0, 1, len(t)))
    assert not none.strength > 0.2


def test_amplitude_and_mean_of_a_shifted_cosine():
    t = uneven_times(200)
    amplitude, mean = A.amplitude_and_mean(t, 3.0 + 0.75 * np.cos(2 * np.pi * t / 22.0))
    assert amplitude == pytest.approx(0.75, abs=1e-4)
    assert mean == pytest.approx(3.0, abs=1e-4)


def test_a_constant_or_monotone_series_has_no_peaks():
    t = uneven_times(48)
    for x in (np.ones_like(t), t, np.exp(-t)):
        assert len(A.find_peaks(t, x)[0]) == 0
        assert math.isnan(A.period_by_peaks(t, x).period)


def test_phases_after_lights_on_and_circadian_time():
    assert list(A.phases_after([7.5, 31.0, 50.0], [0, 24, 48])) == [7.5, 7.0, 2.0]
    assert math.isnan(A.phases_after([3.0], [5.0])[0])
    # 25-h rhythm whose CT 0 is at 10 h: 22.5 h is half a period later, CT 12.
    assert A.circadian_time([10.0, 22.5, 41.25], 25.0, 10.0) == pytest.approx([0.0, 12.0, 6.0])


def test_entrainment_settles_where_an_exponential_approach_enters_the_tolerance():
    """Phases approach 7 h as 7 - 5 exp(-k/2): within 0.25 h from k > 2 ln 20 = 5.99."""
    k = np.arange(20)
    lights_on = 24.0 * k
    peaks = lights_on + 7.0 - 5.0 * np.exp(-k / 2.0)
    phases, settled = A.entrainment(peaks, lights_on, 24.0, tolerance=0.25)
    assert settled == 6
    assert phases[-1] == pytest.approx(7.0, abs=1e-3)


def test_entrainment_follows_a_phase_across_lights_on():
    """Peaks drifting from 23.0 h to 1.0 h after lights-on: a continuous phase, no jump."""
    lights_on = 24.0 * np.arange(12)
    drift = np.concatenate([np.linspace(23.0, 25.0, 6), np.full(6, 25.0)])
    peaks = lights_on + drift
    peaks = peaks[peaks < lights_on[-1] + 24]
    phases, settled = A.entrainment(peaks, lights_on, 24.0, tolerance=0.1)
    assert np.all(np.abs(np.diff(phases)) < 0.5)
    assert settled == 5
    assert phases[-1] % 24 == pytest.approx(1.0)


def test_a_drifting_rhythm_never_entrains():
    lights_on = 24.0 * np.arange(30)
    peaks = lights_on + 6.0 + 0.3 * np.arange(30)  # free running at 24.3 h
    _, settled = A.entrainment(peaks, lights_on, 24.0)
    assert settled is None


@pytest.mark.parametrize("rows, end, kind, start, period", [
    ([(0, 1), (12, 0), (24, 1), (36, 0), (48, 1), (60, 0)], 72, "LD 12:12", 0, 24),
    ([(0, 1), (12, 0), (24, 1), (36, 0)], 240, "DD", 36, math.nan),
    ([(0, 0), (30, 1), (46, 0), (54, 1), (70, 0), (78, 1), (94, 0)], 100, "LD 16:8", 30, 24),
    ([(0, 1), (6, 0), (12, 1), (18, 0), (24, 1), (40, 0), (48, 1), (64, 0)], 72, "LD 16:8", 24, 24),
    ([(0, 0.5)], 100, "LL", -math.inf, math.nan),
    ([(0, 0), (18, 1), (30, 0), (42, 1)], 48, "LD 12:12", 18, 24),  # the last day cut short
])
def test_the_final_light_regime_of_a_schedule(rows, end, kind, start, period):
    regime = A.final_regime(rows, end)
    assert regime.kind == kind
    assert regime.start == start
    assert (math.isnan(period) and math.isnan(regime.period)) or regime.period == period


def ld_rows(period, lit, until, first_on=0.0, level=1.0):
    """A light cycle from `first_on` (darkness before it), its rows up to `until` hours."""
    rows = [(0.0, 0.0)] if first_on > 0 else []
    t = first_on
    while t < until:
        rows += [(t, level), (t + lit, 0.0)]
        t += period
    return [r for r in rows if r[0] < until]


# Where in its last cycle a run of n cycles and a bit ends, as hours after that lights-on.
END_POINTS = {
    "mid-light": lambda lit, dark: 0.4 * lit,
    "mid-dark": lambda lit, dark: lit + 0.5 * dark,
    "at lights-on": lambda lit, dark: 0.0,
    "at lights-off": lambda lit, dark: lit,
}
CYCLES = [(21.0, 10.5, 0.0), (24.0, 12.0, 0.0), (24.0, 16.0, 5.0), (25.0, 12.5, 0.0),
          (28.0, 14.0, 3.0), (28.0, 8.0, 0.0)]


@pytest.mark.parametrize("period, lit, first_on", CYCLES)
@pytest.mark.parametrize("where", END_POINTS)
@pytest.mark.parametrize("rows_past_end", [True, False])
def test_a_run_read_under_its_light_cycle_wherever_in_the_cycle_it_ends(
        period, lit, first_on, where, rows_past_end):
    end = first_on + 12 * period + END_POINTS[where](lit, period - lit)
    rows = ld_rows(period, lit, end + (2 * period if rows_past_end else 0.0), first_on)
    regime = A.final_regime(rows, end)
    assert regime.kind == f"LD {lit:g}:{period - lit:g}"
    assert regime.cyclic
    assert regime.period == pytest.approx(period, abs=1e-12)
    assert regime.start == first_on
    # Every lights-on up to the end, except one at the very end, which has no time to act.
    expected = [first_on + k * period for k in range(13) if first_on + k * period < end]
    assert regime.lights_on == pytest.approx(expected, abs=1e-12)


def lopsided(theta):
    """A rhythm that rises more slowly than it falls; its top is not symmetric."""
    return np.cos(theta) + 0.3 * np.sin(2 * theta)


# Its top: -sin(theta) + 0.6 cos(2 theta) = 0, a quadratic 1.2 s^2 + s - 0.6 = 0 in sin(theta).
LOPSIDED_TOP = math.asin((math.sqrt(1 + 4 * 1.2 * 0.6) - 1) / 2.4)


@pytest.mark.parametrize("period, lit, first_on", CYCLES)
@pytest.mark.parametrize("where", END_POINTS)
def test_an_entrained_rhythm_is_entrained_wherever_in_the_cycle_the_run_ends(
        period, lit, first_on, where):
    """A rhythm locked to the cycle, written with six decimals as the simulator writes its
    rows, whose last peak comes 0.19 of a cycle before the end: the end cuts that peak's fall
    short (it has fallen by about 30 % of the range)."""
    off = END_POINTS[where](lit, period - lit)
    end = first_on + 20 * period + off
    peak_phase = (off - 0.19 * period) % period  # hours after lights-on
    t = uneven_times(end, seed=int(period), mean_step=0.01)
    theta = 2 * np.pi * (t - first_on - peak_phase) / period + LOPSIDED_TOP
    x = np.round(0.3 + 0.1 * lopsided(theta), 6)
    regime = A.final_regime(ld_rows(period, lit, end + period, first_on), float(t[-1]))
    a = A.analyse_series(t, x, "X", regime)
    assert a.entrained is True
    assert a.period_peaks == pytest.approx(period, abs=5e-4)
    off_phase = (a.phase - peak_phase + period / 2) % period - period / 2
    assert abs(off_phase) < 0.03  # a quadratic on a lopsided top: a bias of about 0.015 h
    # Locked from the start; a first peak too close to the series' start is not counted.
    assert a.days_to_entrain <= period / 24


@pytest.mark.parametrize("decay_hours, free", [(math.inf, True), (60.0, False)])
def test_a_rhythm_runs_free_in_constant_conditions_only_when_it_keeps_its_amplitude(decay_hours, free):
    t = uneven_times(480)
    x = 1.0 + np.exp(-t / decay_hours) * np.cos(2 * np.pi * t / 23.8)
    a = A.analyse_series(t, x, "X", A.Regime("DD", -math.inf, 480.0))
    assert a.free_running is free
    assert a.period_peaks == pytest.approx(23.8, abs=1e-3)
    # CT 0 at time 0 here. The peaks of exp(-t/d) cos(w t) come atan(1/(w d))/w early.
    w = 2 * np.pi / 23.8
    early = math.atan(1 / (w * decay_hours)) / w
    off = (a.phase + early * 24 / 23.8) % 24
    assert min(off, 24 - off) < 0.01
