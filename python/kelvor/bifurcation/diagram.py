"""The bifurcation diagram along one parameter: the equilibrium in constant conditions with
its Hopf points and folds, the orbits born at each Hopf (or through a given orbit) with their
folds, period doublings and torus points, or the entrained orbit under a light cycle."""

import math
from dataclasses import dataclass, field

import numpy as np

from .continuation import (EquilibriumContinuation, OrbitContinuation, Special, Steps,
                           ContinuationError)

SMALL_AMPLITUDE = 1e-7      # an orbit this small has shrunk back onto an equilibrium
PERIOD_GROWTH = 30.0        # a period this many times the first's: towards a homoclinic loop


@dataclass
class Diagram:
    param: str
    species: list
    points: list = field(default_factory=list)     # dicts, as in as_json
    special: list = field(default_factory=list)
    notes: list = field(default_factory=list)

    def as_json(self):
        return {"param": self.param, "points": self.points, "special": self.special,
                "notes": self.notes}

    def table_text(self):
        head = f"{self.param:>12}  {'kind':<11}  {'period h':>9}  " + "  ".join(
            f"{s + ' amp':>10}" for s in self.species) + "  stable"
        lines = [head]
        for q in self.points:
            period = "" if q["period"] is None else f"{q['period']:9.4f}"
            lines.append(f"{q['param']:12.6g}  {q['kind']:<11}  {period:>9}  " + "  ".join(
                f"{q['amplitude'][s]:10.4g}" for s in self.species) +
                f"  {'yes' if q['stable'] else 'no'}")
        lines.append("special points:")
        for s in self.special:
            extra = "" if s["period"] is None else f", period {s['period']:.4f} h"
            crit = f" ({s['criticality']})" if s.get("criticality") else ""
            lines.append(f"  {s['type']}{crit} at {self.param} = {s['param']:.6g}{extra}")
        lines.extend(self.notes)
        return "\n".join(lines)

    def plot(self, path):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, (a1, a2) = plt.subplots(2, 1, figsize=(7, 7), sharex=True)
        for kind, colour in (("equilibrium", "#1f4e79"), ("orbit", "#b5442b")):
            for run in _runs(p for p in self.points if p["kind"] == kind):
                x = [q["param"] for q in run]
                style = "-" if run[0]["stable"] else "--"
                for s in self.species:
                    a1.plot(x, [q["amplitude"][s] for q in run], style, color=colour, lw=1.4)
                if kind == "orbit":
                    a2.plot(x, [q["period"] for q in run], style, color=colour, lw=1.4)
        for s in self.special:
            a1.axvline(s["param"], color="grey", lw=0.6, ls=":")
            a1.annotate(s["type"], (s["param"], a1.get_ylim()[1]), fontsize=7, rotation=90,
                        va="top", ha="right")
            if s["period"] is not None and s["type"] != "hopf":
                a2.plot([s["param"]], [s["period"]], "o", color="black", ms=4)
        a1.set_ylabel("amplitude (half peak to trough): " + ", ".join(self.species))
        a2.set_ylabel("period (h)")
        a2.set_xlabel(self.param)
        a1.set_title(f"along {self.param}: solid stable, dashed unstable", fontsize=9)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)


def _runs(points):
    """Consecutive points of one branch and one stability."""
    runs, last = [], None
    for q in points:
        if runs and q["branch"] == last["branch"] and q["stable"] == last["stable"]:
            runs[-1].append(q)
        else:
            if runs and q["branch"] == last["branch"]:
                runs[-1].append(dict(q, stable=last["stable"]))   # join the pieces
            runs.append([q])
        last = q
    return runs


def amplitudes(values, species_index):
    """Half the peak-to-trough range of each species over the sampled orbit."""
    return {s: float(np.ptp(values[:, i]) / 2) for s, i in species_index.items()}


def _equilibrium_row(pt, species_index, branch):
    return {"param": float(pt.p), "kind": "equilibrium", "stable": pt.stable, "period": None,
            "amplitude": {s: 0.0 for s in species_index}, "branch": branch,
            "eigenvalues": _complex_list(pt.eigenvalues[np.argsort(-pt.eigenvalues.real)][:6])}


def _orbit_row(pt, tab, species_index, branch):
    _, values = pt.orbit.sample(tab, 12)
    mu = pt.multipliers
    return {"param": float(pt.p), "kind": "orbit", "stable": pt.stable,
            "period": float(pt.period), "amplitude": amplitudes(values, species_index),
            "branch": branch, "floquet": _complex_list(mu[:6])}


