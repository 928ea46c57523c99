"""Period, phase, amplitude and entrainment of sampled rhythms.

Every function takes the sample times t (hours, increasing; the spacing may vary) and the
values x of one species. Result-level helpers (analyse, SpeciesAnalysis) put them together
with the light schedule of a run."""

import math
from dataclasses import asdict, dataclass, field

import numpy as np

from .errors import KelvorError
from .regime import (MIN_STEADY_ROWS, SETTLE_HOURS, Regime, final_regime,  # noqa: F401
                     settled_from, too_few_rows)

HOURS_PER_DAY = 24.0
ACF_CYCLES = 6  # cycles of a run's steady part that its autocorrelation period rests on


# -- peaks --------------------------------------------------------------------------------

def _check_series(t, x):
    t = np.asarray(t, dtype=float)
    x = np.asarray(x, dtype=float)
    if t.ndim != 1 or t.shape != x.shape:
        raise KelvorError("times and values must be two series of one length")
    if len(t) > 1 and np.any(np.diff(t) < 0):
        raise KelvorError("times must not decrease")
    return t, x


def _prominences(x, candidates):
    """For each local maximum, its height above the higher of the two lowest points that
    separate it from a higher point on either side (or from the series' ends), and the depth
    to fit its top over: the same height, except that a side still falling where the series
    ends (cut short by the end of the run) tells only how far it has fallen so far, so the
    depth is then taken from the other side's trough."""
    heights = np.empty(len(candidates))
    depths = np.empty(len(candidates))
    for k, i in enumerate(candidates):
        left_min, left_cut = _side_minimum(x[:i][::-1], x[i])
        right_min, right_cut = _side_minimum(x[i + 1:], x[i])
        heights[k] = x[i] - max(left_min, right_min)
        if left_cut != right_cut:
            depths[k] = x[i] - (right_min if left_cut else left_min)
        else:
            depths[k] = heights[k]
    return heights, depths


def _side_minimum(side, top):
    """The lowest point of `side` (the samples going away from a maximum of value `top`)
    before the first higher one, and whether that side is cut short: no higher point and its
    lowest point is where the series ends."""
    higher = np.nonzero(side > top)[0]
    if len(higher):
        return float(side[: higher[0]].min()), False
    if not len(side):
        return float(top), True
    lowest = int(np.argmin(side))
    return float(side[lowest]), lowest == len(side) - 1


def find_peaks(t, x, prominence=0.25, breaks=()):
    """The times and values of the peaks of x, each refined by a local polynomial (see
    _refine_peak). A peak must stand out by `prominence` times the range of x; peaks at the
    series' ends, which cannot be told from a rise or fall that goes on, are not counted.
    `breaks` are the times where x may have a corner (the light switches): no fit reaches
    across one, so a peak pinned at a switch is found at the switch."""
    t, x = _check_series(t, x)
    if len(x) < 3:
        return np.zeros(0), np.zeros(0)
    span = float(np.max(x) - np.min(x))
    if not span > 0:
        return np.zeros(0), np.zeros(0)
    rise = np.diff(x)
    # A maximum or the first sample of a flat top: rises into it, does not rise out of it.
    candidates = np.nonzero((rise[:-1] > 0) & (rise[1:] <= 0))[0] + 1
    heights, depths = _prominences(x, candidates)
    tall = heights >= prominence * span
    cuts = np.unique(np.asarray(breaks, dtype=float))
    times, values = [], []
    for i, height in zip(candidates[tall], depths[tall]):
        j = i
        while j + 1 < len(x) and x[j + 1] == x[i]:
            j += 1
        if j + 1 >= len(x):
            continue  # a flat top running into the end of the series
        tp, vp = _refine_peak(t, x, i, j, height, cuts)
        times.append(tp)
        values.append(vp)
    return np.array(times), np.array(values)


PEAK_DEGREE = 5         # of the local polynomial of a peak's top
PEAK_DEPTH = 0.02       # its samples: those within this share of the peak's depth below the top
PEAK_MIN_SAMPLES = PEAK_DEGREE + 3


