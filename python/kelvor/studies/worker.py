"""One worker of a scan: runs a chunk of its runs, each in its own working directory.

    python3 -m kelvor.studies.chunk SCAN_DIR FIRST LAST [--no-db] [--scratch DIR|auto|none]

For each run number from FIRST to LAST: a run whose "result.json" exists is done and is only
recorded (again, harmlessly) in the database; otherwise its directory is laid out afresh, the
binary runs there (or in the worker's scratch folder, whose files then land there: see
``scratch``; a run that went well keeps its files unless the scan's "keep_outputs" is
false), and the outcome is written to "result.json" in one rename and then inserted
into the database with the next batch. With --no-db (cluster array tasks) only "result.json" is written and
``scan collect`` fills the database afterwards.

A run is held by a lock while it runs, so two workers never run it at once: a worker whose
binary runs in the run's directory locks the directory's ".lock" file (the binary locks the
directory itself), one with a scratch folder locks the directory itself, which makes no file
on the scan's disk. A worker of either kind that finds the other's lock held leaves the run
(see ``lock_run_dir``).
A run whose binary was killed from outside (SIGKILL, SIGTERM, SIGINT, SIGHUP) was interrupted,
not failed: nothing is recorded and the next attempt runs it again. So is a run whose directory
a binary still works in (left running by a killed worker): it waits for a later attempt.

Exit status: 0 when every run of the chunk is recorded; 75 when some were left undone
(interrupted, held by another worker, the controlling scan went away, or the worker was stopped
by SIGTERM, SIGHUP or SIGINT, which kill its running binary), so that the engine's job log marks
the chunk for another attempt; 2 for bad arguments.
"""
from __future__ import annotations

import fcntl
import json
import os
import signal
import sys
import time
from pathlib import Path

from . import runner
from .db import DB_NAME, ResultsDB
from .layout import LOCK_NAME, RESULT_NAME, read_result, write_json_atomically
from .scratch import SCRATCH_ENV, ScratchFolder, choose_place, land

EXIT_LEFT_UNDONE = 75
DESCRIPTION_NAME = "scan.json"
OWNER_ENV = "KELVOR_SCAN_OWNER"


def load_description(scan_dir: Path) -> dict:
    return json.loads((Path(scan_dir) / DESCRIPTION_NAME).read_text())


def owner_alive() -> bool:
    """False once the controlling scan that started this worker has gone: the worker then ends
    after its current run instead of working through the chunk unwatched."""
    pid = os.environ.get(OWNER_ENV)
    if not pid:
        return True
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except (PermissionError, ValueError):
        return True
    return True


def clear_run_dir(path: str) -> None:
    """Remove all that a run's directory holds but its lock."""
    for entry in os.scandir(path):
        if entry.name == LOCK_NAME:
            continue
        if entry.is_dir(follow_symlinks=False):
            import shutil
            shutil.rmtree(entry.path)
        else:
            os.unlink(entry.path)


def binary_works_in(path: str) -> bool:
    """Whether a binary holds its lock on the directory itself (one whose worker was killed
    may still be running there)."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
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
    done once its "result.json" is written; its row follows within ``BATCH_SECONDS`` or
    ``BATCH_RUNS`` runs, and at the latest when the worker ends. A worker killed with rows
    still unwritten leaves them to the scan's collection of the result files, which the
    controlling scan does when its engine has ended."""

    BATCH_RUNS = 50
    BATCH_SECONDS = 1.0

    def __init__(self, db: ResultsDB | None):
        self.db = db
        self.waiting: list[dict] = []
        self.since = time.monotonic()

    def add(self, outcome: dict) -> None:
        if self.db is None:
            return
        self.waiting.append(outcome)
        if len(self.waiting) >= self.BATCH_RUNS or \
                time.monotonic() - self.since >= self.BATCH_SECONDS:
            self.flush()

    def flush(self) -> None:
        if self.db is not None and self.waiting:
            self.db.record_many(self.waiting)
        self.waiting = []
        self.since = time.monotonic()


def run_one(scan_dir: Path, desc: dict, run_id: int, recorder: Recorder,
            scratch: ScratchFolder | None = None) -> str:
    """Bring run ``run_id`` to its recorded state; returns "done", "busy" or "interrupted"."""
    rd = f"{scan_dir}/runs/{run_id:06d}"  # as layout.run_dir, without a Path for each run
    result = f"{rd}/{RESULT_NAME}"
    # A directory made just now holds no result yet: the look for one is left to the second
    # look, under the lock.
    done = None if make_run_dir(rd) else read_result(result)
    if done is None:
        lock = lock_run_dir(rd, in_place=scratch is None)
        if lock is None:
            return "busy"
        try:
            # Another worker may have finished it between the first look and the lock.
            done = read_result(result)
            if done is None:
                done = execute(rd, desc, run_id, scratch)
                if done is None:
                    return "interrupted"
                write_json_atomically(result, done)
        finally:
            os.close(lock)
    recorder.add(done)
    return "done"


