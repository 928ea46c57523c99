"""One worker of a scan: runs a chunk of its runs, each in its own working directory.

    python3 -m kelvor.scan.chunk SCAN_DIR FIRST LAST [--no-db] [--scratch DIR|auto|none]

For each run number from FIRST to LAST: a run that a journal records as finished is done and
is only recorded (again, harmlessly) in the database; otherwise the binary runs in the worker's
scratch folder (see ``scratch``), or in place in the run's directory under the scan, and the
run's outcome is added to the worker's journal (see ``journal``): from then on it is done. It
goes into the database with the next batch. The files of a failed run, and those of a run that
went well when the scan keeps its outputs, are left in its directory under the scan before its
line is written; a run whose files are not kept leaves no directory. With --no-db (cluster array
tasks) only the journal is written and ``scan collect`` fills the database afterwards.

A worker holds a lock on each run it works on, and on its whole chunk when no one else holds any
of it, so two workers never run one run at once (see ``journal``).
A run whose binary was killed from outside (SIGKILL, SIGTERM, SIGINT, SIGHUP) was interrupted,
not failed: nothing is recorded and the next attempt runs it again. So is a run whose directory
a binary still works in (left running by a killed worker that ran it in place): it waits for a
later attempt.

Before its first run the worker checks that the program, the model's names and the case are
usable on its machine; if not, it leaves the whole chunk undone. A run that its surroundings
stop (a full or failing disk, the program not starting, a file the worker cannot write) is not
recorded, and the rest of the chunk is left undone too: the machine is at fault, not the runs.
The reason goes to the worker's standard error and to SCAN_DIR/undone/ (see ``journal``), for
``scan status``. The binary gets a parent-death signal, so it does not outlive its worker.

Exit status: 0 when every run of the chunk is recorded; 75 when some were left undone
(interrupted, held by another worker, the controlling scan went away, their surroundings, or the
worker was stopped by SIGTERM, SIGHUP or SIGINT, which kill its running binary), so that the
engine's job log marks the chunk for another attempt; 2 for bad arguments.
"""
from __future__ import annotations

import fcntl
import functools
import json
import os
import signal
import sys
import time
from pathlib import Path

from . import layout, runner
from .inprocess_runner import make_runner
from .db import DB_NAME, DatabaseBroken, DatabaseLocked, ResultsDB
from .journal import JournalWriter, RunLocks, UndoneLog, read_finished
from .scratch import SCRATCH_ENV, ScratchFolder, choose_place, land

EXIT_LEFT_UNDONE = 75
DESCRIPTION_NAME = "scan.json"
OWNER_ENV = "KELVOR_SCAN_OWNER"


def load_description(scan_dir: Path) -> dict:
    return json.loads((Path(scan_dir) / DESCRIPTION_NAME).read_text())


def owner_pid() -> int | None:
    """The process number of the controlling scan that started this worker, if it gave one
    ("parent": the process that started the worker, a Dask worker)."""
    owner = os.environ.get(OWNER_ENV, "")
    if owner == "parent":
        return os.getppid()
    try:
        return int(owner)
    except ValueError:
        return None