def _refine_peak(t, x, first, last, height, cuts):
    """The maximum of the peak whose top samples are x[first..last].

    It lies between the samples either side of the top. Each stretch of that bracket between
    breaks gets its own least-squares polynomial of degree PEAK_DEGREE over the samples of its
    smooth piece near the top (within PEAK_DEPTH of the depth `height`, at least
    PEAK_MIN_SAMPLES of them). A fit of that degree is exact for any quintic, so an
    asymmetric top is not pulled towards its gentler side as a parabola's is, and it averages
    over enough samples that their six printed decimals do not move the vertex. The highest
    point of the fits over their stretches, ends included, is the peak; where both sides
    climb to a break, that is the break itself."""
    lo, hi = max(first - 1, 0), min(last + 1, len(x) - 1)
    inner = cuts[(cuts > t[lo]) & (cuts < t[hi])]
    ends = np.concatenate([[t[lo]], inner, [t[hi]]])
    best_t, best_x = 0.5 * (t[first] + t[last]), float(x[first])
    found = False
    for a, b in zip(ends[:-1], ends[1:]):
        fit = _top_fit(t, x, first, last, height, cuts, 0.5 * (a + b))
        if fit is None:
            continue
        tp, vp = _highest_point(fit, a, b)
        if not found or vp > best_x:
            best_t, best_x, found = tp, vp, True
    return best_t, best_x


def _top_fit(t, x, first, last, height, cuts, inside):
    """The polynomial fitted to the samples near the top that share with the time `inside`
    its smooth piece (between the breaks around it, which belong to both sides)."""
    left = cuts[cuts < inside]
    right = cuts[cuts > inside]
    piece_lo = int(np.searchsorted(t, left[-1], side="left")) if len(left) else 0
    piece_hi = int(np.searchsorted(t, right[0], side="right")) - 1 if len(right) else len(t) - 1
    if piece_hi - piece_lo < 1:
        return None
    top = x[first]
    floor = top - PEAK_DEPTH * height
    lo = min(max(first, piece_lo), piece_hi)
    hi = max(min(last, piece_hi), piece_lo)
    while lo > piece_lo and x[lo - 1] >= floor:
        lo -= 1
    while hi < piece_hi and x[hi + 1] >= floor:
        hi += 1
    while hi - lo + 1 < PEAK_MIN_SAMPLES and (lo > piece_lo or hi < piece_hi):
        if lo > piece_lo:
            lo -= 1
        if hi - lo + 1 < PEAK_MIN_SAMPLES and hi < piece_hi:
            hi += 1
    tt, xx = t[lo: hi + 1], x[lo: hi + 1]
    if not tt[-1] > tt[0]:
        return None
    return _Fit(tt, xx, min(PEAK_DEGREE, len(tt) - 1))


class _Fit:
    """A least-squares polynomial in the time scaled to [-1, 1] over its samples (for its
    conditioning). Plain np.polyfit: numpy.polynomial's classes turn any exception raised
    inside them, a worker's stop signal too, into a ValueError."""

    def __init__(self, t, x, degree):
        self.centre, self.scale = 0.5 * (t[0] + t[-1]), 0.5 * (t[-1] - t[0])
        self.coefficients = np.polyfit((t - self.centre) / self.scale, x, degree)

    def __call__(self, t):
        return np.polyval(self.coefficients, (np.asarray(t) - self.centre) / self.scale)

    def critical_points(self):
        if len(self.coefficients) < 3:
            return np.zeros(0)
        u = np.roots(np.polyder(self.coefficients))
        return self.centre + self.scale * u[np.abs(u.imag) < 1e-9].real


def _highest_point(fit, a, b):
    """The time and value of the highest point of `fit` on [a, b]."""
    crit = fit.critical_points()
    points = np.concatenate([[a, b], crit[(crit > a) & (crit < b)]])
    values = fit(points)
    k = int(np.argmax(values))
    return float(points[k]), float(values[k])


def find_troughs(t, x, prominence=0.25, breaks=()):
    tt, vv = find_peaks(t, -np.asarray(x, dtype=float), prominence, breaks)
    return tt, -vv


# -- period -------------------------------------------------------------------------------

@dataclass
class PeriodEstimate:
    """A period in hours with its confidence: for the peak method `spread` is the standard
    deviation of the cycle lengths and `cycles` their number; for the autocorrelation
    method `strength` is the correlation of the series with itself one period later
    (1 for a strictly periodic series, near 0 for no rhythm)."""
    period: float
    method: str
    cycles: int = 0
    spread: float = math.nan
    strength: float = math.nan

    @property
    def stderr(self):
        return self.spread / math.sqrt(self.cycles) if self.cycles > 1 else math.nan


