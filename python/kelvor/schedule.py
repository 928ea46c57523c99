"""Light schedules from a photoperiod description, and the times of lights-on and of the
nights they make.

A description is a list of segments separated by commas (an optional 'then' may follow
each comma):

    LD 12:12 for 10 days, then DD          12 h light, 12 h dark, ten times; then darkness
    DD for 2 days, LD 16:8 at 0.1          a light level for one segment only
    LL for 36 h, then LD 12:12 for 5 cycles, then DD

LD a:b starts each cycle with a hours of light followed by b hours of darkness; DD is
darkness, LL constant light. A duration is in days (24 h), hours (h) or cycles (of the
segment's LD period); only the last segment may have none, and it then lasts to the end of
the run. The light level is the one given to the schedule unless a segment says 'at X'.
"""

import math
import re

from .errors import KelvorError

_SEGMENT = re.compile(
    r"^(?P<kind>LD|DD|LL)"
    r"(?:\s+(?P<light>\d+(?:\.\d*)?)\s*:\s*(?P<dark>\d+(?:\.\d*)?))?"
    r"(?:\s+at\s+(?P<level>[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?))?"
    r"(?:\s+for\s+(?P<amount>\d+(?:\.\d*)?|\.\d+)\s*(?P<unit>days?|d|hours?|h|cycles?))?$",
    re.IGNORECASE)

HOURS_PER_DAY = 24.0
# The shortest light cycle (its light and dark hours together) a schedule may have, and the most
# cycles it may hold up to the end of a run: LD.txt then has at most 200,001 rows, whatever
# a user's numbers.
MIN_CYCLE_HOURS = 0.1
MAX_CYCLES = 100_000


class Segment:
    """One part of a schedule: light for `light_h`, darkness for `dark_h`, repeated, at
    `level`, for `duration` hours (math.inf for the open last segment). DD is light_h 0,
    LL dark_h 0."""

    def __init__(self, light_h, dark_h, level, duration, text=""):
        self.light_h, self.dark_h = float(light_h), float(dark_h)
        self.level, self.duration, self.text = float(level), float(duration), text

    @property
    def cyclic(self):
        return self.light_h > 0 and self.dark_h > 0

    @property
    def period(self):
        return self.light_h + self.dark_h if self.cyclic else math.inf

    def cycles(self, start, end):
        """How many of its cycles begin from `start` before `end` hours (1 when constant)."""
        if not self.cyclic:
            return 1
        return max(1, math.ceil((end - start) / self.period))

    def rows(self, start, end):
        """(time, light) rows from `start` to `end` hours."""
        if not self.cyclic:
            return [(start, self.level if self.light_h > 0 else 0.0)]
        check_cycle_count(self.cycles(start, end), self.period, end - start, self.text)
        rows, t = [], start
        while t < end:
            rows.append((t, self.level))
            if t + self.light_h < end:
                rows.append((t + self.light_h, 0.0))
            t += self.period
        return rows


def check_cycle_length(period, what):
    """Refuse a light cycle shorter than MIN_CYCLE_HOURS."""
    if not period >= MIN_CYCLE_HOURS:
        raise KelvorError(f"light schedule: {what!r} has a cycle of {period:g} h, shorter than "
                          f"the {MIN_CYCLE_HOURS:g} h a light cycle may last")


def check_cycle_count(cycles, period, hours, what):
    """Refuse a light cycle of `period` repeated over `hours` when that makes more than
    MAX_CYCLES cycles."""
    if cycles > MAX_CYCLES:
        raise KelvorError(f"light schedule: {what!r} makes {cycles} cycles of {period:g} h in "
                          f"{hours:g} h, more than the {MAX_CYCLES} a run may hold")


