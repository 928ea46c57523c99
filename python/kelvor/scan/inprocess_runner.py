"""A scan's runs in the worker's own process: the program's driver in the extension module
kelvor._core solves each run on a thread of the worker's, from the texts of its input files,
and hands its tables back. What is recorded is what the process path records for the same run:
the run's own failure with the program's message, the outputs refused when a number in them is
not finite (naming file, row and column), and the analysis made of the numbers as the output
files hold them (six decimals). The files a run leaves are the process path's too: the inputs
the program did not read (it deletes each one it reads), a failed run's ReturnMsg.txt, and,
when the scan keeps its outputs, the program's own output files, by its own writer.
"""
from __future__ import annotations

import math
import resource
import signal
import time
from pathlib import Path

from ..errors import KelvorError, ResultError
from ..files import number_text
from .outputs import STOPPED_MESSAGE, surroundings_message
from .process import Surroundings
from .runner import Runner, RunOutcome, analysis_of, analysis_refusal, left_undone
from .scratch import ScratchFolder

RETURN_MESSAGE = "ReturnMsg.txt"
# The tables that the program writes as files of numbers, by the name of their file.
TABLE_FILES = (("time", "Time.txt"), ("data", "Data.txt"), ("light", "LD.txt"),
               ("temperature", "Temp.txt"))


def load_core(binary: str | None = None):
    """The extension module beside the scan's program (as kelvor.locate finds it)."""
    from .. import inprocess
    return inprocess.core(binary)


def module_found(binary: str | None = None) -> bool:
    """Whether this machine has the extension module for the program ``binary``."""
    from ..locate import find_extension
    try:
        find_extension(binary)
    except KelvorError:
        return False
    return True


class TableSummary:
    """What the analysis's refusal needs of a run's tables, as ``outputs.Outputs`` has it from
    the files: the rows and the first and last time (six decimals)."""

    def __init__(self, rows: int, first_time: float, last_time: float):
        self.rows = rows
        self.first_time = first_time
        self.last_time = last_time


class InprocessRunner(Runner):
    """A worker's runs, solved in-process one after another on a pool of one thread, kept
    from run to run; it takes the place of ``Runner`` with the same ``perform_run``."""

    def __init__(self, binary: str | None = None):
        super().__init__()
        self.binary = binary
        self._pool = None
        self._core = None

    def core(self):
        if self._core is None:
            self._core = load_core(self.binary)
        return self._core

    def pool(self):
        if self._pool is None:
            self._pool = self.core().Ensemble(1)
        return self._pool

    def drop_pool(self, sig: int = signal.SIGTERM) -> None:
        """Stop what the pool runs and let it go (a stopped pool takes no more runs)."""
        if self._pool is not None:
            self._pool.stop(sig)
            self._pool.join()
            self._pool = None

    def surroundings_problem(self, desc: dict) -> str | None:
        """As the process path's (the program, names and case usable here), and the
        extension module beside the program loaded."""
        problem = super().surroundings_problem(desc)
        if problem is None:
            try:
                self.core()
            except (KelvorError, ImportError, OSError) as e:
                problem = f"the extension module kelvor._core is not usable here: {e}"
        return problem

    def perform_run(self, desc: dict, inputs: dict, place: Path | ScratchFolder,
                    shared_dir: Path | None = None) -> RunOutcome:
        """Make the run's inputs, solve it in-process and analyse its tables; the files it
        leaves (see the module's text) go into ``place`` (a run's directory, or a scratch
        folder's run folder), the shared inputs as links to ``shared_dir``. A run that its
        surroundings stop (the case not usable here, a file that cannot be written) is left
        undone, as on the process path."""
        try:
            return self.run_here(desc, inputs, place, shared_dir)
        except Surroundings as e:
            return left_undone(str(e))

    def run_here(self, desc: dict, inputs: dict, place: Path | ScratchFolder,
                 shared_dir: Path | None) -> RunOutcome:
        t0 = time.perf_counter()
        try:
            case, hours, texts = self.inputs.run_inputs(desc, inputs)
        except (KelvorError, ValueError, KeyError, TypeError) as e:
            return RunOutcome(message=f"inputs not usable: {e}")
        start = time.perf_counter()
        phases = {"layout": start - t0}
        member, timed_out, cpu = self.solve(texts, case.model, number_text(hours),
                                            desc.get("timeout"))
        seconds = time.perf_counter() - start
        phases["run_cpu"] = cpu
        if timed_out:
            return RunOutcome(message=f"no result within {desc['timeout']:g} s (the scan's "
                                      "timeout)", binary_seconds=seconds)
        if member.stopped:
            return left_undone(f"the run was stopped: {member.error}", seconds, False)
        if not member.ok:
            message = member.error.strip() or "the run failed (exit 1)"
            if surroundings_message(message):
                return left_undone(message, seconds, not message.startswith(STOPPED_MESSAGE))
            self.leave_failed(unconsumed(texts, member), place, shared_dir, message)
            return RunOutcome(message=message, binary_seconds=seconds, phases=phases)
        outcome = self.analysed(member, case, desc, phases, seconds)
        if outcome.status != "ok" or bool(desc.get("keep_outputs", True)):
            self.leave_files(unconsumed(texts, member), place, shared_dir, member)
        member.release()
        return outcome

    def solve(self, texts: dict, model: str, tmax: str, timeout: float | None):
        """The finished run (a kelvor._core Member), whether the scan's timeout stopped it,
        and the CPU seconds this process spent meanwhile (the run's thread, the wait aside).
        A stop of the worker (an exception from a signal's handler) stops the run too."""
        pool = self.pool()
        timer = RunTimer(self, timeout)
        cpu = process_cpu()
        try:
            with timer:
                pool.add(texts, model, tmax)
                member = pool.next()
        except BaseException:
            self.drop_pool()
            raise
        if timer.fired:
            self.drop_pool()
        return member, timer.fired, process_cpu() - cpu

    def analysed(self, member, case, desc: dict, phases: dict, seconds: float) -> RunOutcome:
        """The outcome of a run that went well: its tables refused when a number in them is
        not finite, else its analysis (or the analysis's refusal of a run too short)."""
        t = time.perf_counter()
        try:
            tables = finite_tables(member, case, self.core())
        except ResultError as e:
            return RunOutcome(message=f"outputs not usable: {e}", binary_seconds=seconds,
                              phases=phases)
        times = tables["time"][:, 0]
        ends = as_written(self.core(), times[[0, -1]]) if len(times) else [math.nan] * 2
        phases["read"] = time.perf_counter() - t
        try:
            refusal = analysis_refusal(TableSummary(len(times), float(ends[0]), float(ends[-1])),
                                       case, desc, self.inputs.template_of(desc))
            if refusal is not None:
                return RunOutcome(status="ok", message=f"analysis: {refusal}",
                                  binary_seconds=seconds, phases=phases)
            result = result_as_written(self.core(), as_written(self.core(), times),
                                       tables["data"], case)
            t = time.perf_counter()
            analysis = analysis_of(result, desc)
            phases["analysis"] = time.perf_counter() - t
        except (KelvorError, ValueError, OSError) as e:
            return RunOutcome(status="ok", message=f"analysis: {e}", binary_seconds=seconds,
                              phases=phases)
        return RunOutcome(status="ok", message="", analysis=analysis, binary_seconds=seconds,
                          phases=phases)

    def leave_failed(self, texts: dict, place, shared_dir, message: str) -> None:
        """What a failed run of the program leaves: the inputs it did not read (the program
        deletes each input as it reads it) and its message."""
        work = self.lay_out(texts, place, shared_dir)
        try:
            with open(f"{work}/{RETURN_MESSAGE}", "wb") as f:
                f.write(message.encode())
        except OSError as e:
            raise Surroundings(f"{work}/{RETURN_MESSAGE}: cannot be written ({e.strerror})") \
                from None

    def leave_files(self, texts: dict, place, shared_dir, member) -> None:
        """What a run of the program leaves: the inputs it did not read, then its outputs by
        the program's own writer."""
        work = self.lay_out(texts, place, shared_dir)
        try:
            member.write(str(work))
        except RuntimeError as e:  # the writer's failure, with the system's reason
            raise Surroundings(f"the run's outputs could not be written in {work}: {e}") \
                from None

    def lay_out(self, texts: dict, place, shared_dir) -> Path:
        work = place.run if isinstance(place, ScratchFolder) else place
        try:
            self.inputs.write_inputs(texts, place, shared_dir)
        except OSError as e:
            raise Surroundings(f"the run's files could not be written in {work}: "
                               f"{e.strerror}") from None
        return work

    def close(self) -> None:
        self.drop_pool()


