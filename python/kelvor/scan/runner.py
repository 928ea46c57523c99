"""One run of a scan: its inputs laid out from the base case and the run's values (see
``inputs``), the binary run there (``process``), what it left checked and read (``outputs``),
and the analysis kept or refused.

Only the run's own failure is a result: the simulator's message (ReturnMsg.txt), or outputs
that are not a complete table of finite numbers. A run that its surroundings stopped (the
program, its names or the case not usable here, a full or failing disk, a signal from the
engine) is left undone with the reason, to be run again.
"""
from __future__ import annotations

import math
import os
import signal
import time
from pathlib import Path

from ..case import Case
from ..errors import KelvorError, ResultError
from ..files import number_text
from ..regime import MIN_STEADY_ROWS, SETTLE_HOURS, settled_from, too_few_rows
from .inputs import CaseTemplate, InputMaker, light_regime, species_of
from .outputs import STOPPED_MESSAGE, Outputs, check_outputs, own_message, surroundings_message
from .process import Spawner, Surroundings
from .scratch import ScratchFolder

# The binary killed by one of these came to its end from outside: the run was interrupted,
# and running it again is right. Any other signal (a crash) is the run's own failure.
EXTERNAL_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                    signal.SIGXCPU}
# The binary's status when another run works in the same directory (a run left running by a
# worker that was killed): it touched nothing, and the run is to be tried again later.
EXIT_DIRECTORY_BUSY = 3


# The records below are plain classes: dataclasses would cost each worker's start the import
# of dataclasses and inspect, a tenth of its start-up.

class RunOutcome:
    """What became of a run; ``phases``: seconds spent laying out, by the binary on a CPU
    (user and system), reading back."""

    def __init__(self, status: str = "failed", message: str = "", analysis: dict | None = None,
                 binary_seconds: float | None = None, interrupted: bool = False,
                 phases: dict | None = None, undone: str | None = None,
                 machine_at_fault: bool = True):
        self.status = status
        self.message = message
        self.analysis = analysis if analysis is not None else {}
        self.binary_seconds = binary_seconds
        self.interrupted = interrupted or undone is not None
        self.phases = phases if phases is not None else {}
        # Why the run's surroundings left it undone (None: they did not), and whether the
        # machine is at fault (else a signal from outside stopped this run alone).
        self.undone = undone
        self.machine_at_fault = machine_at_fault


def left_undone(reason: str, binary_seconds: float | None = None,
                machine_at_fault: bool = True) -> RunOutcome:
    return RunOutcome(undone=reason, binary_seconds=binary_seconds,
                      machine_at_fault=machine_at_fault)