def parse_segment(text, level):
    m = _SEGMENT.match(text.strip())
    if not m:
        raise KelvorError(
            f"light schedule: cannot read {text.strip()!r} (expected for example "
            "'LD 12:12 for 10 days', 'DD', 'LL for 36 h')")
    kind = m["kind"].upper()
    seg_level = float(m["level"]) if m["level"] else level
    if kind == "LD":
        if not m["light"]:
            raise KelvorError(f"light schedule: {text.strip()!r} needs its hours, as in LD 12:12")
        light_h, dark_h = float(m["light"]), float(m["dark"])
        if light_h <= 0 or dark_h <= 0:
            raise KelvorError(f"light schedule: {text.strip()!r} needs light and dark hours above 0")
        check_cycle_length(light_h + dark_h, text.strip())
    elif m["light"]:
        raise KelvorError(f"light schedule: {kind} takes no hours ({text.strip()!r})")
    else:
        light_h, dark_h = (0.0, 1.0) if kind == "DD" else (1.0, 0.0)
    if seg_level is None and kind != "DD":
        raise KelvorError(f"light schedule: no light level for {text.strip()!r} (give one, "
                          "or 'at X' in the segment)")
    duration = math.inf
    if m["amount"]:
        amount, unit = float(m["amount"]), m["unit"].lower()
        if unit.startswith("c"):
            if kind != "LD":
                raise KelvorError(f"light schedule: {kind} has no cycles ({text.strip()!r})")
            duration = amount * (light_h + dark_h)
        else:
            duration = amount * (HOURS_PER_DAY if unit.startswith("d") else 1.0)
    return Segment(light_h, dark_h, seg_level or 0.0, duration, text.strip())


class LightSchedule:
    """A light schedule as the simulator takes it: rows of (time in hours, light), each
    value held until the next row's time, the last one to the end of the run."""

    def __init__(self, segments=None, rows=None, description=None):
        self.segments = list(segments or [])
        self._rows = None if rows is None else [tuple(map(float, r)) for r in rows]
        self.description = description
        self.relit_from = None  # (schedule, hours) that ``relit`` made this one of

    @classmethod
    def parse(cls, description, level=None):
        parts = [p for p in re.split(r",\s*(?:then\s+)?|;\s*(?:then\s+)?", description.strip())]
        if not parts or any(not p.strip() for p in parts):
            raise KelvorError(f"light schedule: empty segment in {description!r}")
        segments = [parse_segment(p, level) for p in parts]
        for s in segments[:-1]:
            if math.isinf(s.duration):
                raise KelvorError(f"light schedule: {s.text!r} needs a duration ('for ...'), "
                                  "since a segment follows it")
        return cls(segments, description=description)

    @classmethod
    def from_rows(cls, rows):
        return cls(rows=rows)

    def relit(self, level, until):
        """This schedule's rows to `until` hours, each lit one (light above 0) at `level`
        and each other one at 0. At a level above 0 the new schedule remembers what it was
        made of (``relit_from``): the schedules relit from one at any such level light and
        darken at the same times."""
        level = float(level)
        twin = LightSchedule()
        # The rows are tuples of floats already: no conversion of each value.
        twin._rows = [(t, level if v > 0 else 0.0) for t, v, *_ in self.rows(until)]
        if level > 0:
            twin.relit_from = (self, until)
        return twin

    def spans(self, until):
        """(segment, start, end) of each segment that begins before `until` hours."""
        start = 0.0
        for s in self.segments:
            yield s, start, max(min(start + s.duration, until), start + 1e-9)
            start += s.duration
            if start >= until:
                break

    def cycles(self, until):
        """How many light cycles the schedule's rows to `until` hours hold: counted, not
        made."""
        return sum(s.cycles(a, b) for s, a, b in self.spans(until))

    def shortest_period(self):
        return min((s.period for s in self.segments), default=math.inf)

    def rows(self, until):
        """The (time, light) rows that cover 0 to `until` hours."""
        if self._rows is not None:
            return list(self._rows)
        check_cycle_count(self.cycles(until), self.shortest_period(), until, self.description)
        rows = []
        for s, start, end in self.spans(until):
            rows.extend(s.rows(start, end))
        merged = []
        for t, v in rows:  # drop rows that repeat the value in force
            if not merged or merged[-1][1] != v:
                merged.append((t, v))
        return merged

    def light_at(self, t, until=None):
        rows = self.rows(until if until is not None else float(t) + 1.0)
        value = rows[0][1]
        for rt, rv in rows:
            if rt <= t:
                value = rv
        return value


def transitions(rows, until):
    """Lights-on times and dark intervals [(start, end)] of schedule rows up to `until`."""
    on, nights = [], []
    lit_before = None
    dark_start = None
    for t, v in rows:
        if t > until:
            break
        lit = v > 0
        if lit and lit_before is not True:
            on.append(t)
            if dark_start is not None:
                nights.append((dark_start, t))
                dark_start = None
        if not lit and lit_before is not False:
            dark_start = t if lit_before is not None else min(t, 0.0)
        lit_before = lit
    if dark_start is not None:
        nights.append((dark_start, until))
    return on, nights
