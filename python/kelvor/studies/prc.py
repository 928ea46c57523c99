"""Phase response curves: a light pulse at each circadian time of a grid, given to the
free-running oscillator in constant darkness, and the phase shift that is left once the
transients have died out.

The measurement does not care what oscillator it measures. It needs the times of a marker
event (the marker's peaks) from an unperturbed run and from one run per pulse, all started
from the same state; ``measure_prc`` takes a function that gives those for a list of pulses.
The model's runs go through a scan (``kelvor_prc``), so the runs of a curve use the scan's
engines, its database and its resumption.

Conventions: a phase shift is in hours, positive for an advance (the marker comes earlier
than without the pulse); in the table it is also given in circadian hours (hours x 24 / period).
Circadian time CT runs from 0 to 24 over one free-running cycle; CT ``marker_ct`` is the time of
the marker's peak (0 unless told otherwise). A point's CT is that of the pulse's onset; the plot
can put it at the pulse's midpoint instead (``at="midpoint"``).

A dead zone is an interval of consecutive phases whose shifts are all small: at least two grid
points in a row. A single small shift between an advance and a delay is where the curve crosses
zero on its way from one to the other, and counts with the side its sign gives (0 with the
advances).
"""
from __future__ import annotations

import csv
import json
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Sequence

import numpy as np

from ..errors import KelvorError, RunError


@dataclass(frozen=True)
class Pulse:
    start: float      # hours from the start of the run
    length: float     # hours
    strength: float   # light value during the pulse


def free_period(events: Sequence[float], last: int = 4) -> float:
    """The period from the last few intervals between marker events."""
    e = np.asarray(events, float)
    if e.size < 2:
        raise ValueError("fewer than two marker events: the oscillator does not oscillate")
    d = np.diff(e[-(last + 1):])
    return float(d.mean())


def pulse_start(reference_events: Sequence[float], period: float, ct: float,
                marker_ct: float = 0.0, settle_cycles: int = 1) -> float:
    """The time at which circadian time ``ct`` falls in the cycle after ``settle_cycles`` cycles:
    counted from the marker event that begins that cycle."""
    e = np.asarray(reference_events, float)
    anchor = e[min(settle_cycles, e.size - 1)]
    return float(anchor + ((ct - marker_ct) % 24.0) / 24.0 * period)


def _wrap(d: float, period: float) -> float:
    return (d + period / 2) % period - period / 2


def event_shifts(reference_events: Sequence[float], events: Sequence[float], period: float,
                 after: float, measured: int = 3) -> np.ndarray:
    """For each of the last ``measured`` marker events after time ``after``, the hours by which
    it comes earlier than the unperturbed rhythm (positive: an advance), each within half a
    period of the first one's so that they can be averaged."""
    ref = np.asarray(reference_events, float)
    ev = np.asarray(events, float)
    ev = ev[ev >= after][-measured:]
    if ev.size == 0 or ref.size == 0:
        raise ValueError(f"no marker event after {after:g} h: run longer")
    shifts = []
    for e in ev:
        nearest = ref[np.argmin(np.abs(ref - e))]
        # The reference extrapolated by whole periods where it ends before the event.
        d = _wrap(nearest + round((e - nearest) / period) * period - e, period)
        if shifts:
            d = shifts[0] + _wrap(d - shifts[0], period)
        shifts.append(d)
    return np.array(shifts)


def phase_shift(reference_events: Sequence[float], events: Sequence[float], period: float,
                after: float, measured: int = 3) -> float:
    """The mean of ``event_shifts``, wrapped to half a period either way."""
    return _wrap(float(np.mean(event_shifts(reference_events, events, period, after,
                                            measured))), period)


@dataclass
class PRCPoint:
    ct: float
    start: float
    shift_h: float
    shift_ct: float
    spread_h: float = 0.0   # how far the measured events' shifts differ: transients left
    failure: str = ""       # why the pulse's run failed (its shift is then NaN)