def _complex_list(values):
    return [{"re": float(v.real), "im": float(v.imag), "abs": float(abs(v))} for v in values]


def _special_row(s):
    row = {"type": s.type, "param": float(s.param),
           "period": None if s.period is None else float(s.period), "branch": s.branch}
    if "frequency" in s.info:
        row["frequency"] = s.info["frequency"]
    return row


class DiagramBuilder:
    """The diagram of `field` between lo and hi, in about `budget` points."""

    def __init__(self, field, param, lo, hi, species_index, budget=200, intervals=30,
                 stages=4, light=0.0):
        self.field, self.param = field, param
        self.lo, self.hi = lo, hi
        self.species_index = dict(species_index)
        self.budget = budget
        self.intervals, self.stages = intervals, stages
        self.light = light
        self.diagram = Diagram(param, list(species_index))

    def _steps(self, points, scale):
        width = self.hi - self.lo
        return Steps(ds=0.02 * width * scale, ds_min=1e-7 * width * scale,
                     ds_max=0.2 * width * scale, max_points=points,
                     dp_max=1.2 * width / points)

    def equilibria(self, x_guess, state_scale=1.0):
        """The equilibrium branch from lo to hi; returns its Hopf points."""
        eq = EquilibriumContinuation(self.field, self.light)
        steps = self._steps(max(20, self.budget // 3), state_scale)
        branch = eq.run(np.asarray(x_guess, float), self.lo, self.lo, self.hi, 1.0, steps)
        for pt in branch.points:
            if self.lo <= pt.p <= self.hi:
                self.diagram.points.append(_equilibrium_row(pt, self.species_index, "E1"))
        hopfs = []
        for s in branch.specials:
            row = _special_row(s)
            self.diagram.special.append(row)
            if s.type == "hopf":
                hopfs.append((s, row))
        if branch.stopped:
            self.diagram.notes.append(branch.stopped)
        return hopfs

    def orbits_from_hopfs(self, hopfs, state_scale=1.0):
        left = self.budget - len(self.diagram.points)
        for k, (s, row) in enumerate(hopfs):
            share = max(10, left // (len(hopfs) - k))
            pt = s.info["point"]
            J = self.field.jacobian(pt.x, pt.p, self.light)
            values, vectors = np.linalg.eig(J)
            pick = int(np.argmin(np.abs(values - 1j * s.info["frequency"])))
            q = vectors[:, pick]
            oc = OrbitContinuation(self.field, self.intervals, self.stages,
                                   constant_light=self.light)
            steps = self._steps(share, state_scale)
            steps.ds = steps.ds / 4
            try:
                first = oc.from_hopf(pt.x, pt.p, s.info["frequency"], q, steps)
            except (ContinuationError, np.linalg.LinAlgError):
                self.diagram.notes.append(f"no orbit could be started at the Hopf point "
                                          f"{self.param} = {s.param:.6g}")
                continue
            row["criticality"] = ("supercritical"
                                  if (first.p - s.param) * s.info["growth_slope"] > 0
                                  else "subcritical")
            self._orbit_branch(oc, first, steps, f"P{k + 1}")
            left = self.budget - len(self.diagram.points)

    def orbit_from(self, oc, times, states, p, state_scale=1.0, branch="P1"):
        steps = self._steps(self.budget - len(self.diagram.points), state_scale)
        forward = oc.from_orbit(times, states, p, steps, 1.0)
        self._orbit_branch(oc, forward, steps, branch)

    def _orbit_branch(self, oc, first, steps, name):
        T0 = first.period

        def ended(pt):
            _, values = pt.orbit.sample(oc.tab, 4)
            if np.max(np.ptp(values, axis=0)) < SMALL_AMPLITUDE * (1 + np.abs(values).max()):
                return "the orbit shrank onto an equilibrium"
            if oc.free_period and pt.period > PERIOD_GROWTH * T0:
                return "the period grows without bound (a homoclinic orbit near)"
            return None

        branch = oc.run(first, self.lo, self.hi, steps, stop_at=ended)
        for pt in branch.points:
            if self.lo <= pt.p <= self.hi:
                self.diagram.points.append(_orbit_row(pt, oc.tab, self.species_index, name))
        self.diagram.special.extend(_special_row(s) for s in branch.specials)
        if branch.stopped:
            self.diagram.notes.append(f"orbit {name}: {branch.stopped}")
        return branch