def owner_alive(pid: int | None) -> bool:
    """False once the controlling scan ``pid`` that started this worker has gone: the worker
    then ends after its current run instead of working through the chunk unwatched."""
    if pid is None:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def binary_works_in(path: str) -> bool:
    """Whether a binary holds its lock on the directory itself (one whose worker was killed
    may still be running there)."""
    fd = layout.open_run_folder(path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


class Recorder:
    """Puts the workers' outcomes into the database a batch at a time: one commit for many runs
    keeps the workers of a local scan from queueing for the database's write lock. A run is
    done once its journal line is written; its row follows within ``BATCH_SECONDS`` or
    ``BATCH_RUNS`` runs, and at the latest when the worker ends. A worker killed with rows
    still unwritten leaves them to the scan's collection of the journals, which the
    controlling scan does when its engine has ended."""

    BATCH_RUNS = 50
    BATCH_SECONDS = 1.0

    def __init__(self, db: ResultsDB | None):
        self.db = db
        self.waiting: list[dict] = []
        self.since = time.monotonic()

    @classmethod
    def open(cls, scan_dir: Path, use_db: bool) -> "Recorder":
        """A recorder into the scan's database, or into none (the journals only) when it is
        not asked for or cannot be opened: ``scan collect`` then fills it."""
        if not use_db:
            return cls(None)
        try:
            return cls(ResultsDB(scan_dir / DB_NAME))
        except (DatabaseBroken, DatabaseLocked) as e:
            print(f"kelvor scan worker: {e}; its runs stay in its journal", file=sys.stderr)
            return cls(None)

    def add(self, outcome: dict) -> None:
        if self.db is None:
            return
        self.waiting.append(outcome)
        if len(self.waiting) >= self.BATCH_RUNS or \
                time.monotonic() - self.since >= self.BATCH_SECONDS:
            self.flush()

    def flush(self) -> None:
        if self.db is not None and self.waiting:
            try:
                self.db.record_many(self.waiting)
            except (DatabaseBroken, DatabaseLocked) as e:
                # The journal holds these runs: a collect puts them in.
                print(f"kelvor scan worker: {e}; {len(self.waiting)} runs left to collect",
                      file=sys.stderr)
        self.waiting = []
        self.since = time.monotonic()


class Chunk:
    """A worker's chunk of runs and what it knows of them: the runs finished already (by the
    journals), whether it holds the whole chunk's lock, and which runs have a directory under
    the scan that an earlier attempt left (with the whole chunk held, no other worker makes
    one meanwhile)."""

    def __init__(self, scan_dir: Path, first: int, last: int, locks: RunLocks,
                 plan: list | None = None):
        self.scan_dir = scan_dir
        self.first, self.last = first, last
        self.locks = locks
        self.whole = locks.try_lock(first, last)
        self.plan = plan
        self.finished = read_finished(scan_dir, first, last, plan=plan)
        self.with_directory = existing_run_dirs(scan_dir, first, last)

    def take(self, run_id: int) -> bool:
        """Whether this worker may work on the run now: the whole chunk is held, or the run's
        own lock was free (it is then let go by ``give_back``)."""
        return self.whole or self.locks.try_lock(run_id, run_id)

    def give_back(self, run_id: int) -> None:
        if not self.whole:
            self.locks.unlock(run_id, run_id)

    def finished_meanwhile(self, run_id: int) -> dict | None:
        """The run's outcome if another worker finished it since the chunk's journals were
        read, looked up under the run's lock; none can have while the whole chunk is held."""
        if self.whole:
            return None
        return read_finished(self.scan_dir, run_id, run_id, plan=self.plan).get(run_id)

    def may_have_directory(self, run_id: int) -> bool:
        return not self.whole or run_id in self.with_directory


def existing_run_dirs(scan_dir: Path, first: int, last: int) -> set[int]:
    """The numbers from ``first`` to ``last`` of the runs with a directory under the scan."""
    try:
        fd = layout.open_scan_folder(scan_dir, layout.RUNS_DIR)
    except FileNotFoundError:
        return set()
    try:
        names = os.listdir(fd)
    finally:
        os.close(fd)
    return {int(n) for n in names if n.isdigit() and first <= int(n) <= last}


def run_one(chunk: Chunk, desc: dict, run_id: int, recorder: Recorder, journal: JournalWriter,
            run: runner.Runner, scratch: ScratchFolder | None = None) -> str:
    """Bring run ``run_id`` to its recorded state; returns "done", "busy" or "interrupted"."""
    done = chunk.finished.get(run_id)
    if done is None:
        if not chunk.take(run_id):
            return "busy"
        try:
            done = chunk.finished_meanwhile(run_id)
            if done is None:
                rd = f"{chunk.scan_dir}/runs/{run_id:06d}"  # the run's directory under the scan
                done = execute(rd, desc, run_id, run, scratch, chunk.may_have_directory(run_id))
                if done is None:
                    return "interrupted"
                try:
                    journal.append(run_id, done, flush=not chunk.whole)
                except OSError as e:
                    raise RunLeftUndone(f"its journal line could not be written: {e}") from None
        finally:
            chunk.give_back(run_id)
    recorder.add(done)
    return "done"


class RunLeftUndone(Exception):
    """The run's surroundings stopped it; the text says how. ``chunk``: the machine is at
    fault, and the rest of the chunk is left undone too."""

    def __init__(self, reason: str, chunk: bool = True):
        super().__init__(reason)
        self.chunk = chunk


make_run_dir = layout.make_run_folder


def earlier_attempt_removed(rd: str) -> bool:
    """Remove what an earlier, interrupted attempt at the run left in its directory, with the
    directory; False, touching nothing, when a binary still works there."""
    try:
        if binary_works_in(rd):
            return False
    except FileNotFoundError:
        return True
    remove_run_dir(rd)
    return True


remove_run_dir = layout.remove_run_folder


def execute(rd: str, desc: dict, run_id: int, run: runner.Runner, scratch: ScratchFolder | None,
            may_have_directory: bool = True) -> dict | None:
    """Run the binary, in the scratch folder when there is one, and leave in ``rd`` what the
    run left when it is kept; the outcome to record, or None when the run was interrupted
    (or a binary left running by a killed worker still works in ``rd``). ``may_have_directory``
    is False when ``rd`` is known not to be there."""
    try:
        return execute_here(rd, desc, run_id, run, scratch, may_have_directory)
    except OSError as e:
        raise RunLeftUndone(f"{e.filename or rd}: {e.strerror}") from None


def execute_here(rd: str, desc: dict, run_id: int, run: runner.Runner,
                 scratch: ScratchFolder | None, may_have_directory: bool) -> dict | None:
    if may_have_directory and not earlier_attempt_removed(rd):
        return None
    inputs = desc["input_sets"][run_id]
    start = time.perf_counter()
    if scratch is None:
        make_run_dir(rd)
        out = run.perform_run(desc, inputs, Path(rd))
        if not out.interrupted and not kept(desc, out):
            remove_run_dir(rd)
    else:
        scratch.clear_run()
        out = run.perform_run(desc, inputs, scratch)
        if not out.interrupted and kept(desc, out):
            landing = time.perf_counter()
            make_run_dir(rd)
            land(scratch.run, rd)
            out.phases["landing"] = time.perf_counter() - landing
    if out.undone is not None:
        # Where a signal from outside stopped the program alone, the machine may serve the rest.
        raise RunLeftUndone(out.undone, chunk=out.machine_at_fault)
    if out.interrupted:
        return None
    return {
        "run_id": run_id, "inputs": inputs, "status": out.status, "message": out.message,
        "analysis": out.analysis,
        "timing": {"host": host_name(),
                   "finished": finished_text(),
                   "seconds": time.perf_counter() - start,
                   "binary_seconds": out.binary_seconds,
                   **{f"{k}_seconds": v for k, v in out.phases.items()}},
    }


@functools.cache
def host_name() -> str:
    """The name of the machine the worker runs on, asked of the kernel once."""
    return os.uname().nodename


def finished_text() -> str:
    """The time now in UTC as ISO 8601 to the second ("2026-01-31T12:00:00+00:00"), made
    without the datetime module, which a worker need not import."""
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def kept(desc: dict, out: runner.RunOutcome) -> bool:
    """Whether the files that a run left stay in its directory: a failed run's always (they
    tell why), those of a run that went well when the scan asks to keep its outputs."""
    return out.status != "ok" or bool(desc.get("keep_outputs", True))


STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


class WorkerStopped(Exception):
    """A signal asked the worker to stop."""


def stop_on_signals() -> None:
    """SIGTERM, SIGHUP and SIGINT (an engine stopping its jobs, a cancelled array task) end the
    worker through its clean-up: the running binary is killed, the finished runs' rows are
    written, the scratch folder removed. A signal that the starting process ignored stays
    ignored."""
    def stop(signum, frame):
        for sig in STOP_SIGNALS:   # once: a second signal must not cut the clean-up short
            if signal.getsignal(sig) is stop:
                signal.signal(sig, signal.SIG_IGN)
        raise WorkerStopped(signum)
    for sig in STOP_SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, stop)