def period_by_peaks(t, x, prominence=0.25, cycles=None, breaks=()):
    """The mean time between successive peaks (the last `cycles` of them when given)."""
    times, _ = find_peaks(t, x, prominence, breaks)
    intervals = np.diff(times)
    if cycles:
        intervals = intervals[-int(cycles):]
    if len(intervals) == 0:
        return PeriodEstimate(math.nan, "peaks", 0)
    spread = float(np.std(intervals, ddof=1)) if len(intervals) > 1 else math.nan
    return PeriodEstimate(float(np.mean(intervals)), "peaks", len(intervals), spread)


def _resample(t, x, points_per_hour):
    step = 1.0 / points_per_hour
    grid = np.arange(t[0], t[-1] + step * 1e-9, step)
    return grid, np.interp(grid, t, x), step


def _lag_correlation(y, k):
    """Pearson correlation of the series with itself k samples later."""
    a, b = y[: len(y) - k], y[k:]
    a = a - a.mean()
    b = b - b.mean()
    den = math.sqrt(float(np.dot(a, a)) * float(np.dot(b, b)))
    return float(np.dot(a, b)) / den if den > 0 else math.nan


def period_by_autocorrelation(t, x, points_per_hour=20, min_period=1.0):
    """The lag of the first maximum of the autocorrelation after its first fall below
    zero, refined by a parabola through the correlations at the lags next to it. The
    series must cover at least about two periods."""
    t, x = _check_series(t, x)
    if len(t) < 4 or not t[-1] > t[0]:
        return PeriodEstimate(math.nan, "autocorrelation")
    grid, y, step = _resample(t, x, points_per_hour)
    y = y - np.polyval(np.polyfit(grid - grid[0], y, 1), grid - grid[0])  # remove a drift
    n = len(y)
    if not np.any(y != 0):
        return PeriodEstimate(math.nan, "autocorrelation", strength=0.0)
    spectrum = np.fft.rfft(y, 2 * n)
    acf = np.fft.irfft(spectrum * np.conj(spectrum))[:n]
    acf = acf / (n - np.arange(n))  # unbiased: each lag's mean product
    acf = acf / acf[0]
    usable = n // 2  # lags beyond half the series rest on too few pairs
    below = np.nonzero(acf[:usable] < 0)[0]
    if not len(below):
        return PeriodEstimate(math.nan, "autocorrelation", strength=0.0)
    start = max(int(below[0]), int(min_period / step))
    if start + 1 >= usable:
        return PeriodEstimate(math.nan, "autocorrelation", strength=0.0)
    # The first positive lobe after the first negative one: its highest lag.
    up = np.nonzero(acf[start:usable] > 0)[0]
    if not len(up):
        return PeriodEstimate(math.nan, "autocorrelation", strength=0.0)
    lobe_start = start + int(up[0])
    down = np.nonzero(acf[lobe_start:usable] < 0)[0]
    lobe_end = lobe_start + int(down[0]) if len(down) else usable
    k = lobe_start + int(np.argmax(acf[lobe_start:lobe_end]))
    if k <= 1 or k + 1 >= usable:
        return PeriodEstimate(math.nan, "autocorrelation", strength=0.0)
    # Refine on the exact correlations at the three lags around the maximum.
    while k + 2 < usable and _lag_correlation(y, k + 1) > _lag_correlation(y, k):
        k += 1
    while k - 1 > lobe_start and _lag_correlation(y, k - 1) > _lag_correlation(y, k):
        k -= 1
    r0, r1, r2 = (_lag_correlation(y, j) for j in (k - 1, k, k + 1))
    denom = r0 - 2 * r1 + r2
    shift = 0.5 * (r0 - r2) / denom if denom < 0 else 0.0
    shift = min(max(shift, -0.5), 0.5)
    strength = r1 - 0.25 * (r0 - r2) * shift
    return PeriodEstimate((k + shift) * step, "autocorrelation", strength=min(strength, 1.0))


# -- amplitude and mean -------------------------------------------------------------------

def amplitude_and_mean(t, x, prominence=0.25, breaks=()):
    """Half the mean peak-to-trough distance and the time average over the whole cycles
    between the first and the last peak (the whole series when it has fewer than two)."""
    t, x = _check_series(t, x)
    peaks, values = find_peaks(t, x, prominence, breaks)
    if len(peaks) >= 2:
        keep = (t > peaks[0]) & (t < peaks[-1])
        ends = np.interp([peaks[0], peaks[-1]], t, x)
        tt = np.concatenate([[peaks[0]], t[keep], [peaks[-1]]])
        xx = np.concatenate([[ends[0]], x[keep], [ends[1]]])
        troughs = [float(np.min(x[(t >= a) & (t <= b)])) for a, b in zip(peaks[:-1], peaks[1:])]
        amplitude = float(np.mean(0.5 * (values[1:] - np.array(troughs))))
    else:
        tt, xx = t, x
        amplitude = 0.5 * float(np.max(x) - np.min(x)) if len(x) else math.nan
    mean = float(np.trapz(xx, tt) / (tt[-1] - tt[0])) if len(tt) > 1 and tt[-1] > tt[0] else \
        float(np.mean(xx)) if len(xx) else math.nan
    return amplitude, mean


