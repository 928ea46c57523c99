"""The figures, read back from their PNG files as a reader sees them: the grey of the
nights lies over the dark hours and nowhere else, and the curves pass through the pixels
where the data puts them."""

import matplotlib.image as mpimg
import numpy as np

from kelvor import Result, plots

GREY = np.array([0.82, 0.82, 0.82])
WHITE = np.array([1.0, 1.0, 1.0])
BLUE = np.array([0x1F, 0x77, 0xB4]) / 255  # the first line colour
BLACK = np.array([0.0, 0.0, 0.0])


def pixel_of(fig, ax, x, y):
    """Row and column in the saved image of data point (x, y) of `ax`."""
    px, py = ax.transData.transform((x, y))
    return int(round(fig.bbox.height - py)), int(round(px))


def colour_at(image, rc):
    return image[rc[0], rc[1], :3]


def near(colour, target, tol=0.06):
    return bool(np.max(np.abs(colour - target)) < tol)


def colour_near(image, rc, target, radius=2):
    r, c = rc
    patch = image[r - radius: r + radius + 1, c - radius: c + radius + 1, :3]
    return bool(np.any(np.max(np.abs(patch - target), axis=2) < 0.12))


def light_dark_result(names, hours=72, light_hours=12, signal=None):
    """A hand-made run: 12 h light, 12 h dark, and MnPo = cos(2 pi t / 24) unless given."""
    t = np.arange(0, hours + 1e-9, 0.05)
    mnpo = np.cos(2 * np.pi * t / 24) if signal is None else signal(t)
    light = np.where(np.mod(t, 24) < light_hours, 0.05, 0.0)
    return Result(t, np.column_stack([mnpo, 2 + np.sin(2 * np.pi * t / 24)]), [7, 17], names,
                  light=light)


def test_time_courses_shade_the_nights_and_draw_the_curve_where_the_data_is(names, tmp_path):
    r = light_dark_result(names)
    path = tmp_path / "tc.png"
    fig = plots.plot_time_courses(r, ["MnPo", "Po"], path)
    image = mpimg.imread(path)
    assert image.shape[:2] == (int(fig.bbox.height), int(fig.bbox.width))
    ax = fig.axes[0]
    for hour, expected in [(18, GREY), (42, GREY), (66, GREY), (12.4, GREY), (23.6, GREY),
                           (6, WHITE), (30, WHITE), (54, WHITE), (11.6, WHITE), (24.4, WHITE)]:
        value = np.cos(2 * np.pi * hour / 24)
        y = -0.8 if value > 0 else 0.8  # away from the curve
        assert near(colour_at(image, pixel_of(fig, ax, hour, y)), expected), hour
    for hour in (0, 5, 13, 27.5, 40, 61):
        value = np.cos(2 * np.pi * hour / 24)
        assert colour_near(image, pixel_of(fig, ax, hour, value), BLUE), hour
        assert not colour_near(image, pixel_of(fig, ax, hour, -value * 0.9 if abs(value) > 0.3
                                               else value + 0.6), BLUE), hour


def test_the_actogram_double_plots_each_day_beside_the_next(names, tmp_path):
    """A narrow peak at 6 h of each day: black at 6 h and 30 h of every row, nothing at 3 h
    or 18 h, where the night is grey."""
    pulse = lambda t: np.exp(-((np.mod(t, 24) - 6.0) / 1.0) ** 2)
    r = light_dark_result(names, hours=96, signal=pulse)
    path = tmp_path / "act.png"
    fig = plots.plot_actogram(r, "MnPo", path)
    image = mpimg.imread(path)
    ax = fig.axes[0]
    days = 4
    for d in range(days):
        base = days - 1 - d
        mid = base + 0.45  # the fill reaches 0.9 of the row at the peak
        assert near(colour_at(image, pixel_of(fig, ax, 6, mid)), BLACK), d
        assert near(colour_at(image, pixel_of(fig, ax, 3, mid)), WHITE), d
        assert near(colour_at(image, pixel_of(fig, ax, 18, mid)), GREY), d
        if d < days - 1:  # the right half shows the next day
            assert near(colour_at(image, pixel_of(fig, ax, 30, mid)), BLACK), d
            assert near(colour_at(image, pixel_of(fig, ax, 42, mid)), GREY), d
        else:
            assert near(colour_at(image, pixel_of(fig, ax, 42, mid)), WHITE), d
        # The top of the row above the peak's height stays clear.
        assert not near(colour_at(image, pixel_of(fig, ax, 6, base + 0.97)), BLACK), d


def test_the_phase_plane_draws_the_loop_of_the_two_species(names, tmp_path):
    r = light_dark_result(names)
    path = tmp_path / "pp.png"
    fig = plots.plot_phase_plane(r, "MnPo", "Po", path)
    image = mpimg.imread(path)
    ax = fig.axes[0]
    for angle in np.linspace(0.3, 2 * np.pi - 0.3, 7):
        assert colour_near(image, pixel_of(fig, ax, np.cos(angle), 2 + np.sin(angle)), BLUE), angle
    assert near(colour_at(image, pixel_of(fig, ax, 0, 2)), WHITE)


def test_the_orbit_figure_shades_the_night_of_its_cycle(shipped_orbit, tmp_path):
    path = tmp_path / "orbit.png"
    fig = plots.plot_orbit(shipped_orbit, ["MnPo", "Po"], path)
    image = mpimg.imread(path)
    left = fig.axes[0]
    for hour, expected in [(18, GREY), (13, GREY), (23, GREY), (3, WHITE), (11, WHITE)]:
        # Both curves are scaled to 0..1; 1.04 lies above them, inside the axes.
        assert near(colour_at(image, pixel_of(fig, left, hour, 1.04)), expected), hour
    # MnPo (scaled) is at its top 7.3 h into the entrained day.
    assert colour_near(image, pixel_of(fig, left, 7.3, 1.0), BLUE)
