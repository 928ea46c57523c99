"""Continuation of the orbit: the periods along the way agree with long direct runs, an
entrained orbit keeps the light cycle's period and the range of a direct run and passes the
fold where direct runs stop locking to the cycle, and the continuation stops with its reason
where the orbit is lost."""
import os

import numpy as np
import pytest

from kelvor.analysis import find_peaks, period_by_peaks
from kelvor.case import Case
from kelvor.studies.follow import follow


def direct_period(base_case, tmc, days=40):
    """The period of a long run in constant darkness: the mean of its last ten cycles."""
    c = Case.from_dir(base_case)
    c.params["tmc"] = tmc
    c.set_light("DD")
    c.set_outputs(["MnPo"])
    r = c.run(hours=24.0 * days)
    est = period_by_peaks(r.times, r["MnPo"], cycles=10)
    return est.period, est.spread


@pytest.fixture(scope="module")
def free(base_case, binary):
    return follow(base_case, "tmc", 0.4425, 0.62, steps=3, mode="free-running")


def test_free_running_periods_agree_with_long_runs(free, base_case):
    assert free.stopped is None, free.table_text()
    assert free.points[-1].value == pytest.approx(0.62)
    periods = [p.period for p in free.points]
    assert periods == sorted(periods, reverse=True)    # faster mRNA decay, shorter cycle
    for p in (free.points[0], free.points[len(free.points) // 2], free.points[-1]):
        period, spread = direct_period(base_case, p.value)
        assert abs(p.period - period) < 5e-4 + 3 * spread, (p.value, p.period, period)
    assert free.points[0].period == pytest.approx(23.80, abs=0.01)


def test_entrained_orbit_keeps_the_cycle_and_the_direct_range(base_case, binary, extension):
    c = follow(base_case, "tmc", 0.4425, 0.55, steps=2, mode="entrained")
    assert c.stopped is None
    assert all(p.period == pytest.approx(24.0, abs=1e-9) for p in c.points)
    # The end point's range (peak to trough) against a direct run entrained for 30 days.
    case = Case.from_dir(base_case)
    case.params["tmc"] = 0.55
    case.set_light("LD 12:12", level=0.05)
    case.set_outputs(["MnPo"])
    r = case.run(hours=720.0)
    last = r.times >= 696.0
    direct = r["MnPo"][last].max() - r["MnPo"][last].min()
    assert c.points[-1].ranges["MnPo"] == pytest.approx(direct, rel=0.01)


def peak_intervals(base_case, tmc, level, days=100):
    """The intervals between the marker's peaks over the last 40 days of a run under LD 12:12."""
    case = Case.from_dir(base_case)
    case.params["tmc"] = tmc
    case.set_light("LD 12:12", level=level)
    case.set_outputs(["MnPo"])
    r = case.run(hours=24.0 * days)
    times, _ = find_peaks(r.times, r["MnPo"], 0.25, ())
    return np.diff(times[times > r.times[-1] - 40 * 24])


def test_entrained_orbit_passes_the_fold_where_entrainment_is_lost(base_case, binary,
                                                                   extension):
    # Under weak light the entrained orbit meets an unstable one as tmc grows (a saddle-node):
    # the continuation turns there and comes back on the unstable orbit.
    case = Case.from_dir(base_case)
    case.set_light("LD 12:12", level=0.02)
    c = follow(case, "tmc", 0.4425, 0.6, steps=10, mode="entrained")
    assert len(c.folds) == 1 and "fold" in c.stopped
    fold = c.folds[0]
    turn = int(np.argmax([p.value for p in c.points]))
    assert abs(c.points[turn].value - fold) < 1e-3
    assert all(p.multiplier < 1 for p in c.points[:turn - 1])
    assert all(p.multiplier > 1 for p in c.points[turn + 2:])
    assert all(p.period == pytest.approx(24.0, abs=1e-9) for p in c.points)
    # Long direct runs: locked to the cycle just below the fold, drifting just above it.
    below, above = round(fold - 0.005, 2), round(fold + 0.005, 2)
    assert below < fold < above
    assert np.max(np.abs(peak_intervals(base_case, below, 0.02) - 24.0)) < 0.01
    assert abs(np.mean(peak_intervals(base_case, above, 0.02)) - 24.0) > 0.05


def test_stops_with_the_reason_where_the_orbit_is_lost(base_case, binary, tmp_path):
    c = follow(base_case, "tmc", 0.4425, 0.0, steps=2, min_step=0.06, mode="free-running")
    assert c.stopped is not None and c.stopped.startswith("orbit lost beyond tmc = ")
    assert "no longer rises" in c.stopped or "return map" in c.stopped
    last = c.points[-1].value
    assert 0.0 < last < 0.4425
    png = tmp_path / "follow.png"
    c.plot(png)
    table = tmp_path / "follow.csv"
    c.write_table(table)
    rows = table.read_text().splitlines()
    assert rows[0] == "tmc,period_h,MnPo_range,Po_range,MnPo_mean,Po_mean,max_multiplier"
    assert len(rows) == 1 + len(c.points)
    # Every orbit found is stable; the shipped one shrinks a disturbance about tenfold a cycle.
    # (The multipliers come from the extension module: NaN in a build without it.)
    if os.environ.get("KELVOR_EXTENSION_BUILT") != "0":
        assert all(0 < p.multiplier < 1 for p in c.points)
        assert 0.05 < c.points[0].multiplier < 0.2


def test_unknown_parameter_is_named(base_case, binary):
    with pytest.raises(Exception, match="tmcc"):
        follow(base_case, "tmcc", 0.4, 0.5)


@pytest.mark.parametrize("ranges,noted", [
    ([0.3, 0.5, 0.4, 0.3, 0.2], True),      # falling step after step
    ([0.3, 0.4, 0.5, 0.6], False),          # growing
    ([0.5, 0.4, 0.45, 0.3], False),         # not steadily
    ([0.5, 0.4], False),                    # too few steps to tell
])
def test_a_stop_after_a_falling_range_says_the_rhythm_dies_out(ranges, noted):
    from kelvor.studies.follow import OrbitPoint, _dying_out
    points = [OrbitPoint(float(i), 24.0, {"MnPo": a}, {"MnPo": 0.1}) for i, a in enumerate(ranges)]
    note = _dying_out(points, "MnPo")
    assert bool(note) == noted
    if noted:
        assert f"fell to {ranges[-1] / max(ranges):.0%}" in note
