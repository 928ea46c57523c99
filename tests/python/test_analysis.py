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


def warped(t, period, peak, sharpness, skew):
    """exp(k cos(phi)) with phi = theta + skew (1 - cos theta): phi' = 1 + skew sin theta > 0,
    so the only top of a cycle is where phi = 0, at theta = 0, t = peak (mod period), while
    the curve rises and falls at different rates around it (phi ~ theta + skew theta^2 / 2)."""
    theta = 2 * np.pi * (t - peak) / period
    return np.exp(sharpness * (np.cos(theta + skew * (1 - np.cos(theta))) - 1))


def as_written(t, x, scale):
    """Times and values with the six decimals that the simulator writes."""
    return np.round(t, 6), np.round(scale * x, 6)


def rows_every(hours, step, even):
    """Row times as the simulator gives them: uneven as its steps adapt (the shipped case's
    rows are 0.005 to 0.033 h apart), or evenly at the coarsest, a MaxStep of 1 h cut into 4."""
    if even:
        return np.arange(0.0, hours, step) + 0.037
    return uneven_times(hours, seed=int(1000 * step), mean_step=step)


@pytest.mark.parametrize("step, even", [(0.012, False), (0.05, False), (0.25, True)])
@pytest.mark.parametrize("period, peak, sharpness, skew, scale", [
    (24.0, 7.2685, 1.0, 0.3, 0.3),     # an MnPo-like top, 0.3 high
    (24.0, 12.657, 3.0, 0.5, 0.3),     # sharp and lopsided
    (23.8, 3.1, 2.0, 0.7, 7.0),        # strongly lopsided, a Po-like size
    (25.3, 20.2, 0.5, 0.2, 1.0),       # broad
])
def test_peaks_of_lopsided_rhythms_are_found_to_1e_4_h(step, even, period, peak, sharpness, skew,
                                                       scale):
    t = rows_every(6 * period, step, even)
    t, x = as_written(t, warped(t, period, peak, sharpness, skew), scale)
    times, values = A.find_peaks(t, x)
    k = np.round((times - peak) / period)
    assert len(times) >= 5
    assert np.max(np.abs(times - (peak + k * period))) < 1e-4
    assert np.max(np.abs(values - scale)) < 1e-5 * scale


def rise_then_decay(t, switch, rise, fall):
    """Climbing towards 1 until the light switches at `switch`, then decaying: the top is the
    corner at the switch."""
    up = 1 - 0.8 * np.exp(-t / rise)
    top = 1 - 0.8 * np.exp(-switch / rise)
    return np.where(t <= switch, up, top * np.exp(-(t - switch) / fall))


@pytest.mark.parametrize("on_a_row", [True, False])
@pytest.mark.parametrize("rise, fall", [(3.0, 2.0), (1.0, 8.0)])
def test_a_peak_pinned_at_a_light_switch_is_found_at_the_switch(on_a_row, rise, fall):
    t = uneven_times(40.0, seed=5, mean_step=0.05)
    switch = float(t[400]) if on_a_row else 0.5 * float(t[400] + t[401])
    t, x = as_written(t, rise_then_decay(t, switch, rise, fall), 1.0)
    times, _ = A.find_peaks(t, x, breaks=[switch, 30.0])
    assert list(times) == [switch]


def test_a_switch_near_a_smooth_top_does_not_move_it():
    """A top 0.5 h after lights-off, whose rate bends at the switch (its second derivative
    jumps there by more than its size at the top): fits that stop at the switch keep the top
    where it is."""
    period, peak, switch = 24.0, 12.657, 12.157
    t = uneven_times(5 * period, seed=9, mean_step=0.012)
    x = warped(t, period, peak, 1.0, 0.3)
    # Lowered in the half cycle before each switch by c s^2 (s + 12)^2, s the hours to the
    # switch: smooth at both ends of that half cycle but for a jump of 288 c in x''.
    s = (t - switch) % period - period
    x = x - np.where(s > -period / 2, 0.1 / 288 * s ** 2 * (s + period / 2) ** 2, 0.0)
    t, x = as_written(t, x, 7.0)
    switches = [switch + k * period for k in range(-1, 5)]
    switches += [w - period / 2 for w in switches]
    times, _ = A.find_peaks(t, x, breaks=switches)
    k = np.round((times - peak) / period)
    assert np.max(np.abs(times - (peak + k * period))) < 1e-4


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


@pytest.mark.parametrize("phases, drift, to_go", [
    ([1.0, 5.0, 6.0, 6.5, 6.75], 0.25, 0.25),   # halving: 0.125 + 0.0625 + ... to go
    ([6.0, 6.1], 0.1, 0.9),                      # one change: the slowest settling believed
    ([1.0, 2.0, 3.0], 1.0, 9.0),                 # not settling at all: the same
    ([7.0, 7.0, 7.0], 0.0, 0.0),
])
def test_phase_drift_and_what_is_left_to_go(phases, drift, to_go):
    assert A.phase_drift(phases) == pytest.approx(drift)
    assert A.phase_to_go(phases) == pytest.approx(to_go)


def test_too_few_phases_tell_no_drift():
    assert math.isnan(A.phase_drift([6.0])) and math.isnan(A.phase_to_go([6.0]))


def settling_phase(t, final, start, ratio, period):
    """A phase that moves from `start` to `final` hours geometrically, by `ratio` a cycle."""
    return final - (final - start) * ratio ** (t / period)


@pytest.mark.parametrize("cycles, converging", [(40, True), (80, False)])
def test_an_entrainment_needs_a_settled_phase(cycles, converging):
    """x = w(t - s(t)) peaks where t - s(t) = 24 k (as 1 - s' > 0): at the phase s(t_k) after
    the k-th lights-on, s from 4.5 h to 6 h by a factor 0.88 a cycle. Within 0.25 h of 6 h
    from k = 14 on, it has 0.009 h to go after k = 39 but 4e-5 h after k = 79 (the bound is
    0.005 h: reached near k = 44)."""
    period, ratio = 24.0, 0.88
    t = uneven_times(cycles * period, seed=cycles, mean_step=0.02)
    phase = settling_phase(t, 6.0, 4.5, ratio, period)
    t, x = as_written(t, warped(t - phase, period, 0.0, 1.0, 0.3), 0.3)
    rows = ld_rows(period, 12.0, cycles * period + period)
    a = A.analyse_series(t, x, "X", A.final_regime(rows, float(t[-1])))
    # The last peaks' times t_k = 24 k + s(t_k) by fixed-point iteration (s' is tiny).
    k = np.arange(cycles - 2, cycles)
    tk = period * k + 6.0
    for _ in range(20):
        tk = period * k + settling_phase(tk, 6.0, 4.5, ratio, period)
    phases = tk - period * k
    assert a.phase_drift == pytest.approx(phases[1] - phases[0], rel=0.02, abs=5e-5)
    # What is left to go rests on the ratio of two small changes: near r = 1 an error of 1 %
    # in r is one of 1 / (1 - r) %, 8 % at r = 0.88, in r / (1 - r).
    assert a.phase_to_go == pytest.approx(6.0 - phases[1], rel=0.3, abs=5e-4)
    assert a.converging is converging
    assert a.entrained is (not converging)
    assert math.isnan(a.days_to_entrain) is converging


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
    assert abs(off_phase) < 1e-4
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
