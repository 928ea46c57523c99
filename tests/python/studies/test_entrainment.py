"""Entrainment map of the shipped case: the region of entrainment around 24 h widens with the
light's strength, entrained cells run at the cycle's period with the known phase at 24 h, and the
map colours the cells where the table says the clock entrains."""
import numpy as np
import pytest
from matplotlib import image

from matplotlib import colormaps
from matplotlib.colors import to_rgb

from kelvor.studies.entrainment import (CONVERGING, ENTRAINED, FAILED, NOT_ENTRAINED,
                                        PHASE_COLOURS, VERDICT_COLOURS, Cell, EntrainmentMap,
                                        entrainment_map, run_hours, verdict_of)

PERIODS = [21.0, 22.5, 24.0, 25.5, 27.0]
LIGHTS = [0.0125, 0.05, 0.2]     # a geometric row: equal cells on the map's log axis
OFF_PHASE = np.array(to_rgb(VERDICT_COLOURS[NOT_ENTRAINED]))


@pytest.fixture(scope="module")
def emap(tmp_path_factory, base_case, binary):
    # 50 days: at the weakest light the phase at T = 24 h still has 0.01 h to go at day 40.
    return entrainment_map(base_case, tmp_path_factory.mktemp("emap") / "map.scan", PERIODS,
                           LIGHTS, days=50, jobs=4)


def width(emap, light):
    r = emap.range_of(light)
    return -1.0 if r is None else r[1] - r[0]


def test_region_around_24_h_widens_with_light(emap):
    for light in LIGHTS:
        assert emap.cell(24.0, light).entrained, emap.table_text()
    widths = [width(emap, L) for L in LIGHTS]
    assert widths == sorted(widths), emap.table_text()
    assert widths[-1] > widths[0], emap.table_text()
    assert not emap.cell(21.0, LIGHTS[0]).entrained and not emap.cell(27.0, LIGHTS[0]).entrained


def test_entrained_cells_lock_to_the_cycle(emap):
    for (T, L), c in emap.cells.items():
        if c.entrained:
            assert c.rhythm_period == pytest.approx(T, abs=0.02), (T, L)
            assert 0.0 <= c.phase < T
        elif c.verdict == NOT_ENTRAINED:
            # Not entrained: the rhythm does not keep the cycle's period, or has none left.
            assert not (abs(c.rhythm_period - T) < 0.02), (T, L)
    # Under LD 12:12 at light 0.05 MnPo peaks about 7.3 h after lights-on.
    assert emap.cell(24.0, 0.05).phase == pytest.approx(7.3, abs=0.3)


def test_map_colours_the_entrained_cells(emap, tmp_path):
    png = tmp_path / "map.png"
    emap.plot(png)
    img = image.imread(str(png))[..., :3]
    off = np.all(np.abs(img - OFF_PHASE) < 0.02, axis=-1)
    # Phase cells: the colours of the cyclic scale.
    scale = colormaps[PHASE_COLOURS](np.linspace(0, 1, 256))[:, :3]
    near = np.min(np.linalg.norm(img[:, :, None, :] - scale[None, None], axis=-1), axis=-1)
    coloured = (near < 0.02) & ((img.max(axis=-1) - img.min(axis=-1)) > 0.08)
    entrained = np.mean([c.entrained for c in emap.cells.values()])
    share = coloured.sum() / (coloured.sum() + off.sum())
    # The colour bar adds coloured pixels: allow for it, but the split must follow the table.
    assert entrained - 0.1 < share < entrained + 0.25, (share, entrained)


def test_table_has_one_line_per_cell(emap, tmp_path):
    path = tmp_path / "map.csv"
    emap.write_table(path)
    lines = path.read_text().splitlines()
    assert lines[0] == ("cycle_h,light,entrained,phase_h_after_lights_on,rhythm_period_h,"
                        "days_to_entrain,message,verdict,phase_drift_h_per_cycle")
    assert len(lines) == 1 + len(PERIODS) * len(LIGHTS)


@pytest.mark.parametrize("period, days, hours", [
    (24.0, 40, 960.0), (25.0, 40, 975.0), (21.0, 40, 966.0), (27.0, 2, 54.0), (22.5, 1, 45.0),
])
def test_each_run_is_the_fewest_whole_cycles_that_last_the_days(period, days, hours):
    assert run_hours(period, days) == pytest.approx(hours)


@pytest.mark.parametrize("status, analysis, verdict", [
    ("ok", {"entrained": True, "converging": False}, ENTRAINED),
    ("ok", {"entrained": False, "converging": True}, CONVERGING),
    ("ok", {"entrained": False, "converging": False}, NOT_ENTRAINED),
    ("ok", {"entrained": False}, NOT_ENTRAINED),
    ("failed", {}, FAILED),
])
def test_verdict_of_a_cell(status, analysis, verdict):
    assert verdict_of(status, analysis) == verdict


def small_map(lights):
    periods = [22.0, 24.0, 26.0]
    verdicts = {22.0: NOT_ENTRAINED, 24.0: ENTRAINED, 26.0: CONVERGING}
    cells = {(T, L): Cell(T, L, verdicts[T] == ENTRAINED, 7.0 if verdicts[T] != NOT_ENTRAINED
                          else np.nan, T, 5.0, "", verdicts[T], 1e-4)
             for T in periods for L in lights}
    return EntrainmentMap(periods, lights, cells)


def test_light_strengths_on_a_log_axis_ticked_at_the_grid():
    lights = [0.01, 0.03, 0.1]
    ax = small_map(lights).figure().axes[0]
    assert ax.get_xscale() == "log"
    assert list(ax.get_xticks()) == pytest.approx(lights)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["0.01", "0.03", "0.1"]
    # No negative strengths: the outer edges half a cell (on the log axis) beyond the values.
    lo, hi = ax.get_xlim()
    assert lo == pytest.approx(0.01 / 3 ** 0.5) and hi == pytest.approx(0.1 * (0.1 / 0.03) ** 0.5)


def test_the_colour_bar_is_in_hours_after_lights_on():
    fig = small_map([0.05, 0.1]).figure()
    bar = fig.axes[1]
    assert "h after lights-on" in bar.get_ylabel()
    assert bar.get_ylim() == pytest.approx((0.0, 26.0))


def test_the_verdicts_colours_stand_apart_from_the_phase_scale_and_each_other():
    scale = colormaps[PHASE_COLOURS](np.linspace(0, 1, 512))[:, :3]
    colours = [np.array(to_rgb(c)) for c in VERDICT_COLOURS.values()]
    for c in colours:
        assert np.min(np.linalg.norm(scale - c, axis=1)) > 0.2
    for i, a in enumerate(colours):
        for b in colours[i + 1:]:
            assert np.linalg.norm(a - b) > 0.3


def test_a_converging_cell_is_its_own_colour_on_the_map(tmp_path):
    png = tmp_path / "map.png"
    small_map([0.05, 0.1]).plot(png)
    img = image.imread(str(png))[..., :3]
    for verdict in (CONVERGING, NOT_ENTRAINED):
        colour = np.array(to_rgb(VERDICT_COLOURS[verdict]))
        assert np.mean(np.all(np.abs(img - colour) < 0.02, axis=-1)) > 0.05, verdict