class StopDeferred:
    """Holds the stop signals back while a scratch folder is being made, so that a stop
    finds it either not begun or made and known to the clean-up."""

    def __enter__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def run_chunk(scan_dir: Path, first: int, last: int, use_db: bool = True,
              scratch_setting: str | None = None) -> int:
    stop_on_signals()
    scan_dir = Path(scan_dir)
    desc = load_description(scan_dir)
    undone = UndoneLog(scan_dir, first, last)
    recorder = Recorder.open(scan_dir, use_db)
    locks = RunLocks(scan_dir)
    journal = JournalWriter(scan_dir, first, last)
    scratch = None
    run = make_runner(desc)
    owner = owner_pid()
    left = 0
    try:
        chunk = Chunk(scan_dir, first, last, locks, desc["input_sets"])
        if len(chunk.finished) <= last - first:
            problem = run.surroundings_problem(desc)
            if problem is not None:
                undone.note(problem, (first, last))
                return EXIT_LEFT_UNDONE
            with StopDeferred():
                scratch = ScratchFolder.open(choose_place(scratch_setting, scan_dir))
        for run_id in range(first, last + 1):
            if not owner_alive(owner):
                undone.note("the scan that started the worker has gone", (run_id, last))
                left += last + 1 - run_id
                break
            try:
                if run_one(chunk, desc, run_id, recorder, journal, run, scratch) != "done":
                    left += 1
            except WorkerStopped as e:
                undone.note(f"the worker was stopped by {signal.Signals(e.args[0]).name}",
                            (run_id, last))
                left += last + 1 - run_id
                break
            except RunLeftUndone as e:
                if not e.chunk:
                    undone.note(str(e), (run_id, run_id))
                    left += 1
                    continue
                undone.note(str(e), (run_id, last))
                left += last + 1 - run_id
                break
    finally:
        if hasattr(run, "close"):
            run.close()
        if scratch is not None:
            scratch.close()
        journal.close()
        locks.close()
        recorder.flush()
        if recorder.db is not None:
            recorder.db.close()
    return EXIT_LEFT_UNDONE if left else 0


