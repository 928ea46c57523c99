"""Light schedules from photoperiod descriptions: the rows they give (worked by hand), the
descriptions they refuse, and the light the simulator actually applies from them."""


import numpy as np
import pytest

from kelvor import KelvorError, LightSchedule
from kelvor.schedule import transitions

L = 0.05


@pytest.mark.parametrize("description, until, rows", [
    ("LD 12:12 for 2 days, then DD", 96, [(0, L), (12, 0), (24, L), (36, 0)]),
    ("LD 12:12", 48, [(0, L), (12, 0), (24, L), (36, 0)]),
    ("DD for 6 h, then LD 12:12", 48, [(0, 0), (6, L), (18, 0), (30, L), (42, 0)]),
    ("LD 16:8 for 1 day; then LL at 0.2", 72, [(0, L), (16, 0), (24, 0.2)]),
    ("LD 6:6 at 1.5 for 2 cycles, then DD", 48, [(0, 1.5), (6, 0), (12, 1.5), (18, 0)]),
    ("LL for 36 h, then LD 12:12 for 1 day, then DD", 100, [(0, L), (48, 0)]),
    ("ld 12:12 for 0.5 days, dd", 48, [(0, L)] + [(12, 0)]),
])
def test_a_description_gives_the_rows_worked_by_hand(description, until, rows):
    got = LightSchedule.parse(description, level=L).rows(until)
    assert [(pytest.approx(t), pytest.approx(v)) for t, v in rows] == got


@pytest.mark.parametrize("description, complaint", [
    ("LD for 2 days", "needs its hours"),
    ("DD 12:12", "takes no hours"),
    ("LD 12:12, then DD", "needs a duration"),
    ("XX 12:12", "cannot read"),
    ("LD 0:24 for 1 day", "above 0"),
    ("DD for 2 cycles", "no cycles"),
    ("LD 12:12 for 2 days,, DD", "empty segment"),
])
def test_descriptions_that_make_no_schedule_are_refused_naming_the_fault(description, complaint):
    with pytest.raises(KelvorError, match=complaint):
        LightSchedule.parse(description, level=L)


def test_a_lit_segment_without_a_level_is_refused():
    with pytest.raises(KelvorError, match="no light level"):
        LightSchedule.parse("LD 12:12")


def test_lights_on_and_nights_of_a_schedule():
    rows = LightSchedule.parse("DD for 6 h, then LD 12:12 for 2 days, then DD", level=L).rows(100)
    on, nights = transitions(rows, 100)
    assert on == [6, 30]
    assert nights == [(0, 6), (18, 30), (42, 100)]


def test_the_simulator_applies_the_schedule_the_description_gives(shipped):
    case = shipped.copy().set_light("LD 6:18 for 2 days, then LL at 0.02 for 6 h, then DD")
    result = case.run(hours=80)
    schedule = LightSchedule.parse("LD 6:18 for 2 days, then LL at 0.02 for 6 h, then DD", level=0.05)
    rows = schedule.rows(80)
    jumps = np.array([t for t, _ in rows])
    away = np.min(np.abs(result.times[:, None] - jumps[None, :]), axis=1) > 1e-3
    expected = np.array([schedule.light_at(t, 80) for t in result.times])
    assert np.array_equal(result.light[away], expected[away])
    assert set(np.unique(result.light)) == {0.0, 0.02, 0.05}