def lock_run_dir(rd: str, in_place: bool) -> int | None:
    """The descriptor that holds the run's lock, or None when another worker holds it.

    In place, the lock is an flock on the directory's ".lock" file, since the binary takes
    the one on the directory itself; ``execute`` then makes sure no binary holds that.
    With a scratch folder, the lock is the directory's own flock, taken only when no worker
    that runs in place holds ".lock": each kind of worker takes its own lock first and then
    looks at the other's, so of two that look at once at least one sees the other's lock
    held, and leaves. The lock files name no holder: no one is told who holds a run."""
    if in_place:
        return flock_or_none(os.open(f"{rd}/{LOCK_NAME}",
                                     os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644))
    fd = flock_or_none(os.open(rd, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
    if fd is not None and lock_file_held(rd):
        os.close(fd)
        return None
    return fd


def flock_or_none(fd: int) -> int | None:
    """``fd`` with an exclusive flock taken on it without waiting; None (``fd`` closed) when
    another holds one."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def lock_file_held(rd: str) -> bool:
    """Whether a worker that runs in place holds the run's ".lock" file."""
    try:
        fd = os.open(f"{rd}/{LOCK_NAME}", os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    held = flock_or_none(fd) is None
    if not held:
        os.close(fd)
    return held


def make_run_dir(path: str) -> bool:
    """The run's directory, made if it is not there (with its parents for the first run);
    whether it was made now."""
    try:
        os.mkdir(path)
    except FileExistsError:
        return False
    except FileNotFoundError:
        os.makedirs(path, exist_ok=True)
    return True


def execute(rd: str, desc: dict, run_id: int, scratch: ScratchFolder | None) -> dict | None:
    """Run the binary, in the scratch folder when there is one, and leave in ``rd`` what the
    run left; the outcome to record, or None when the run was interrupted."""
    if scratch is None and binary_works_in(rd):
        return None
    clear_run_dir(rd)  # what an earlier, interrupted attempt left
    inputs = desc["input_sets"][run_id]
    start = time.perf_counter()
    if scratch is None:
        out = runner.perform_run(desc, inputs, Path(rd))
        if not out.interrupted and not kept(desc, out):
            clear_run_dir(rd)
    else:
        scratch.clear_run()
        out = runner.perform_run(desc, inputs, scratch.run, scratch.inputs)
        if not out.interrupted and kept(desc, out):
            landing = time.perf_counter()
            land(scratch.run, rd)
            out.phases["landing"] = time.perf_counter() - landing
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


_host: list[str] = []


def host_name() -> str:
    """The name of the machine the worker runs on, asked of the kernel once."""
    if not _host:
        _host.append(os.uname().nodename)
    return _host[0]


def finished_text() -> str:
    """The time now in UTC as ISO 8601 to the second ("2026-01-31T12:00:00+00:00"), made
    without the datetime module, which a worker need not import."""
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def kept(desc: dict, out: runner.RunOutcome) -> bool:
    """Whether the files that a run left stay in its directory: a failed run's always (they
    tell why), those of a run that went well when the scan asks to keep its outputs."""
    return out.status != "ok" or bool(desc.get("keep_outputs", True))


class WorkerStopped(Exception):
    """A signal asked the worker to stop."""


def stop_on_signals() -> None:
    """SIGTERM, SIGHUP and SIGINT (an engine stopping its jobs, a cancelled array task) end the
    worker through its clean-up: the running binary is killed, the finished runs' rows are
    written, the scratch folder removed. A signal that the starting process ignored stays
    ignored."""
    def stop(signum, frame):
        raise WorkerStopped(signum)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, stop)


def run_chunk(scan_dir: Path, first: int, last: int, use_db: bool = True,
              scratch_setting: str | None = None) -> int:
    stop_on_signals()
    scan_dir = Path(scan_dir)
    desc = load_description(scan_dir)
    recorder = Recorder(ResultsDB(scan_dir / DB_NAME) if use_db else None)
    scratch = ScratchFolder.open(choose_place(scratch_setting, scan_dir))
    left = 0
    try:
        for run_id in range(first, last + 1):
            if not owner_alive():
                left += last + 1 - run_id
                break
            try:
                if run_one(scan_dir, desc, run_id, recorder, scratch) != "done":
                    left += 1
            except WorkerStopped:
                left += last + 1 - run_id
                break
    finally:
        if scratch is not None:
            scratch.close()
        recorder.flush()
        if recorder.db is not None:
            recorder.db.close()
    return EXIT_LEFT_UNDONE if left else 0


def main(argv=None) -> int:
    a = plain_arguments(sys.argv[1:] if argv is None else list(argv)) or parsed_arguments(argv)
    return run_chunk(a["scan_dir"], a["first"], a["last"], use_db=not a["no_db"],
                     scratch_setting=a["scratch"])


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
    p = argparse.ArgumentParser(prog="python3 -m kelvor.studies.chunk",
                                description="Run a chunk of a scan's runs.")
    p.add_argument("scan_dir", type=Path)
    p.add_argument("first", type=int)
    p.add_argument("last", type=int)
    p.add_argument("--no-db", action="store_true",
                   help="write only each run's result.json (collect into the database later)")
    p.add_argument("--scratch", metavar="DIR|auto|none",
                   help=f"where runs work (default: ${SCRATCH_ENV}, else auto: /dev/shm when "
                        "the scan directory is on a disk)")
    return vars(p.parse_args(argv))
