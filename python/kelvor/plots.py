"""Figures of a run as PNG, PDF or SVG files (the extension says which), drawn with
Matplotlib's Agg canvas (no display needed): time courses with the nights shaded, a double-plotted actogram, a phase plane, an orbit.

Each function returns the Figure and writes it to `path` when one is given, at the
figure's own resolution, so that a pixel of the file is a pixel of the figure."""

import math
from pathlib import Path

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle

from .analysis import final_regime
from .errors import KelvorError
from .options import FIGURE_FORMATS

NIGHT_COLOUR = "0.82"
DPI = 100


def _figure(width, height):
    fig = Figure(figsize=(width, height), dpi=DPI)
    FigureCanvasAgg(fig)
    return fig


def figure_format(path):
    """The format that the file's extension names."""
    suffix = Path(path).suffix.lower()
    if suffix not in FIGURE_FORMATS:
        raise KelvorError(f"{path}: the extension must name the figure's format "
                          f"({', '.join(FIGURE_FORMATS)})")
    return FIGURE_FORMATS[suffix]


def _save(fig, path):
    if path is not None:
        kind = figure_format(path)
        try:
            fig.savefig(path, dpi=fig.dpi, format=kind)
        except OSError as e:
            raise KelvorError(f"{path}: cannot write the figure ({e.strerror})") from None
    return fig


def _hour_ticks(ax, start, end):
    span = end - start
    step = 24.0 if span > 48 else 6.0 if span > 12 else 1.0
    if span > 24 * 40:
        step = 24.0 * math.ceil(span / (24 * 20))
    first = math.ceil(start / step) * step
    ax.set_xticks(np.arange(first, end + 1e-9, step))


def shade_nights(ax, nights, start, end):
    """Grey bands over the dark intervals that fall within start..end."""
    for a, b in nights:
        a, b = max(a, start), min(b, end)
        if b > a:
            ax.axvspan(a, b, color=NIGHT_COLOUR, zorder=0, lw=0)


def plot_time_courses(result, species, path=None, start=None, end=None):
    """One panel per species against time (hours), the nights shaded."""
    species = list(species)
    if not species:
        raise KelvorError("no species to plot")
    part = result.window(start, end)
    if len(part) < 2:
        raise KelvorError("fewer than two rows to plot")
    t0, t1 = float(part.times[0]), float(part.times[-1])
    nights = result.nights()
    fig = _figure(8, 1.2 + 1.8 * len(species))
    axes = fig.subplots(len(species), 1, sharex=True, squeeze=False)[:, 0]
    for k, (ax, name) in enumerate(zip(axes, species)):
        ax.plot(part.times, part[name], color=f"C{k}", lw=1.5)
        shade_nights(ax, nights, t0, t1)
        ax.set_xlim(t0, t1)
        ax.set_ylabel(name)
        ax.margins(y=0.05)
    _hour_ticks(axes[-1], t0, t1)
    axes[-1].set_xlabel("time (h)")
    fig.tight_layout()
    return _save(fig, path)


def plot_actogram(result, species, path=None, period=None):
    """A double-plotted actogram: row d shows days d and d+1 side by side (so 2 periods
    wide), the species scaled to its range over the run and filled, the nights shaded.
    `period` is the row length, by default the light cycle's, else 24 h."""
    if period is None:
        regime = final_regime(result.light_rows(), float(result.times[-1]))
        period = regime.period if regime.cyclic else 24.0
    t, x = result.times, result[species]
    t0 = float(t[0])
    days = int(math.ceil((float(t[-1]) - t0) / period - 1e-9))
    if days < 1:
        raise KelvorError("the run is shorter than one row of the actogram")
    lo, hi = float(np.min(x)), float(np.max(x))
    scaled = (x - lo) / (hi - lo) if hi > lo else np.zeros_like(x)
    nights = result.nights()
    fig = _figure(8, 1.0 + 0.32 * days)
    ax = fig.add_subplot(1, 1, 1)
    for d in range(days):
        base = days - 1 - d  # day 1 on top
        for half in (0, 1):
            a = t0 + (d + half) * period
            b = a + period
            for n0, n1 in nights:
                n0, n1 = max(n0, a), min(n1, b)
                if n1 > n0:
                    ax.add_patch(Rectangle((n0 - a + half * period, base), n1 - n0, 1.0,
                                           color=NIGHT_COLOUR, lw=0, zorder=0))
            keep = (t >= a) & (t <= b)
            if np.count_nonzero(keep) > 1:
                ax.fill_between(t[keep] - a + half * period, base, base + 0.9 * scaled[keep],
                                color="k", lw=0, zorder=2)
    ax.set_xlim(0, 2 * period)
    ax.set_ylim(0, days)
    ax.set_xticks(np.arange(0, 2 * period + 1e-9, period / 4))
    ax.set_yticks(np.arange(days) + 0.5)
    ax.set_yticklabels([str(days - i) for i in range(days)])
    ax.set_xlabel("time of day (h), two days per row")
    ax.set_ylabel("day")
    ax.set_title(f"{species}, double-plotted")
    fig.tight_layout()
    return _save(fig, path)


def plot_phase_plane(result, x, y, path=None, start=None, end=None):
    """y against x; the first point marked with a circle."""
    part = result.window(start, end)
    fig = _figure(5.5, 5)
    ax = fig.add_subplot(1, 1, 1)
    ax.plot(part[x], part[y], color="C0", lw=1.2)
    ax.plot(part[x][:1], part[y][:1], "o", color="C3", ms=5)
    ax.set_xlabel(x)
    ax.set_ylabel(y)
    fig.tight_layout()
    return _save(fig, path)


def plot_orbit(orbit, species=("MnPo", "Po"), path=None):
    """The orbit over one period (time from its start, nights shaded) and its loop in the
    phase plane of the first two species."""
    species = list(species)
    r = orbit.result
    fig = _figure(11, 4.2)
    left, right = fig.subplots(1, 2)
    time = r.times - orbit.start
    for k, name in enumerate(species):
        values = r[name]
        lo, hi = float(np.min(values)), float(np.max(values))
        left.plot(time, (values - lo) / (hi - lo) if hi > lo else values * 0, color=f"C{k}",
                  lw=1.5, label=name)
    shade_nights(left, [(a - orbit.start, b - orbit.start) for a, b in r.nights()], 0, orbit.period)
    left.set_xlim(0, orbit.period)
    left.set_xlabel(f"time in the cycle (h), period {orbit.period:.3f} h")
    left.set_ylabel("scaled to its range")
    left.legend(loc="upper right")
    if len(species) >= 2:
        right.plot(r[species[0]], r[species[1]], color="C0", lw=1.5)
        right.set_xlabel(species[0])
        right.set_ylabel(species[1])
    fig.tight_layout()
    return _save(fig, path)
