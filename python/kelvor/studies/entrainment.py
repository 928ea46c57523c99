"""Entrainment maps: over a grid of light-cycle lengths and light strengths, whether the clock
entrains (its rhythm locks to the cycle with a phase that stays put from day to day) and at what
phase, as a table and a coloured map. The runs are one scan (grid over "ld.period" x "light")."""
from __future__ import annotations

import csv
import json
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np


@dataclass
class Cell:
    period: float        # light-cycle length T, hours
    light: float         # light value of the lit half
    entrained: bool
    phase: float         # marker peak, hours after lights-on (NaN when not entrained)
    rhythm_period: float # the marker's period at the end of the run
    days: float          # days to entrain
    message: str = ""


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
                        "rhythm_period_h", "days_to_entrain", "message"])
            for T in self.periods:
                for L in self.lights:
                    c = self.cell(T, L)
                    w.writerow([f"{T:g}", f"{L:g}", int(c.entrained), _num(c.phase),
                                _num(c.rhythm_period), _num(c.days), c.message])

    def table_text(self) -> str:
        head = "cycle h " + "".join(f"{L:>10g}" for L in self.lights)
        lines = [f"{self.marker} peak phase (h after lights-on) where entrained, '-' where not",
                 head]
        for T in self.periods:
            row = f"{T:7g} "
            for L in self.lights:
                c = self.cell(T, L)
                row += f"{c.phase:10.2f}" if c.entrained else f"{'-':>10}"
            lines.append(row)
        return "\n".join(lines)

    def plot(self, path, title: str | None = None) -> None:
        """Cells coloured by the phase of entrainment as a fraction of the cycle (a cyclic
        colour scale), grey where the clock does not entrain; the edge of the entrained region
        drawn in black."""
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import ListedColormap
        P, Lg = np.array(self.periods), np.array(self.lights)
        frac = np.full((len(P), len(Lg)), np.nan)
        ok = np.zeros((len(P), len(Lg)))
        for i, T in enumerate(P):
            for j, L in enumerate(Lg):
                c = self.cell(T, L)
                if c.entrained:
                    frac[i, j] = (c.phase % T) / T
                    ok[i, j] = 1
        fig, ax = plt.subplots(figsize=(7, 4.8))
        xe, ye = _edges(Lg), _edges(P)
        ax.pcolormesh(xe, ye, np.where(ok > 0, np.nan, 1.0),
                      cmap=ListedColormap(["#c8c8c8"]), vmin=0, vmax=1)
        mesh = ax.pcolormesh(xe, ye, frac, cmap="twilight", vmin=0.0, vmax=1.0)
        _outline(ax, ok, xe, ye)
        ax.axhline(24.0, color="white", lw=0.8, ls="--")
        ax.set_xlim(xe[0], xe[-1])
        ax.set_ylim(ye[0], ye[-1])
        if len(Lg) > 1 and Lg.min() > 0 and Lg.max() / Lg.min() > 10:
            ax.set_xscale("log")
        ax.set_xlabel("light strength")
        ax.set_ylabel("light-cycle length T (h)")
        ax.set_title(title or f"Entrainment of {self.marker} to LD cycles "
                     f"(lit {self.fraction:.0%} of T); grey: not entrained")
        bar = fig.colorbar(mesh, ax=ax)
        bar.set_label(f"{self.marker} peak after lights-on (fraction of T)")
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)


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


def _edges(v: np.ndarray) -> np.ndarray:
    """Cell edges halfway between grid values (geometric halfway on a wide positive range)."""
    v = np.asarray(v, float)
    if v.size == 1:
        return np.array([v[0] * 0.9, v[0] * 1.1]) if v[0] else np.array([-0.5, 0.5])
    geometric = v.min() > 0 and v.max() / v.min() > 10
    w = np.log(v) if geometric else v
    mid = (w[1:] + w[:-1]) / 2
    e = np.concatenate([[w[0] - (mid[0] - w[0])], mid, [w[-1] + (w[-1] - mid[-1])]])
    return np.exp(e) if geometric else e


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
    # Every run lasts the same days, ending wherever in its cycle that falls.
    sets = [{"ld.period": T, "light": L} for T in periods for L in lights]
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
        ok = status == "ok" and bool(a.get("entrained"))
        cells[key] = Cell(key[0], key[1], ok, _float(a.get("phase")) if ok else math.nan,
                          _float(a.get("period_peaks")), _float(a.get("days_to_entrain")),
                          message)
    return EntrainmentMap(periods, lights, cells, marker, fraction)