# -- phase ---------------------------------------------------------------------------------

def phases_after(peak_times, references):
    """For each peak, the hours since the latest reference time (lights-on) at or before
    it; NaN for a peak before the first reference."""
    refs = np.asarray(sorted(references), dtype=float)
    out = np.full(len(peak_times), math.nan)
    for i, tp in enumerate(peak_times):
        k = np.searchsorted(refs, tp, side="right") - 1
        if k >= 0:
            out[i] = tp - refs[k]
    return out


def circadian_time(times, period, ct0=0.0):
    """Circadian time (0 to 24) of `times` on a free-running rhythm of `period` hours whose
    CT 0 falls at `ct0` (and every period from it)."""
    return np.mod(np.asarray(times, dtype=float) - ct0, period) * HOURS_PER_DAY / period


def entrainment(peak_times, lights_on, light_period, tolerance=0.25):
    """How the daily peaks settle under a light cycle.

    The phase of each peak after the lights-on before it is followed from cycle to cycle
    (a peak that moves across lights-on keeps a continuous phase). The rhythm counts as
    entrained from the first peak after which every phase stays within `tolerance` hours
    of the final phase (the mean of the last three). Returns (phases, settled_index):
    the continuous phases and the index of that first settled peak (None if the last three
    phases themselves differ by more than `tolerance`)."""
    raw = phases_after(peak_times, lights_on)
    keep = ~np.isnan(raw)
    raw = raw[keep]
    if len(raw) < 3:
        return raw, None
    phases = np.unwrap(raw, period=light_period)
    final = float(np.mean(phases[-3:]))
    if np.ptp(phases[-3:]) > tolerance:
        return phases, None
    off = np.nonzero(np.abs(phases - final) > tolerance)[0]
    settled = int(off[-1]) + 1 if len(off) else 0
    return phases, settled


SLOWEST_SETTLING = 0.9  # the largest ratio of successive phase changes that is believed


def phase_drift(phases):
    """How far the phase moved in the last cycle, hours (NaN for fewer than two phases)."""
    phases = np.asarray(phases, dtype=float)
    return float(abs(phases[-1] - phases[-2])) if len(phases) >= 2 else math.nan


def phase_to_go(phases):
    """How far the phase will still move, hours: a phase settling to a fixed point changes by
    a factor r from one cycle to the next (r from its last two changes, at most
    SLOWEST_SETTLING, and that where there are too few to tell), so after a last change d it
    has d r / (1 - r) to go. NaN for fewer than two phases."""
    phases = np.asarray(phases, dtype=float)
    if len(phases) < 2:
        return math.nan
    changes = np.abs(np.diff(phases[-3:]))
    d = float(changes[-1])
    r = SLOWEST_SETTLING
    if len(changes) == 2 and changes[0] > 0:
        r = min(d / float(changes[0]), SLOWEST_SETTLING)
    return d * r / (1 - r)


# -- one species of a run ------------------------------------------------------------------

@dataclass
class SpeciesAnalysis:
    """The rhythm of one species over the final light regime of a run."""
    species: str
    regime: str
    start: float
    end: float
    period_peaks: float
    period_spread: float
    cycles: int
    period_acf: float
    acf_strength: float
    phase: float               # h after lights-on under a light cycle, CT in constant conditions
    phase_reference: str       # "lights-on" or "CT"
    amplitude: float
    mean: float
    light_period: float = math.nan
    entrained: bool = None     # under a light cycle
    days_to_entrain: float = math.nan
    free_running: bool = None  # in constant conditions
    phase_drift: float = math.nan  # h the phase moved in the last cycle, under a light cycle
    phase_to_go: float = math.nan  # h it will still move, from the rate it settles at
    converging: bool = None    # near its final phase but still moving: no verdict yet
    daily_phases: list = field(default_factory=list)

    def as_dict(self):
        d = asdict(self)
        return {k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in d.items()}


