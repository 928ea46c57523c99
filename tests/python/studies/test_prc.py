"""Phase response curves: the measurement checked on a radial isochron oscillator, whose curve
is known in closed form, and on the shipped case, whose curve must show an advance and a delay
region."""
import math
from dataclasses import dataclass

import numpy as np
import pytest
from matplotlib import image

from kelvor.analysis import find_peaks
from kelvor.studies.prc import (PRC, PRCPoint, Pulse, ct_grid, kelvor_prc, measure_prc,
                                phase_shift)


# -- an oscillator whose phase response is known ------------------------------------------------

@dataclass
class RadialIsochron:
    """x' = l x (1 - r) - w y + L(t), y' = l y (1 - r) + w x, r = |(x, y)|.

    Off the pulse the angle advances at the constant rate w whatever the radius, so the
    isochrons are the rays from the origin and the phase is the angle. A short pulse of light
    value s for d hours pushes the state by about A = s d along x; from the angle theta at the
    pulse the new angle is atan2(sin theta, cos theta + A): ``analytic_shift``. The marker is x,
    which peaks where the angle is 0 (mod 2 pi)."""
    period: float = 24.0
    relaxation: float = 1.0
    dt: float = 0.01

    @property
    def omega(self) -> float:
        return 2 * math.pi / self.period

    def trajectory(self, pulse: Pulse | None, hours: float, theta0: float = 0.0):
        """Classical Runge-Kutta (in plain floats: thousands of small steps) with steps that
        land on the pulse's edges."""
        lam, w = self.relaxation, self.omega

        def f(x, y, light):
            r = math.hypot(x, y)
            return lam * x * (1 - r) - w * y + light, lam * y * (1 - r) + w * x

        edges = [0.0, hours] if pulse is None else \
            sorted({0.0, pulse.start, pulse.start + pulse.length, hours})
        x, y = math.cos(theta0), math.sin(theta0)
        ts, xs = [0.0], [x]
        for a, b in zip(edges[:-1], edges[1:]):
            on = pulse is not None and pulse.start <= a < pulse.start + pulse.length
            light = pulse.strength if on else 0.0
            n = max(1, int(math.ceil((b - a) / self.dt)))
            h = (b - a) / n
            for k in range(n):
                ax, ay = f(x, y, light)
                bx, by = f(x + h / 2 * ax, y + h / 2 * ay, light)
                cx, cy = f(x + h / 2 * bx, y + h / 2 * by, light)
                dx, dy = f(x + h * cx, y + h * cy, light)
                x += h / 6 * (ax + 2 * bx + 2 * cx + dx)
                y += h / 6 * (ay + 2 * by + 2 * cy + dy)
                ts.append(a + (k + 1) * h)
                xs.append(x)
        return np.array(ts), np.array(xs)

    def events_of(self, pulses: list, hours: float) -> list:
        out = []
        for p in pulses:
            t, x = self.trajectory(p, hours)
            out.append(list(find_peaks(t, x)[0]))
        return out

    def analytic_shift(self, ct: float, pulse_length: float, strength: float) -> float:
        """The phase shift in circadian hours of a pulse at ``ct`` (CT 0 at the peak of x), taken
        as a kick at the pulse's middle."""
        theta = 2 * math.pi * ct / 24.0 + self.omega * pulse_length / 2
        kick = strength * pulse_length
        new = math.atan2(math.sin(theta), math.cos(theta) + kick)
        d = (new - theta + math.pi) % (2 * math.pi) - math.pi
        return d / (2 * math.pi) * 24.0


@pytest.mark.parametrize("period,true_shift", [(24.0, 1.5), (24.0, -3.0), (20.0, 9.5),
                                               (20.0, -9.9)])
def test_phase_shift_of_events_moved_by_a_known_amount(period, true_shift):
    reference = np.arange(0.0, 20 * period, period) + 3.0
    moved = reference - true_shift     # earlier events: an advance
    assert phase_shift(reference, moved, period, after=5 * period) == pytest.approx(true_shift)


def test_phase_shift_wraps_to_half_a_period():
    reference = np.arange(0.0, 240.0, 24.0)
    # 20 h later is the same as 4 h earlier.
    assert phase_shift(reference, reference + 20.0, 24.0, after=48.0) == pytest.approx(4.0)
    # Events on either side of half a period average to half a period, not to 0.
    moved = reference[-3:] + np.array([11.9, -11.9, 11.95])
    assert abs(phase_shift(reference, moved, 24.0, after=0.0)) == pytest.approx(11.95, abs=0.05)


@pytest.mark.parametrize("length,strength,period", [
    (0.1, 4.0, 24.0),    # kick of 0.4 of the orbit's radius
    (0.05, 16.0, 24.0),  # 0.8: close to the break between weak and strong resetting
    (0.1, 3.0, 20.0),    # another period: circadian hours scale by 24 / period
])
def test_radial_isochron_curve_agrees_with_the_closed_form(length, strength, period):
    osc = RadialIsochron(period=period, relaxation=1.0, dt=0.02)
    cts = ct_grid(3)
    prc = measure_prc(osc.events_of, cts, length, strength, period_guess=period)
    assert prc.period == pytest.approx(period, rel=1e-6)
    measured = prc.shifts
    expected = np.array([osc.analytic_shift(ct, length, strength) for ct in cts])
    assert np.max(np.abs(measured - expected)) < 0.03
    # A kick along x delays the phase in the first half of the cycle, advances it in the second.
    for p, e in zip(prc.points, expected):
        assert prc.region_of(p.shift_ct) == prc.region_of(e)