class Runner:
    """A worker's runs, one after another, and what they share on the way: the makings of
    their inputs (``InputMaker``) and the start of their binary (``Spawner``)."""

    def __init__(self):
        self.inputs = InputMaker()
        self.spawner = Spawner()

    def surroundings_problem(self, desc: dict) -> str | None:
        """What keeps this machine from running the scan's runs (the program, the model's
        names, the case), or None: looked at before a worker's first run."""
        program = desc["binary"]
        if not os.path.isfile(program):
            return f"the program {program} is not here"
        if not os.access(program, os.X_OK):
            return f"the program {program} may not be run here"
        try:
            self.inputs.base_case(desc["case"], program)
        except Surroundings as e:
            return str(e)
        return None

    def perform_run(self, desc: dict, inputs: dict, place: Path | ScratchFolder,
                    shared_dir: Path | None = None) -> RunOutcome:
        """Lay out the run in ``place`` (a run's directory, or a scratch folder's run folder),
        run the binary there and analyse what it left; the input files that runs share lie in
        ``shared_dir`` (default: the scan's "inputs" folder; a scratch folder's own)."""
        try:
            return self.run_in(desc, inputs, place, shared_dir)
        except Surroundings as e:
            return left_undone(str(e))

    def run_in(self, desc: dict, inputs: dict, place: Path | ScratchFolder,
               shared_dir: Path | None) -> RunOutcome:
        work = place.run if isinstance(place, ScratchFolder) else place
        t0 = time.perf_counter()
        try:
            case, hours, texts = self.inputs.run_inputs(desc, inputs)
        except (KelvorError, ValueError, KeyError, TypeError) as e:
            return RunOutcome(message=f"inputs not usable: {e}")
        try:
            self.inputs.write_inputs(texts, place, shared_dir)
        except OSError as e:
            raise Surroundings(f"the run's inputs could not be written in {work}: "
                               f"{e.strerror}") from None
        start = time.perf_counter()
        layout = start - t0
        timeout = desc.get("timeout")
        ended = self.spawner.run_binary([desc["binary"], case.model, number_text(hours)], work,
                                     timeout)
        seconds = time.perf_counter() - start
        if ended.timed_out:
            return RunOutcome(message=f"no result within {timeout:g} s (the scan's timeout)",
                              binary_seconds=seconds)
        phases = {"layout": layout, "binary_cpu": ended.cpu_seconds}
        if ended.returncode < 0:
            sig = signal.Signals(-ended.returncode)
            if sig in EXTERNAL_SIGNALS:
                return left_undone(f"the program was stopped by {sig.name}", seconds, False)
            return RunOutcome(message=f"the run was ended by {sig.name}", binary_seconds=seconds,
                              phases=phases)
        if ended.returncode == EXIT_DIRECTORY_BUSY:
            return RunOutcome(interrupted=True, binary_seconds=seconds)
        if ended.returncode != 0:
            message = own_message(work)
            if message is None:
                said = ended.stderr.decode(errors="replace").strip()
                return left_undone(f"the program ended with status {ended.returncode} and no "
                                   f"message" + (f": {said}" if said else ""), seconds)
            if surroundings_message(message):
                return left_undone(message, seconds, not message.startswith(STOPPED_MESSAGE))
            return RunOutcome(message=message, binary_seconds=seconds, phases=phases)
        t1 = time.perf_counter()
        try:
            outputs = check_outputs(work, case)
            refusal = analysis_refusal(outputs, case, desc, self.inputs.template_of(desc))
            if refusal is not None:
                # Nothing to analyse: the outputs were checked, and their numbers are not needed.
                phases["read"] = time.perf_counter() - t1
                return RunOutcome(status="ok", message=f"analysis: {refusal}",
                                  binary_seconds=seconds, phases=phases)
            result = outputs.result(case)
            t2 = time.perf_counter()
            phases["read"] = t2 - t1
            analysis = analysis_of(result, desc)
            phases["analysis"] = time.perf_counter() - t2
        except ResultError as e:
            # Outputs cut short or not made of numbers, from a run that said it went well: the run
            # failed, whatever the analysis would have said.
            phases["read_and_analysis"] = time.perf_counter() - t1
            return RunOutcome(message=f"outputs not usable: {e}", binary_seconds=seconds,
                              phases=phases)
        except (KelvorError, ValueError, OSError) as e:
            phases["read_and_analysis"] = time.perf_counter() - t1
            return RunOutcome(status="ok", message=f"analysis: {e}", binary_seconds=seconds,
                              phases=phases)
        return RunOutcome(status="ok", message="", analysis=analysis, binary_seconds=seconds,
                          phases=phases)


def analysis_refusal(outputs: Outputs, case: Case, desc: dict,
                     template: CaseTemplate | None = None) -> str | None:
    """The analysis's refusal of a run that ends before its steady part begins, told from
    the first and last time alone: in constant conditions at the end (the light cycle's
    analysis needs the rhythm's peaks), over the whole run (no window of the scan's own),
    with no options but "settle", it would find too few rows to analyse. None when the
    analysis is to be run. ``template``: the worker's template of the scan's case, which
    remembers the regimes of its schedules."""
    options = desc.get("analysis", {})
    if outputs.rows < MIN_STEADY_ROWS or set(options) - {"settle", "events"}:
        return None
    regime = light_regime(case.light, outputs.last_time) if template is None else \
        template.regime(case.light, outputs.last_time)
    if regime.cyclic:
        return None
    steady_from = settled_from(regime, outputs.first_time,
                               float(options.get("settle", SETTLE_HOURS)))
    if outputs.last_time >= steady_from:
        return None
    return str(too_few_rows(species_of(desc)[0], steady_from))


def _plain(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v


def analysis_of(result, desc: dict) -> dict:
    """The analysis kept in the database: per species its period (by peaks and by
    autocorrelation), phase, amplitude, mean and entrainment; the first species' period,
    confidence (autocorrelation strength) and entrainment also stand alone. With
    "events": SPECIES in the scan's analysis options, that species' peak times too."""
    from ..analysis import analyse, find_peaks, light_switches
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
        times, _ = find_peaks(result.times, result[marker], breaks=light_switches(result))
        out["events"] = [float(t) for t in times]
    return out
