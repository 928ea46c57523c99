"""One run of a scan: lay out its working directory from the base case and the run's values,
run the binary there, analyse what it left."""
from __future__ import annotations

import math
import resource
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from ..analysis import analyse, find_peaks
from ..case import Case
from ..errors import KelvorError
from ..files import number_text
from ..result import Result
from ..schedule import LightSchedule
from .layout import SharedInputs, write_text

# The binary killed by one of these came to its end from outside: the run was interrupted,
# and running it again is right. Any other signal (a crash) is the run's own failure.
EXTERNAL_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
DEFAULT_SPECIES = ["MnPo", "Po"]

_base_cases: dict[str, Case] = {}
_shared_inputs: dict[Path, SharedInputs] = {}


@dataclass
class RunOutcome:
    status: str = "failed"
    message: str = ""
    analysis: dict = field(default_factory=dict)
    binary_seconds: float | None = None
    interrupted: bool = False
    # Seconds spent laying out, by the binary on a CPU (user and system), reading back.
    phases: dict = field(default_factory=dict)


def base_case(path: str) -> Case:
    """The scan's base case, read once per worker process."""
    if path not in _base_cases:
        _base_cases[path] = Case.from_dir(path)
    return _base_cases[path]


def species_of(desc: dict) -> list[str]:
    return list(desc.get("outputs") or DEFAULT_SPECIES)


def perform_run(desc: dict, inputs: dict, work: Path) -> RunOutcome:
    t0 = time.perf_counter()
    try:
        case, hours = case_for(desc, inputs)
        write_inputs(case.input_texts(hours), work)
    except (KelvorError, ValueError, KeyError, TypeError) as e:
        return RunOutcome(message=f"inputs not usable: {e}")
    start = time.perf_counter()
    layout = start - t0
    timeout = desc.get("timeout")
    used_before = children_cpu_seconds()
    try:
        proc = subprocess.run([desc["binary"], case.model, number_text(hours)], cwd=work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return RunOutcome(message=f"no result within {timeout:g} s (the scan's timeout)",
                          binary_seconds=time.perf_counter() - start)
    seconds = time.perf_counter() - start
    phases = {"layout": layout, "binary_cpu": children_cpu_seconds() - used_before}
    if proc.returncode < 0:
        sig = signal.Signals(-proc.returncode)
        if sig in EXTERNAL_SIGNALS:
            return RunOutcome(interrupted=True, binary_seconds=seconds)
        return RunOutcome(message=f"the run was ended by {sig.name}", binary_seconds=seconds,
                          phases=phases)
    if proc.returncode != 0:
        return RunOutcome(message=return_message(work, proc.stderr), binary_seconds=seconds,
                          phases=phases)
    t1 = time.perf_counter()
    try:
        # The light applied is the schedule's: LD.txt is only checked for its rows.
        result = Result.read(work, model=case.model, names=case.names, light=False)
        result.schedule = case.light
        t2 = time.perf_counter()
        phases["read"] = t2 - t1
        analysis = analysis_of(result, desc)
        phases["analysis"] = time.perf_counter() - t2
    except (KelvorError, ValueError, OSError) as e:
        phases["read_and_analysis"] = time.perf_counter() - t1
        return RunOutcome(status="ok", message=f"analysis: {e}", binary_seconds=seconds,
                          phases=phases)
    return RunOutcome(status="ok", message="", analysis=analysis, binary_seconds=seconds,
                      phases=phases)


def children_cpu_seconds() -> float:
    """The user and system time of the ended children that this process has waited for: the
    binaries a worker runs, one at a time, so the difference around one run is that run's."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def write_inputs(texts: dict, work: Path) -> None:
    """The run's input files into its emptied directory, the ones it shares with other runs
    as links. LD.txt, which the simulator replaces by the light it applied, is written."""
    scan_dir = work.parents[1]
    shared = _shared_inputs.get(scan_dir) or _shared_inputs.setdefault(scan_dir, SharedInputs(scan_dir))
    for name, text in texts.items():
        if name == "LD.txt":
            write_text(work / name, text)
        else:
            shared.place(text, work / name)


def return_message(work: Path, stderr: bytes) -> str:
    try:
        return (work / "ReturnMsg.txt").read_text().strip() or "the run failed (exit 1)"
    except OSError:
        return stderr.decode(errors="replace").strip() or "the run failed without a message"


def case_for(desc: dict, inputs: dict) -> tuple[Case, float]:
    """The base case with the scan's fixed values and the run's own applied."""
    case = base_case(desc["case"]).copy()
    changes = {**desc.get("fixed", {}), **inputs}
    hours = float(changes.get("hours", desc["hours"]))
    for name, value in changes.items():
        kind, _, key = name.partition(".")
        if kind == "param":
            case.params[key] = float(value)
        elif kind == "state":
            case.states[key] = float(value)
        elif kind == "setting":
            case.settings[key] = value
    case.light = light_for(case, changes, hours)
    case.set_outputs(species_of(desc))
    return case, hours


def light_for(case: Case, changes: dict, hours: float):
    """The run's light schedule: a photoperiod description ("schedule"), a light cycle of
    length "ld.period" lit for the fraction "ld.fraction" of it, or darkness with one pulse
    ("pulse.start", "pulse.length", "pulse.strength"); "light" is the level of the lit hours,
    or alone rescales the base case's schedule."""
    level = changes.get("light")
    level = None if level is None else float(level)
    if "schedule" in changes:
        return LightSchedule.parse(str(changes["schedule"]), level if level is not None
                                   else case.light_level())
    if "ld.period" in changes:
        period = float(changes["ld.period"])
        lit = period * float(changes.get("ld.fraction", 0.5))
        if not (period > 0 and 0 < lit < period):
            raise ValueError(f"light cycle of {period:g} h lit for {lit:g} h")
        rows, t = [], 0.0
        while t < hours:
            rows += [(t, level if level is not None else case.light_level()), (t + lit, 0.0)]
            t += period
        return LightSchedule.from_rows(rows)
    if "pulse.start" in changes:
        start = float(changes["pulse.start"])
        length = float(changes.get("pulse.length", 1.0))
        strength = float(changes.get("pulse.strength", level if level is not None else 0.0))
        return LightSchedule.from_rows([(0.0, 0.0), (start, strength), (start + length, 0.0)])
    if level is not None and case.light is not None:
        rows = case.light.rows(hours)
        return LightSchedule.from_rows([(t, level if v > 0 else 0.0) for t, v, *_ in rows])
    return case.light


def _plain(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v


def analysis_of(result: Result, desc: dict) -> dict:
    """The analysis kept in the database: per species its period (by peaks and by
    autocorrelation), phase, amplitude, mean and entrainment; the first species' period,
    confidence (autocorrelation strength) and entrainment also stand alone. With
    "events": SPECIES in the scan's analysis options, that species' peak times too."""
    options = dict(desc.get("analysis", {}))
    marker = options.pop("events", None)
    species = species_of(desc)
    per_species = {}
    for a in analyse(result, species, **options):
        d = {k: _plain(v) for k, v in a.as_dict().items() if k not in ("species", "daily_phases")}
        per_species[a.species] = d
    first = per_species[species[0]]
    out = {"period": first["period_peaks"], "period_confidence": first["acf_strength"],
           "entrained": first["entrained"], "species": per_species}
    if marker:
        times, _ = find_peaks(result.times, result[marker])
        out["events"] = [float(t) for t in times]
    return out