def analyse_series(t, x, species, regime, settle=SETTLE_HOURS, tolerance=0.25,
                   period_tolerance=0.01, prominence=0.25, period_cycles=3,
                   settle_tolerance=0.005, breaks=()):
    """The analysis of one species' series under `regime` (see final_regime).

    Under a light cycle the rhythm is entrained when its daily phase has come within
    `tolerance` hours of its final phase, will move less than `settle_tolerance` hours more
    (see phase_to_go: it has settled, the table's last digit will not change), and its period
    is the cycle's; a phase within the tolerance that has further to go is `converging` (not
    entrained: run longer). `breaks`
    are the light switches, where the peaks' fits stop (see find_peaks).

    Period, phase and amplitude are measured on the steady part of the regime: under a
    light cycle from the day on which the rhythm kept its final phase (the last half of
    the regime when it never did), in constant conditions from `settle` hours after they
    began (or after the start of the series). The period by peaks is the mean of the
    last `period_cycles` cycles (all of them when None), the one by autocorrelation that of
    the last ACF_CYCLES cycles."""
    t, x = _check_series(t, x)
    in_regime = t >= regime.start
    out = SpeciesAnalysis(species, regime.kind, math.nan, float(t[-1]), math.nan, math.nan, 0,
                          math.nan, math.nan, math.nan, "", math.nan, math.nan)
    if regime.cyclic:
        steady_from = _entrainment_of(out, t[in_regime], x[in_regime], regime, tolerance,
                                      prominence, breaks)
    else:
        steady_from = settled_from(regime, float(t[0]), settle)
    steady = t >= steady_from
    ts, xs = t[steady], x[steady]
    if len(ts) < MIN_STEADY_ROWS:
        raise too_few_rows(species, steady_from)
    by_peaks = period_by_peaks(ts, xs, prominence, period_cycles, breaks)
    # The autocorrelation over the last few cycles too, where the rhythm is steadiest.
    recent = ts >= ts[-1] - ACF_CYCLES * by_peaks.period if math.isfinite(by_peaks.period) else ts >= ts[0]
    by_acf = period_by_autocorrelation(ts[recent], xs[recent])
    out.start = float(ts[0])
    out.period_peaks, out.period_spread, out.cycles = by_peaks.period, by_peaks.spread, by_peaks.cycles
    out.period_acf, out.acf_strength = by_acf.period, by_acf.strength
    out.amplitude, out.mean = amplitude_and_mean(ts, xs, prominence, breaks)
    if regime.cyclic:
        locked = by_peaks.cycles >= 2 and abs(by_peaks.period - regime.period) <= period_tolerance
        near = bool(out.entrained and locked)
        settled = not out.phase_to_go > settle_tolerance
        out.entrained = near and settled
        out.converging = near and not settled
        if not out.entrained:
            out.days_to_entrain = math.nan
    else:
        _free_run_of(out, ts, xs, find_peaks(ts, xs, prominence, breaks)[0], regime, prominence,
                     breaks)
    return out


def _entrainment_of(out, t, x, regime, tolerance, prominence, breaks):
    """Fills the phase and entrainment of `out` (entrained: near its final phase, not yet
    whether it has settled); returns where the steady part begins."""
    out.phase_reference = "lights-on"
    out.light_period = regime.period
    peaks, _ = find_peaks(t, x, prominence, breaks)
    peaks = peaks[~np.isnan(phases_after(peaks, regime.lights_on))]
    phases, settled = entrainment(peaks, regime.lights_on, regime.period, tolerance)
    out.daily_phases = [float(p) for p in phases]
    out.phase_drift = phase_drift(phases)
    out.phase_to_go = phase_to_go(phases)
    if len(phases):
        out.phase = float(np.mean(phases[-3:]) % regime.period)
    out.entrained = settled is not None
    if settled is None:
        return t[0] + 0.5 * (t[-1] - t[0])
    on = [L for L in regime.lights_on if L <= peaks[settled]]
    out.days_to_entrain = (on[-1] - regime.start) / HOURS_PER_DAY
    return on[-1]