@dataclass(frozen=True)
class RunFailed:
    """In place of a run's marker events: the run failed, with its message."""
    message: str


@dataclass
class PRC:
    """A measured phase response curve."""
    points: list[PRCPoint]
    period: float
    pulse_length: float
    strength: float
    marker: str = "marker"
    zone_threshold: float = 0.25    # |shift| in circadian hours below which a point is dead zone
    notes: dict = field(default_factory=dict)

    @property
    def cts(self) -> np.ndarray:
        return np.array([p.ct for p in self.points])

    @property
    def shifts(self) -> np.ndarray:
        return np.array([p.shift_ct for p in self.points])

    def region_of(self, shift_ct: float) -> str:
        """The kind of one shift on its own: "dead zone" only says that it is small (see
        ``kinds`` for the kinds along the curve)."""
        if math.isnan(shift_ct):
            return "no rhythm"
        if shift_ct > self.zone_threshold:
            return "advance"
        if shift_ct < -self.zone_threshold:
            return "delay"
        return "dead zone"

    def point_region(self, p: PRCPoint) -> str:
        return "run failed" if p.failure else self.region_of(p.shift_ct)

    def kinds(self) -> list[str]:
        """The region of each grid point along the curve, the grid taken as a circle: a small
        shift is dead zone only where a neighbour is small too, else it goes by its sign."""
        own = [self.point_region(p) for p in self.points]
        n = len(own)
        out = []
        for i, kind in enumerate(own):
            if kind == "dead zone" and n > 1 and "dead zone" not in (own[i - 1], own[(i + 1) % n]):
                shift = self.points[i].shift_ct
                kind = "delay" if shift < 0 else "advance"
            out.append(kind)
        return out

    def midpoint_cts(self) -> np.ndarray:
        """The circadian time of each pulse's midpoint."""
        return (self.cts + self.pulse_length / 2 * 24.0 / self.period) % 24.0

    def regions(self) -> list[tuple[str, float, float]]:
        """Runs of consecutive grid points of one kind: (kind, first CT, last CT), taking the
        grid as a circle."""
        kinds = self.kinds()
        cts = list(self.cts)
        runs: list[list] = []
        for k, c in zip(kinds, cts):
            if runs and runs[-1][0] == k:
                runs[-1][2] = c
            else:
                runs.append([k, c, c])
        if len(runs) > 1 and runs[0][0] == runs[-1][0]:
            kind, first, _ = runs.pop()
            runs[0][1] = first
        return [tuple(r) for r in runs]

    def write_table(self, path) -> None:
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(["ct", "pulse_start_h", "shift_h", "shift_ct_h", "spread_h", "region",
                        "ct_midpoint"])
            for p, mid, kind in zip(self.points, self.midpoint_cts(), self.kinds()):
                w.writerow([f"{p.ct:g}", f"{p.start:.6f}", f"{p.shift_h:.6f}",
                            f"{p.shift_ct:.6f}", f"{p.spread_h:.6f}", kind, f"{mid:.6g}"])

    def table_text(self) -> str:
        lines = [f"free-running period {self.period:.3f} h; pulses of {self.pulse_length:g} h"
                 f" at light {self.strength:g}; marker {self.marker}",
                 "CT of the pulse's onset",
                 "   CT   shift (h)  shift (CT h)  spread (h)  region"]
        for p, kind in zip(self.points, self.kinds()):
            lines.append(f"{p.ct:5.1f}  {p.shift_h:+9.3f}  {p.shift_ct:+11.3f}  "
                         f"{p.spread_h:10.4f}  {kind}")
        lines.append("regions: " + "; ".join(f"{k} CT {a:g}-{b:g}" for k, a, b in self.regions()))
        return "\n".join(lines)

    def plot(self, path, title: str | None = None, at: str = "onset") -> None:
        self.figure(title, at).savefig(path, dpi=110)

    def figure(self, title: str | None = None, at: str = "onset"):
        """The curve against the circadian time of the pulses' onsets, or of their midpoints
        with ``at="midpoint"``; the regions shaded."""
        if at not in ("onset", "midpoint"):
            raise ValueError(f"at: 'onset' or 'midpoint', not {at!r}")
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        fig = Figure(figsize=(7, 4.2))
        FigureCanvasAgg(fig)
        ax = fig.subplots()
        colours = {"advance": "#2a7ab9", "delay": "#d1495b", "dead zone": "#9a9a9a",
                   "no rhythm": "#e0a030", "run failed": "#000000"}
        offset = float(self.midpoint_cts()[0] - self.cts[0]) % 24.0 if at == "midpoint" else 0.0
        order = np.argsort((self.cts + offset) % 24.0, kind="stable")
        cts, shifts = ((self.cts + offset) % 24.0)[order], self.shifts[order]
        kinds = np.array(self.kinds())[order]
        step = float(np.min(np.diff(self.cts))) if cts.size > 1 else 1.0
        for kind, a, b in self.regions():
            lo, hi = (a + offset) % 24.0 - step / 2, (b + offset) % 24.0 + step / 2
            spans = [(lo, hi)] if hi >= lo else [(lo, 24 + step / 2), (-step / 2, hi)]
            for l, h in spans:
                ax.axvspan(l, h, color=colours[kind], alpha=0.12, lw=0)
        ax.axhline(0, color="black", lw=0.8)
        ax.plot(cts, shifts, "-", color="black", lw=1.2)
        for kind, c in colours.items():
            m = kinds == kind
            if m.any() and kind not in ("no rhythm", "run failed"):
                ax.plot(cts[m], shifts[m], "o", color=c, label=kind)
        ax.set_xlim(-step / 2, 24 + step / 2 if cts.max() > 24 - step else cts.max() + step / 2)
        ax.set_xticks(range(0, 25, 3))
        ax.set_xlabel(f"circadian time of the pulse's {at} (CT h; pulses of "
                      f"{self.pulse_length:g} h)")
        ax.set_ylabel("phase shift (circadian h, + advance)")
        ax.set_title(title or f"PRC: {self.pulse_length:g} h pulses at light {self.strength:g}")
        ax.legend(loc="best", fontsize=8)
        fig.tight_layout()
        return fig


