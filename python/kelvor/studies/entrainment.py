"""Entrainment maps: over a grid of light-cycle lengths and light strengths, whether the clock
entrains (its rhythm locks to the cycle with a phase that stays put from day to day) and at what
phase, as a table and a coloured map. The runs are one scan (grid over "ld.period" x "light").

A cell's verdict is "entrained", "converging" (its phase has come near its final value but still
moves more than the analysis' drift bound from cycle to cycle: a longer run would tell),
"not entrained", or "failed" (the run gave no analysis)."""
from __future__ import annotations

import csv
import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np

ENTRAINED, CONVERGING, NOT_ENTRAINED, FAILED = "entrained", "converging", "not entrained", "failed"
# Colours of the cells without a phase: absent from the cyclic phase scale (twilight, which
# runs from near-white through blue, near-black and red back to near-white) and from each other.
VERDICT_COLOURS = {NOT_ENTRAINED: "#8fc98f", CONVERGING: "#ffd23f", FAILED: "#e07be0"}
PHASE_COLOURS = "twilight"


@dataclass
class Cell:
    period: float        # light-cycle length T, hours
    light: float         # light value of the lit half
    entrained: bool
    phase: float         # marker peak, hours after lights-on (NaN when not entrained)
    rhythm_period: float # the marker's period at the end of the run
    days: float          # days to entrain
    message: str = ""
    verdict: str = ""    # ENTRAINED, CONVERGING, NOT_ENTRAINED or FAILED
    drift: float = math.nan  # the phase's change per cycle over the last cycles, hours


@dataclass
class EntrainmentMap:
    periods: list[float]
    lights: list[float]
    cells: dict          # (period, light) -> Cell
    marker: str = "MnPo"
    fraction: float = 0.5

    def cell(self, period: float, light: float) -> Cell:
        return self.cells[(period, light)]

    def entrained_periods(self, light: float) -> list[float]:
        return [T for T in self.periods if self.cell(T, light).entrained]

    def range_of(self, light: float) -> tuple[float, float] | None:
        """The contiguous range of cycle lengths around the one nearest 24 h that entrain."""
        ok = [self.cell(T, light).entrained for T in self.periods]
        if not any(ok):
            return None
        centre = min((i for i in range(len(ok)) if ok[i]),
                     key=lambda i: abs(self.periods[i] - 24.0))
        lo = hi = centre
        while lo > 0 and ok[lo - 1]:
            lo -= 1
        while hi + 1 < len(ok) and ok[hi + 1]:
            hi += 1
        return self.periods[lo], self.periods[hi]

    def write_table(self, path) -> None:
        with open(path, "w", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(["cycle_h", "light", "entrained", "phase_h_after_lights_on",
                        "rhythm_period_h", "days_to_entrain", "message", "verdict",
                        "phase_drift_h_per_cycle"])
            for T in self.periods:
                for L in self.lights:
                    c = self.cell(T, L)
                    w.writerow([f"{T:g}", f"{L:g}", int(c.entrained), _num(c.phase),
                                _num(c.rhythm_period), _num(c.days), c.message, c.verdict,
                                _num(c.drift)])

    def table_text(self) -> str:
        head = "cycle h " + "".join(f"{L:>10g}" for L in self.lights)
        lines = [f"{self.marker} peak phase (h after lights-on) where entrained, (in brackets) "
                 "where still converging, '-' where not entrained, 'failed' where no analysis",
                 head]
        for T in self.periods:
            row = f"{T:7g} "
            for L in self.lights:
                row += f"{_cell_text(self.cell(T, L)):>10}"
            lines.append(row)
        return "\n".join(lines)

    def plot(self, path, title: str | None = None) -> None:
        self.figure(title).savefig(path, dpi=110)

    def figure(self, title: str | None = None):
        """Entrained cells coloured by the phase in hours after lights-on on a cyclic scale
        over the longest cycle, their phase written in them; the other verdicts in colours of
        their own; the edge of the entrained region drawn in black. Light strengths on a log
        axis (when all are positive) with a tick at each of the grid's values."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.colors import ListedColormap
        from matplotlib.figure import Figure
        from matplotlib.patches import Patch
        P, Lg = np.array(self.periods), np.array(self.lights)
        phase = np.full((len(P), len(Lg)), np.nan)
        ok = np.zeros((len(P), len(Lg)))
        for i, T in enumerate(P):
            for j, L in enumerate(Lg):
                c = self.cell(T, L)
                if c.entrained:
                    phase[i, j] = c.phase % T
                    ok[i, j] = 1
        fig = Figure(figsize=(7.5, 4.8))
        FigureCanvasAgg(fig)
        ax = fig.subplots()
        xe, ye = _edges(Lg, _logarithmic(Lg)), _edges(P, False)
        for verdict, colour in VERDICT_COLOURS.items():
            mask = np.array([[self.cell(T, L).verdict == verdict for L in Lg] for T in P])
            ax.pcolormesh(xe, ye, np.where(mask, 1.0, np.nan), cmap=ListedColormap([colour]),
                          vmin=0, vmax=1)
        longest = float(P.max())
        mesh = ax.pcolormesh(xe, ye, phase, cmap=PHASE_COLOURS, vmin=0.0, vmax=longest)
        _write_phases(ax, phase, xe, ye, Lg, P)
        _outline(ax, ok, xe, ye)
        ax.axhline(24.0, color="black", lw=0.8, ls="--")
        ax.set_xlim(xe[0], xe[-1])
        ax.set_ylim(ye[0], ye[-1])
        if _logarithmic(Lg):
            ax.set_xscale("log")
        ax.set_xticks(Lg)
        ax.set_xticks([], minor=True)
        ax.set_xticklabels([f"{L:g}" for L in Lg])
        ax.set_xlabel("light strength")
        ax.set_ylabel("light-cycle length T (h)")
        ax.set_title(title or f"Entrainment of {self.marker} to LD cycles (lit {self.fraction:.0%}"
                     " of T)")
        bar = fig.colorbar(mesh, ax=ax)
        bar.set_label(f"{self.marker} peak, h after lights-on")
        ax.legend(handles=[Patch(color=c, label=v) for v, c in VERDICT_COLOURS.items()],
                  loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=3, fontsize=8,
                  frameon=False)
        fig.tight_layout()
        return fig


def _cell_text(c: Cell) -> str:
    if c.verdict == CONVERGING:
        return f"({c.phase:.2f})"
    if c.verdict == FAILED:
        return "failed"
    return f"{c.phase:.2f}" if c.entrained else "-"


def _write_phases(ax, phase: np.ndarray, xe: np.ndarray, ye: np.ndarray, xs, ys) -> None:
    """Each entrained cell's phase in hours, at the cell's centre, where there is room."""
    if phase.shape[0] > 16 or phase.shape[1] > 12:
        return
    log = _logarithmic(xs)
    for i in range(phase.shape[0]):
        for j in range(phase.shape[1]):
            if math.isnan(phase[i, j]):
                continue
            x = math.sqrt(xe[j] * xe[j + 1]) if log else 0.5 * (xe[j] + xe[j + 1])
            ax.text(x, 0.5 * (ye[i] + ye[i + 1]), f"{phase[i, j]:.1f}", ha="center",
                    va="center", fontsize=7, color="#606060")


def _outline(ax, ok: np.ndarray, xe: np.ndarray, ye: np.ndarray) -> None:
    """The border between entrained and other cells, along the cells' edges."""
    n, m = ok.shape
    for i in range(n):
        for j in range(m):
            if not ok[i, j]:
                continue
            if i == 0 or not ok[i - 1, j]:
                ax.plot([xe[j], xe[j + 1]], [ye[i], ye[i]], color="black", lw=1.5)
            if i == n - 1 or not ok[i + 1, j]:
                ax.plot([xe[j], xe[j + 1]], [ye[i + 1], ye[i + 1]], color="black", lw=1.5)
            if j == 0 or not ok[i, j - 1]:
                ax.plot([xe[j], xe[j]], [ye[i], ye[i + 1]], color="black", lw=1.5)
            if j == m - 1 or not ok[i, j + 1]:
                ax.plot([xe[j + 1], xe[j + 1]], [ye[i], ye[i + 1]], color="black", lw=1.5)


def _edges(v: np.ndarray, geometric: bool) -> np.ndarray:
    """Cell edges halfway between grid values (geometrically halfway on a log axis)."""
    v = np.asarray(v, float)
    if v.size == 1:
        return np.array([v[0] * 0.9, v[0] * 1.1]) if v[0] else np.array([-0.5, 0.5])
    w = np.log(v) if geometric else v
    mid = (w[1:] + w[:-1]) / 2
    e = np.concatenate([[w[0] - (mid[0] - w[0])], mid, [w[-1] + (w[-1] - mid[-1])]])
    return np.exp(e) if geometric else e


def _logarithmic(v) -> bool:
    """Light strengths go on a log axis unless one is 0 or below."""
    v = np.asarray(v, float)
    return bool(v.size > 1 and v.min() > 0)


def _num(v) -> str:
    return "" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:.6g}"


