"""Entrainment map of the shipped case: the region of entrainment around 24 h widens with the
light's strength, entrained cells run at the cycle's period with the known phase at 24 h, and the
map colours the cells where the table says the clock entrains."""
import numpy as np
import pytest
from matplotlib import image

from kelvor.studies.entrainment import entrainment_map

PERIODS = [21.0, 22.5, 24.0, 25.5, 27.0]
LIGHTS = [0.0125, 0.05, 0.2]     # a geometric row: equal cells on the map's log axis
GREY = np.array([0xc8, 0xc8, 0xc8]) / 255.0


@pytest.fixture(scope="module")
def emap(tmp_path_factory, base_case, binary):
    return entrainment_map(base_case, tmp_path_factory.mktemp("emap") / "map.scan", PERIODS,
                           LIGHTS, days=40, jobs=4)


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
        else:
            # Not entrained: the rhythm does not keep the cycle's period, or has none left.
            assert not (abs(c.rhythm_period - T) < 0.02), (T, L)
    # Under LD 12:12 at light 0.05 MnPo peaks about 7.3 h after lights-on.
    assert emap.cell(24.0, 0.05).phase == pytest.approx(7.3, abs=0.3)


def test_map_colours_the_entrained_cells(emap, tmp_path):
    png = tmp_path / "map.png"
    emap.plot(png)
    img = image.imread(str(png))[..., :3]
    grey = np.all(np.abs(img - GREY) < 0.02, axis=-1)
    # Coloured cells: saturated pixels (the twilight scale is never grey or white).
    coloured = (img.max(axis=-1) - img.min(axis=-1)) > 0.08
    entrained = np.mean([c.entrained for c in emap.cells.values()])
    share = coloured.sum() / (coloured.sum() + grey.sum())
    # The colour bar adds coloured pixels: allow for it, but the split must follow the table.
    assert entrained - 0.1 < share < entrained + 0.25, (share, entrained)


def test_table_has_one_line_per_cell(emap, tmp_path):
    path = tmp_path / "map.csv"
    emap.write_table(path)
    lines = path.read_text().splitlines()
    assert lines[0].startswith("cycle_h,light,entrained,phase_h_after_lights_on")
    assert len(lines) == 1 + len(PERIODS) * len(LIGHTS)