# A function that runs the unperturbed oscillator (pulse None) or one pulse per entry and
# returns the marker event times of each run (a RunFailed for a run that failed), all runs of
# ``hours`` from the same state.
EventsFn = Callable[[list, float], list]


def measure_prc(events_of: EventsFn, cts: Sequence[float], pulse_length: float,
                strength: float, cycles_after: int = 8, measured: int = 3,
                settle_cycles: int = 1, marker_ct: float = 0.0, period_guess: float = 24.0,
                marker: str = "marker") -> PRC:
    """The curve over the grid ``cts``: pulses in the cycle after ``settle_cycles`` free-running
    cycles, shifts from the ``measured`` marker events that follow ``cycles_after`` cycles."""
    hours = (settle_cycles + 2 + cycles_after + measured) * period_guess * 1.1
    (reference,) = events_of([None], hours)
    if isinstance(reference, RunFailed):
        raise RunError(f"the unperturbed run, the curve's reference: {reference.message}")
    try:
        period = free_period(reference)
    except ValueError as e:
        raise KelvorError(f"the unperturbed run: {e}") from None
    starts = [pulse_start(reference, period, ct, marker_ct, settle_cycles) for ct in cts]
    pulses = [Pulse(s, pulse_length, strength) for s in starts]
    all_events = events_of(pulses, hours)
    points = []
    for ct, pulse, ev in zip(cts, pulses, all_events):
        after = pulse.start + pulse.length + cycles_after * period
        if isinstance(ev, RunFailed):
            points.append(PRCPoint(float(ct), pulse.start, math.nan, math.nan, math.nan,
                                   ev.message or "no message"))
            continue
        try:
            shifts = event_shifts(reference, ev, period, after, measured)
            h, spread = _wrap(float(np.mean(shifts)), period), float(np.ptp(shifts))
        except ValueError:
            h = spread = math.nan   # no rhythm left to measure: shown as such, not as a shift
        points.append(PRCPoint(float(ct), pulse.start, h, h * 24.0 / period, spread))
    return PRC(points, period, pulse_length, strength, marker)