def _float(v) -> float:
    return math.nan if v is None else float(v)


def entrainment_map(case_dir, directory, periods: Sequence[float], lights: Sequence[float],
                    days: float = 40, marker: str = "MnPo", fraction: float = 0.5,
                    jobs: int | None = None, binary: str | None = None,
                    engine_options: dict | None = None) -> EntrainmentMap:
    """Run (or resume) the scan of the map under ``directory`` and read it back."""
    from ..scan import Scan
    from ..scan.recipe import load_recipe
    periods, lights = [float(T) for T in periods], [float(L) for L in lights]
    sets = [{"ld.period": T, "light": L, "hours": run_hours(T, days)}
            for T in periods for L in lights]
    recipe = {"case": str(case_dir), "hours": 24.0 * days, "outputs": [marker],
            "fixed": {"ld.fraction": fraction}, "sets": sets}
    s = Scan.create(load_recipe(recipe), Path(directory), binary)
    s.run_local(jobs=jobs, **(engine_options or {}))
    with s.db() as db:
        rows = db.rows()
    cells = {}
    for run_id, inputs, status, message, period, _conf, entrained, analysis in rows:
        inp = json.loads(inputs)
        key = (float(inp["ld.period"]), float(inp["light"]))
        a = json.loads(analysis)["species"][marker] if analysis else {}
        verdict = verdict_of(status, a)
        ok = verdict == ENTRAINED
        shown = verdict in (ENTRAINED, CONVERGING)
        cells[key] = Cell(key[0], key[1], ok, _float(a.get("phase")) if shown else math.nan,
                          _float(a.get("period_peaks")), _float(a.get("days_to_entrain")),
                          message, verdict, _float(a.get("phase_drift")))
    return EntrainmentMap(periods, lights, cells, marker, fraction)


def run_hours(period: float, days: float) -> float:
    """The fewest whole cycles of `period` hours that last `days` days. Each run then ends at a
    lights-on with its last cycle whole, so that every cell's last peaks are all there to be
    measured, whatever its T, and its drift per cycle is read over complete cycles."""
    return period * math.ceil(24.0 * days / period - 1e-9)


def verdict_of(status: str, analysis: dict) -> str:
    if status != "ok" or not analysis:
        return FAILED
    if analysis.get("entrained"):
        return ENTRAINED
    return CONVERGING if analysis.get("converging") else NOT_ENTRAINED