class RunTimer:
    """The scan's timeout of a run: SIGALRM after ``timeout`` seconds stops the pool's run
    (its handler runs while the worker waits for it), and ``fired`` tells it happened."""

    def __init__(self, owner: InprocessRunner, timeout: float | None):
        self.owner = owner
        self.timeout = timeout
        self.fired = False
        self._before = None

    def _alarm(self, signum, frame):
        self.fired = True
        if self.owner._pool is not None:
            self.owner._pool.stop(signal.SIGALRM)

    def __enter__(self):
        if self.timeout is not None:
            self._before = signal.signal(signal.SIGALRM, self._alarm)
            signal.setitimer(signal.ITIMER_REAL, float(self.timeout))
        return self

    def __exit__(self, *exc):
        if self.timeout is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self._before)


def unconsumed(texts: dict, member) -> dict:
    """The texts of the inputs that the run did not read."""
    return {name: texts[name] for name in member.unconsumed}


def process_cpu() -> float:
    """User and system seconds of every thread of this process."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def finite_tables(member, case, core) -> dict:
    """The run's tables that the program writes as files of numbers, by kind; ResultError
    naming the file, row and column (with the recorded quantity for Data.txt) of the first
    number in them that is not finite, as the process path's check of the files says it."""
    import numpy as np
    tables = {}
    for kind, file_name in TABLE_FILES:
        table = member.table(kind)
        if table is None:
            continue
        tables[kind] = table
        bad = ~np.isfinite(table)
        if bad.any():
            row, column = (int(k) for k in np.argwhere(bad)[0])
            field = core.format_table(table[row:row + 1, column:column + 1], "\t").strip()
            name = f" ({case.names.label(case.outputs[column])})" \
                if kind == "data" and column < len(case.outputs) else ""
            raise ResultError(f"{file_name}: {field.decode()} at row {row + 1}, column "
                              f"{column + 1}{name}: not a finite number")
    return tables


def as_written(core, values):
    """The numbers as the program's files hold them: formatted by its own formatter, read
    back (the process path analyses the files' six decimals, and so must this one)."""
    import numpy as np
    if values.size == 0:
        return np.asarray(values, dtype=float)
    separator = "\n" if values.ndim == 1 else "\t"
    parsed = np.fromstring(core.format_table(values, separator), sep=" ")
    return parsed.reshape(values.shape)


def result_as_written(core, times, data, case):
    """The Result the process path reads from the run's Time.txt and Data.txt."""
    from ..result import Result
    result = Result(times, as_written(core, data), case.outputs, case.names)
    result.schedule = case.light
    return result


def make_runner(desc: dict) -> Runner:
    """The runner the scan's description asks for: in-process, or a process per run."""
    if desc.get("runner") == "inprocess":
        return InprocessRunner(desc.get("binary"))
    return Runner()