def main(argv=None) -> int:
    a = plain_arguments(sys.argv[1:] if argv is None else list(argv)) or parsed_arguments(argv)
    try:
        return run_chunk(a["scan_dir"], a["first"], a["last"], use_db=not a["no_db"],
                         scratch_setting=a["scratch"])
    except layout.LinkRefused as e:
        print(f"kelvor worker: {e}; runs {a['first']}-{a['last']} left undone", file=sys.stderr)
        return EXIT_LEFT_UNDONE


def plain_arguments(argv: list[str]) -> dict | None:
    """The arguments of an engine's usual command line, read without argparse (whose import
    is a tenth of a worker's start-up); None for anything else (help, an error), which
    ``parsed_arguments`` then reads or reports."""
    options = {"no_db": False, "scratch": None}
    positional = []
    args = iter(argv)
    for arg in args:
        if arg == "--no-db":
            options["no_db"] = True
        elif arg == "--scratch":
            options["scratch"] = next(args, None)
            if options["scratch"] is None:
                return None
        elif arg.startswith("--scratch="):
            options["scratch"] = arg[len("--scratch="):]
        elif arg.startswith("-") and not arg.lstrip("-").isdigit():
            return None
        else:
            positional.append(arg)
    try:
        scan_dir, first, last = positional
        return {"scan_dir": Path(scan_dir), "first": int(first), "last": int(last), **options}
    except ValueError:
        return None


def parsed_arguments(argv) -> dict:
    import argparse
    p = argparse.ArgumentParser(prog="python3 -m kelvor.scan.chunk",
                                description="Run a chunk of a scan's runs.")
    p.add_argument("scan_dir", type=Path)
    p.add_argument("first", type=int)
    p.add_argument("last", type=int)
    p.add_argument("--no-db", action="store_true",
                   help="write only the worker's journal (collect into the database later)")
    p.add_argument("--scratch", metavar="DIR|auto|none",
                   help=f"where runs work (default: ${SCRATCH_ENV}, else auto: /dev/shm when "
                        "the scan directory is on a disk)")
    return vars(p.parse_args(argv))