def _free_run_of(out, t, x, peaks, regime, prominence, breaks):
    out.phase_reference = "CT"
    tau = out.period_peaks
    if len(peaks) and math.isfinite(tau):
        ct0 = regime.last_lights_on if math.isfinite(regime.last_lights_on) else 0.0
        ct = circadian_time(peaks, tau, ct0)
        out.phase = float(np.unwrap(ct, period=HOURS_PER_DAY)[-3:].mean() % HOURS_PER_DAY)
        out.daily_phases = [float(c) for c in ct]
    # Free running: a rhythm that keeps its amplitude over the window, cycle after cycle.
    if out.cycles >= 2:
        half = t[0] + 0.5 * (t[-1] - t[0])
        first, _ = amplitude_and_mean(t[t <= half], x[t <= half], prominence, breaks)
        last, _ = amplitude_and_mean(t[t >= half], x[t >= half], prominence, breaks)
        out.free_running = bool(out.acf_strength >= 0.8 and last >= 0.8 * first)
    else:
        out.free_running = False


def analyse(result, species=None, start=None, end=None, **options):
    """The analysis of each species (state names; by default those of MnPo, Po, MnPt, Pt,
    MnRo and MnRt that were recorded) over the final light regime of `result`, or over
    the window from `start` to `end` hours. Options go to analyse_series."""
    part = result.window(start, end)
    if len(part.times) < 4:
        raise KelvorError("too few rows in the window to analyse")
    regime = final_regime(part.light_rows() if part.light is not None or part.schedule else [],
                          float(part.times[-1]))
    if start is not None and regime.start < start:
        regime.start = float(start)
        if regime.cyclic:
            regime.lights_on = [L for L in regime.lights_on if L >= start]
    species = species or default_species(result)
    options.setdefault("breaks", light_switches(part))
    return [analyse_series(part.times, part[s], s, regime, **options) for s in species]


def light_switches(result):
    """The times at which the light of `result` changes: where its rates jump."""
    rows = result.light_rows() if result.light is not None or result.schedule else []
    return [float(t) for (t, v), (_, before) in zip(rows[1:], rows[:-1]) if v != before]


def first_not_finite(result, species):
    """(column, row) of the first value that is not a finite number among the times and the
    columns of `species`, rows counted from 1 as the lines of the files; None when all are."""
    columns = [("time", result.times)] + [(s, result[s]) for s in species]
    bad = [(int(np.argmax(~np.isfinite(x))), name) for name, x in columns
           if not np.all(np.isfinite(x))]
    if not bad:
        return None
    row, name = min(bad)
    return name, row + 1


def finite_part(result, species, keep_finite=False):
    """`result` and None when its times and the columns of `species` are all finite numbers.
    Otherwise a KelvorError naming the first value that is not, or with `keep_finite` the rows
    before that one with a note that says so."""
    where = first_not_finite(result, species)
    if where is None:
        return result, None
    name, row = where
    value = result.times[row - 1] if name == "time" else result[name][row - 1]
    place = "Time.txt" if name == "time" else f"Data.txt column {name}"
    what = f"{place}, row {row}, holds {value}"
    if not keep_finite:
        raise KelvorError(f"{result.workdir}: {what}: not a number to analyse "
                          "(--finite-part analyses the rows before it)")
    keep = np.arange(len(result.times)) < row - 1
    part = result.rows(keep)
    return part, (f"{what}: analysed the finite part, the {row - 1} rows before it "
                  f"(of {len(result.times)})")


def default_species(result):
    preferred = [s for s in ("MnPo", "Po", "MnPt", "Pt", "MnRo", "MnRt") if s in result.labels]
    return preferred or result.labels[:4]


TABLE_COLUMNS = [
    ("species", "{}", "species"),
    ("regime", "{}", "light"),
    ("period_peaks", "{:.3f}", "period h (peaks)"),
    ("period_spread", "{:.1e}", "+-"),
    ("period_acf", "{:.3f}", "period h (acf)"),
    ("acf_strength", "{:.3f}", "acf r"),
    ("phase", "{:.2f}", "phase"),
    ("phase_reference", "{}", "of"),
    ("amplitude", "{:.4g}", "amplitude (half range)"),
    ("mean", "{:.4g}", "mean"),
    ("entrained", "{}", "entrained"),
    ("converging", "{}", "converging"),
    ("days_to_entrain", "{:g}", "days"),
    ("free_running", "{}", "free-running"),
]


def format_table(analyses):
    """A plain-text table of analyses, one line per species."""
    rows = [[title for _, _, title in TABLE_COLUMNS]]
    for a in analyses:
        d = a.as_dict()
        rows.append(["-" if d[key] is None else fmt.format(d[key]) for key, fmt, _ in TABLE_COLUMNS])
    widths = [max(len(r[i]) for r in rows) for i in range(len(TABLE_COLUMNS))]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)