def ct_grid(step: float) -> list[float]:
    n = int(round(24.0 / step))
    return [i * step for i in range(n)]


# -- the model's curve, through a scan -----------------------------------------------------------

def kelvor_events(case_dir, directory, marker: str = "MnPo", jobs: int | None = None,
                  engine_options: dict | None = None, binary: str | None = None) -> EventsFn:
    """An EventsFn whose runs are scans of the case in constant darkness, one run per pulse,
    under ``directory``: the reference in "reference.scan", the pulses in "pulses.scan". Runs
    done by an earlier call with the same values are not run again."""
    from ..scan import Scan
    from ..scan.recipe import load_recipe

    def events_of(pulses: list, hours: float) -> list:
        sets = [{"schedule": "DD"} if p is None else
                {"pulse.start": p.start, "pulse.length": p.length, "pulse.strength": p.strength}
                for p in pulses]
        name = "reference.scan" if all(p is None for p in pulses) else "pulses.scan"
        recipe = {"case": str(case_dir), "hours": hours, "outputs": [marker],
                "analysis": {"events": marker}, "sets": sets}
        s = Scan.create(load_recipe(recipe), Path(directory) / name, binary)
        s.run_local(jobs=jobs, **(engine_options or {}))
        with s.db() as db:
            rows = db.rows()
        by_id = {row[0]: row for row in rows}
        return [_events_of_row(name, k, by_id.get(k)) for k in range(len(sets))]

    return events_of


def _events_of_row(scan_name: str, run_id: int, row) -> list | RunFailed:
    if row is None:
        return RunFailed(f"{scan_name} run {run_id}: not done (start again to resume)")
    status, message, analysis = row[2], row[3], row[7]
    if status != "ok" or analysis is None:
        return RunFailed(f"{scan_name} run {run_id}: {message or 'no analysis'}")
    return json.loads(analysis)["events"]


def kelvor_prc(case_dir, directory, cts: Sequence[float], pulse_length: float,
               strength: float, marker: str = "MnPo", marker_ct: float = 0.0,
               cycles_after: int = 8, measured: int = 3, jobs: int | None = None,
               binary: str | None = None, engine_options: dict | None = None) -> PRC:
    """The phase response curve of a case from its constant-darkness orbit (the case's initial
    state should lie on it, or ``settle`` more cycles), runs under ``directory``;
    ``engine_options`` go to the scans' engine (``Scan.run_local``: runner, scratch)."""
    events_of = kelvor_events(case_dir, directory, marker, jobs, engine_options, binary)
    prc = measure_prc(events_of, cts, pulse_length, strength, cycles_after, measured,
                      marker_ct=marker_ct, marker=marker)
    return prc


def entrained_marker_ct(case_dir, marker: str = "MnPo", days: int = 30,
                        binary: str | None = None) -> float:
    """The circadian time of the marker's peak by the usual convention that CT 0 is subjective
    dawn: the hours after lights-on at which the marker peaks once the case has entrained to
    LD 12:12 at the light level of its own schedule."""
    from ..analysis import analyse
    from ..case import Case
    from ..inprocess import run_model
    case = Case.from_dir(case_dir)
    case.set_light("LD 12:12", level=case.light_level() or 0.05)
    case.set_outputs([marker])
    (a,) = analyse(run_model(case, 24.0 * days, binary), [marker])
    if not a.entrained:
        raise KelvorError(f"{marker} does not entrain to LD 12:12 within {days} days: give "
                          "the marker's circadian time instead (--marker-ct)")
    return float(a.phase)
