"""The light regime at the end of a run, and where the analysis of its rhythm may begin: what
can be told of a run from its light schedule and its first and last time alone (no NumPy)."""

import math

from .errors import KelvorError

SETTLE_HOURS = 48.0  # hours that constant conditions are given to settle before the analysis
MIN_STEADY_ROWS = 4  # rows of the steady part that the analysis needs at least


class Regime:
    """The light conditions at the end of a run: a light cycle ('LD a:b', with its period
    and lights-on times) or constant conditions ('DD', 'LL'), from `start` to `end`.
    A plain class, not a dataclass: a scan's worker, which needs this, then starts without
    importing dataclasses (and inspect with it)."""

    FIELDS = ("kind", "start", "end", "period", "lights_on", "last_lights_on")

    def __init__(self, kind, start, end, period=math.nan, lights_on=None,
                 last_lights_on=math.nan):
        self.kind = kind
        self.start = start
        self.end = end
        self.period = period
        self.lights_on = list(lights_on) if lights_on is not None else []
        # Before constant conditions: where CT 0 is projected from.
        self.last_lights_on = last_lights_on

    def _values(self):
        return tuple(getattr(self, name) for name in self.FIELDS)

    def __eq__(self, other):
        return type(other) is Regime and self._values() == other._values()

    def __repr__(self):
        return "Regime(" + ", ".join(f"{n}={v!r}" for n, v in zip(self.FIELDS, self._values())) + ")"

    @property
    def cyclic(self):
        return self.kind.startswith("LD")


def final_regime(rows, end, tolerance=0.01):
    """The light regime in force at `end` of a run with the schedule `rows` (time, light)."""
    from .schedule import transitions

    # A change at the very end of the run has no time to act: it starts no regime.
    rows = [(float(t), float(v)) for t, v in rows if t < end - tolerance]
    merged = []
    for t, v in rows:
        if not merged or merged[-1][1] != v:
            merged.append((t, v))
    if not merged:
        return Regime("DD", -math.inf, end)
    on, nights = transitions(merged, end)
    last_t, last_v = merged[-1]
    cycle = on[-1] - on[-2] if len(on) >= 2 else math.inf
    if len(on) < 2 or end - last_t > cycle + tolerance:
        kind = "LL" if last_v > 0 else "DD"
        return Regime(kind, last_t if len(merged) > 1 else -math.inf, end,
                      last_lights_on=on[-1] if on else math.nan)
    # Walk back over the lights-on times while the cycle keeps its length and its light
    # (the light of a last cycle that the end of the run cuts short is not compared).
    night_starts = [n[0] for n in nights]
    lit = {a: min([n for n in night_starts if n >= a] or [math.inf]) - a for a in on}
    k = len(on) - 1
    while k > 0 and abs((on[k] - on[k - 1]) - cycle) <= tolerance and \
            (math.isinf(lit[on[k]]) or on[k] + lit[on[k]] >= end - tolerance or
             abs(lit[on[k]] - lit[on[k - 1]]) <= tolerance):
        k -= 1
    light_h = lit[on[-2]]
    kind = f"LD {round(light_h, 2):g}:{round(cycle - light_h, 2):g}"
    return Regime(kind, on[k], end, period=cycle, lights_on=on[k:])


def settled_from(regime, first_time, settle=SETTLE_HOURS):
    """Where the steady part of constant conditions begins: `settle` hours after they began
    (or after the first row)."""
    return max(regime.start, first_time) + settle


def too_few_rows(species, steady_from):
    return KelvorError(f"{species}: too few rows after {steady_from:g} h to analyse")