@pytest.mark.parametrize("shifts, regions", [
    # Small shifts alone, between an advance and a delay: zero crossings, by their sign.
    ([-1.0, -2.0, 0.1, 2.0, 1.0, -0.1, -1.0, -0.5],
     [("delay", 15.0, 3.0), ("advance", 6.0, 12.0)]),
    # Small shifts in a row: a dead zone, wherever it crosses zero.
    ([0.1, -0.2, 0.05, -1.0, -2.0, 0.0, 2.0, 1.0],
     [("dead zone", 0.0, 6.0), ("delay", 9.0, 12.0), ("advance", 15.0, 21.0)]),
    # A dead zone across the end of the cycle; a lone crossing at exactly 0 counts as advance.
    ([0.1, 1.0, 2.0, 0.0, -2.0, -1.0, 0.2, -0.1],
     [("dead zone", 18.0, 0.0), ("advance", 3.0, 9.0), ("delay", 12.0, 15.0)]),
])
def test_a_dead_zone_is_a_run_of_small_shifts(shifts, regions):
    points = [PRCPoint(3.0 * i, 0.0, s, s) for i, s in enumerate(shifts)]
    prc = PRC(points, 24.0, 1.0, 1.0)
    assert prc.regions() == regions


def test_the_axis_says_onset_or_midpoint_and_the_table_gives_both(tmp_path):
    """Pulses of 4 h on a 20 h rhythm: their midpoints come 2 h = 2.4 circadian hours later."""
    shifts = [1.0, 2.0, -1.0, -2.0]
    prc = PRC([PRCPoint(6.0 * i, 0.0, s, s) for i, s in enumerate(shifts)], 20.0, 4.0, 0.1)
    assert prc.midpoint_cts() == pytest.approx([2.4, 8.4, 14.4, 20.4])
    onset = prc.figure().axes[0]
    assert "onset" in onset.get_xlabel()
    middle = prc.figure(at="midpoint").axes[0]
    assert "midpoint" in middle.get_xlabel()
    x, y = middle.lines[1].get_data()     # the curve (after the zero line)
    assert list(x) == pytest.approx([2.4, 8.4, 14.4, 20.4]) and list(y) == shifts
    with pytest.raises(ValueError):
        prc.figure(at="end")
    path = tmp_path / "prc.csv"
    prc.write_table(path)
    rows = path.read_text().splitlines()
    assert rows[0].startswith("ct,") and rows[0].endswith(",region,ct_midpoint")
    assert rows[2].startswith("6,") and rows[2].endswith(",8.4")


def colour_share(png, rgb, tol=0.06):
    img = image.imread(str(png))[..., :3]
    return float(np.mean(np.all(np.abs(img - np.array(rgb)) < tol, axis=-1)))


def test_shipped_case_curve_has_advances_and_delays(tmp_path, base_case, binary):
    prc = kelvor_prc(base_case, tmp_path / "prc", ct_grid(3), pulse_length=4.0, strength=0.1,
                     marker="MnPo", marker_ct=7.3, jobs=4)
    assert prc.period == pytest.approx(23.80, abs=0.02)
    shifts = prc.shifts
    assert not np.isnan(shifts).any()
    # The transients have died out: the measured cycles agree on the shift.
    assert max(p.spread_h for p in prc.points) < 0.05, prc.table_text()
    assert shifts.max() > 1.0 and shifts.min() < -1.0
    kinds = [k for k, _, _ in prc.regions() if k != "dead zone"]
    assert sorted(kinds) == ["advance", "delay"], prc.table_text()
    # The shape a reader expects of light (CT 0 at subjective dawn): the largest advance late in
    # the subjective night, within half a cycle after the largest delay.
    ct_delay, ct_advance = prc.cts[np.argmin(shifts)], prc.cts[np.argmax(shifts)]
    assert ct_advance >= 15.0 or ct_advance == 0.0, prc.table_text()
    assert 0.0 < (ct_advance - ct_delay) % 24.0 <= 12.0, prc.table_text()

    png = tmp_path / "prc.png"
    prc.plot(png)
    # The plot shades the advance region and the delay region in their colours, and draws
    # both kinds of points.
    assert colour_share(png, (0.165, 0.478, 0.725)) > 1e-4
    assert colour_share(png, (0.820, 0.286, 0.357)) > 1e-4
    table = tmp_path / "prc.csv"
    prc.write_table(table)
    lines = table.read_text().splitlines()
    assert lines[0] == "ct,pulse_start_h,shift_h,shift_ct_h,spread_h,region,ct_midpoint"
    assert len(lines) == 1 + len(prc.points)
