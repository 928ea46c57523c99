"""The record of a scan's finished runs, and the locks that keep two workers off one run.

    SCAN_DIR/journal/FIRST-LAST.HOST.PID.TAG   one worker's journal, for its chunk FIRST..LAST:
                                               a line per run it finished, "RUN_ID<TAB>outcome
                                               as JSON"; made at its first finished run
    SCAN_DIR/runs.lock                         a worker's lock on run N is one on byte N of it
    SCAN_DIR/undone/FIRST-LAST.HOST.PID.TAG    why a worker left runs of its chunk undone (its
                                               surroundings), a JSON object a line

A run is done once its line is in a journal. Each journal has one writer, the worker that made
it under a name no other takes, so its lines never interleave with another's, on a shared file
system too. A worker killed in the middle of a line leaves that line without its line end:
a reader ignores it, and the run is done again. The lines of a worker's journal are not
flushed to the disk one by one (a run's outputs were not either): a crash of the machine may
lose the last runs, which are then run again.

The locks are open-file-description locks on byte ranges of one file: a worker takes its whole
chunk at once when it can, and then no one else can work on, or finish, any run of it while
it lives; the journals read once at its start say which are done. Where part of the chunk is
held (a worker of an overlapping chunk, from a scan cut anew, or one left running by a killed
scan), it takes run by run, and looks at the journals again under each run's lock. The kernel
drops the locks of a worker that ends or is killed.
"""
from __future__ import annotations

import errno
import fcntl
import json
import os
import struct
import sys
import datetime
from pathlib import Path

from . import layout

JOURNAL_DIR = "journal"
RUN_LOCKS_NAME = "runs.lock"
LEGACY_JOURNAL_SUFFIX = ".migrated"


class JournalWriter:
    """One worker's journal for the chunk ``first``..``last``, made at its first line."""

    def __init__(self, scan_dir: Path | str, first: int, last: int):
        self.scan_dir = scan_dir
        self.folder = f"{scan_dir}/{JOURNAL_DIR}"
        self.name = f"{first:06d}-{last:06d}.{os.uname().nodename}.{os.getpid()}." \
                    f"{os.urandom(4).hex()}"
        self.fd: int | None = None

    def append(self, run_id: int, outcome: dict, flush: bool = False) -> None:
        """Add the run's line; ``flush`` also makes it reach the file's storage before this
        returns, for a reader on another machine that looks as soon as the run's lock is let
        go."""
        if self.fd is None:
            self.fd = self._create()
        data = memoryview(record_line(run_id, outcome).encode())
        while data:
            data = data[os.write(self.fd, data):]
        if flush:
            os.fsync(self.fd)

    def _create(self) -> int:
        folder = layout.open_scan_folder(self.scan_dir, JOURNAL_DIR, create=True)
        try:
            return os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND |
                           layout.NO_LINK, 0o644, dir_fd=folder)
        finally:
            os.close(folder)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def record_line(run_id: int, outcome: dict) -> str:
    """A run's line in a journal."""
    return f"{run_id}\t{json.dumps(outcome)}\n"


def chunk_of(journal_name: str) -> tuple[int, int] | None:
    """The runs a journal's name says it may hold, or None for a name that is not a journal's."""
    first, dash, last = journal_name.partition(".")[0].partition("-")
    if not dash or not first.isdigit() or not last.isdigit():
        return None
    return int(first), int(last)


# What a journal's outcome may hold: the keys a worker writes, and those of its analysis.
OUTCOME_STATUSES = ("ok", "failed")
ANALYSIS_KEYS = frozenset({"period", "period_confidence", "entrained", "species", "events"})


class JournalFault:
    """A journal's line that is no record: where it is and what is wrong with it."""

    def __init__(self, journal: str, line: int, reason: str, run_id: int | None = None):
        self.journal, self.line, self.reason, self.run_id = journal, line, reason, run_id

    def __str__(self) -> str:
        return f"{JOURNAL_DIR}/{self.journal} line {self.line}: {self.reason}; left out"


def read_finished(scan_dir: Path | str, first: int = 0, last: int | None = None,
                  known: set[int] | frozenset = frozenset(), plan: list | None = None,
                  faults: list | None = None) -> dict[int, dict]:
    """The outcomes of the finished runs numbered ``first`` to ``last`` (all when ``last`` is
    None) but those in ``known``, from every journal whose chunk meets that range. A line cut
    short by its writer's death is no record. Nor is a whole line that is not a run's outcome
    (see ``outcome_fault``; with ``plan``, the input sets by run number, its inputs must be
    the run's): it is added to ``faults`` when given, unless another line records the run."""
    try:
        folder = layout.open_scan_folder(scan_dir, JOURNAL_DIR)
    except FileNotFoundError:
        return {}
    finished: dict[int, dict] = {}
    found: list[JournalFault] = []
    try:
        for name in sorted(os.listdir(folder)):
            chunk = chunk_of(name)
            if chunk is None or chunk[1] < first or (last is not None and chunk[0] > last):
                continue
            try:
                text = read_journal(name, folder)
            except (FileNotFoundError, IsADirectoryError):
                continue
            for run_id, outcome in journal_lines(text, first, last, known, plan, name, found):
                finished.setdefault(run_id, outcome)
    finally:
        os.close(folder)
    if faults is not None:
        faults += [f for f in found if f.run_id is None or f.run_id not in finished]
    return finished


def read_journal(name: str, folder: int) -> bytes:
    """The journal ``name`` in the journal folder ``folder``, opened following no link."""
    try:
        fd = os.open(name, os.O_RDONLY | layout.NO_LINK, dir_fd=folder)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise layout.LinkRefused(layout.folder_path(folder, name)) from None
        raise
    try:
        chunks = []
        while data := os.read(fd, 1 << 20):
            chunks.append(data)
    finally:
        os.close(fd)
    return b"".join(chunks)


def journal_lines(text: bytes, first: int, last: int | None,
                  known: set[int] | frozenset = frozenset(), plan: list | None = None,
                  name: str = "", faults: list | None = None):
    """(run number, outcome) of each whole line of a journal for a run in the range and not
    in ``known`` (whose outcomes are not parsed); the lines that are no records go to
    ``faults``."""
    lines = text.split(b"\n")
    for number_of_line, line in enumerate(lines[:-1], 1):  # after the last line end: cut short
        number, tab, record = line.partition(b"\t")
        if not tab or not number.isdigit():
            if faults is not None and line.strip():
                faults.append(JournalFault(name, number_of_line, "not a run number, a tab and "
                                           "an outcome"))
            continue
        run_id = int(number)
        if run_id < first or (last is not None and run_id > last) or run_id in known:
            continue
        try:
            outcome = json.loads(record)
        except ValueError:
            outcome = None
            reason = "the outcome is not JSON"
        else:
            reason = outcome_fault(run_id, outcome, plan)
        if reason is None:
            yield run_id, outcome
        elif faults is not None:
            faults.append(JournalFault(name, number_of_line, f"run {run_id}: {reason}", run_id))


def outcome_fault(run_id: int, outcome, plan: list | None = None) -> str | None:
    """What makes ``outcome`` no record of run ``run_id``, or None when it is one."""
    if not isinstance(outcome, dict):
        return "the outcome is not a JSON object"
    if type(outcome.get("run_id")) is not int or outcome["run_id"] != run_id:
        return f"the outcome is of run {outcome.get('run_id')!r}"
    if outcome.get("status") not in OUTCOME_STATUSES:
        return f"unknown status {outcome.get('status')!r}"
    if not isinstance(outcome.get("message", ""), str):
        return "the message is not a text"
    inputs = outcome.get("inputs")
    if not isinstance(inputs, dict):
        return "no inputs"
    if plan is not None and (run_id >= len(plan) or plan[run_id] != inputs):
        return "its inputs are not the run's"
    return analysis_fault(outcome.get("analysis")) or timing_fault(outcome.get("timing"))


def analysis_fault(analysis) -> str | None:
    if analysis is None:
        return None
    if not isinstance(analysis, dict):
        return "the analysis is not a JSON object"
    unknown = sorted(set(analysis) - ANALYSIS_KEYS)
    if unknown:
        return f"unknown analysis keys {', '.join(map(repr, unknown))}"
    for key in ("period", "period_confidence"):
        value = analysis.get(key)
        if value is not None and (type(value) not in (int, float)):
            return f"analysis {key} {value!r} is not a number"
    if analysis.get("entrained") not in (None, True, False):
        return f"analysis entrained {analysis['entrained']!r} is not true or false"
    if not isinstance(analysis.get("species", {}), dict):
        return "analysis species is not a JSON object"
    return None


def timing_fault(timing) -> str | None:
    if timing is not None and not isinstance(timing, dict):
        return "the timing is not a JSON object"
    return None


UNDONE_DIR = "undone"


class UndoneLog:
    """Where a worker says why it left runs undone: its standard error (its log) and a file of
    its own under SCAN_DIR/undone/, made at its first line, for ``scan status``."""

    def __init__(self, scan_dir: Path | str, first: int, last: int, err=None):
        self.scan_dir = scan_dir
        self.first, self.last = first, last
        self.host = os.uname().nodename
        self.name = f"{first:06d}-{last:06d}.{self.host}.{os.getpid()}.{os.urandom(4).hex()}"
        self.err = err

    def note(self, reason: str, run_ids: tuple[int, int]) -> None:
        """That the runs ``run_ids`` (first and last) were left undone, and why."""
        a, b = run_ids
        runs = f"run {a}" if a == b else f"runs {a} to {b}"
        line = f"kelvor scan worker on {self.host}: {runs} left undone: {reason}\n"
        (self.err or sys.stderr).write(line)
        (self.err or sys.stderr).flush()
        # To the microsecond: two workers' notes in one second must still read in their order,
        # as the latest said about a run is its reason.
        when = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")
        record = {"first": a, "last": b, "host": self.host, "reason": reason, "time": when}
        try:
            folder = layout.open_scan_folder(self.scan_dir, UNDONE_DIR, create=True)
            try:
                fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_APPEND | layout.NO_LINK,
                             0o644, dir_fd=folder)
            finally:
                os.close(folder)
            try:
                os.write(fd, (json.dumps(record) + "\n").encode())
            finally:
                os.close(fd)
        except OSError:
            pass  # a scan directory that takes no more: the log has it


def read_undone(scan_dir: Path | str) -> list[dict]:
    """What the workers said about the runs they left undone, oldest first."""
    try:
        folder = layout.open_scan_folder(scan_dir, UNDONE_DIR)
    except (FileNotFoundError, NotADirectoryError):
        return []
    records = []
    try:
        texts = []
        for name in sorted(os.listdir(folder)):
            try:
                texts.append(read_journal(name, folder))
            except (OSError, layout.LinkRefused):
                continue
    finally:
        os.close(folder)
    for text in texts:
        for line in text.split(b"\n")[:-1]:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and isinstance(record.get("reason"), str) and \
                    type(record.get("first")) is int and type(record.get("last")) is int:
                records.append(record)
    return sorted(records, key=lambda r: str(r.get("time", "")))


RETIRED_DIR = "retried"


def retire_lines(scan_dir: Path | str, run_ids: set[int]) -> None:
    """Move the journal lines of ``run_ids`` into journal/retried/ (a file of the same name
    for each journal), each journal that held some written anew without them, so that
    those runs are undone. For a scan whose workers have all ended: one that still
    appends to a journal written anew would lose its lines (the runs are then run again)."""
    if not run_ids:
        return
    try:
        folder = layout.open_scan_folder(scan_dir, JOURNAL_DIR)
    except FileNotFoundError:
        return
    try:
        for name in sorted(os.listdir(folder)):
            if chunk_of(name) is None:
                continue
            lines = read_journal(name, folder).splitlines(keepends=True)
            going = [line_of_run(ln) in run_ids for ln in lines]
            if any(going):
                retired = layout.open_folder(RETIRED_DIR, folder, create=True)
                try:
                    append_at(retired, name, b"".join(ln for ln, g in zip(lines, going) if g))
                finally:
                    os.close(retired)
                replace_at(folder, name, b"".join(ln for ln, g in zip(lines, going) if not g))
    finally:
        os.close(folder)


def line_of_run(line: bytes) -> int | None:
    """The run number a journal's line starts with, or None."""
    number = line.partition(b"\t")[0]
    return int(number) if number.isdigit() else None


def append_at(folder: int, name: str, data: bytes) -> None:
    write_at(folder, name, data, os.O_APPEND)


def replace_at(folder: int, name: str, data: bytes) -> None:
    """The file ``name`` in ``folder`` replaced in one step by one holding ``data``."""
    tmp = f".{name}.tmp{os.getpid()}"
    write_at(folder, tmp, data, os.O_TRUNC)
    os.replace(tmp, name, src_dir_fd=folder, dst_dir_fd=folder)


def write_at(folder: int, name: str, data: bytes, mode: int) -> None:
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | mode | layout.NO_LINK, 0o644, dir_fd=folder)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class RunLocks:
    """A worker's locks on runs: byte N of SCAN_DIR/runs.lock for run N. They belong to this
    open file description, so two of them conflict even in one process, a child started by the
    worker holds none, and the kernel drops them when the worker ends."""

    def __init__(self, scan_dir: Path | str):
        path = f"{scan_dir}/{RUN_LOCKS_NAME}"
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CREAT | layout.NO_LINK, 0o644)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise layout.LinkRefused(path) from None
            raise

    def try_lock(self, first: int, last: int) -> bool:
        """Whether runs ``first``..``last`` are now all held here; none is taken when another
        holds one of them."""
        return self._set(fcntl.F_WRLCK, first, last)

    def unlock(self, first: int, last: int) -> None:
        self._set(fcntl.F_UNLCK, first, last)

    def _set(self, kind: int, first: int, last: int) -> bool:
        # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for these locks)
        request = struct.pack("hhqqi4x", kind, os.SEEK_SET, first, last - first + 1, 0)
        try:
            fcntl.fcntl(self.fd, fcntl.F_OFD_SETLK, request)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EACCES):
                return False
            raise
        return True

    def close(self) -> None:
        os.close(self.fd)


def migrate_results(scan_dir: Path | str, n_runs: int) -> int:
    """Put the outcomes that runs of a scan started by an earlier version of the front end left
    in their directories ("runs/NNNNNN/result.json") into a journal of their own, once, so that
    they stay done; returns how many. The files themselves are left as they are."""
    from .layout import read_result
    folder = Path(scan_dir) / JOURNAL_DIR
    runs = Path(scan_dir) / "runs"
    name = f"{0:06d}-{max(n_runs - 1, 0):06d}{LEGACY_JOURNAL_SUFFIX}"
    if (folder / name).exists():
        return 0
    lines = []
    if runs.is_dir():
        for entry in sorted(os.scandir(runs), key=lambda e: e.name):
            if entry.name.isdigit() and int(entry.name) < n_runs:
                outcome = read_result(f"{entry.path}/result.json")
                if outcome is not None:
                    lines.append(record_line(int(entry.name), outcome))
    # Written even when empty (a new scan's), so that the look through the runs' directories
    # is made once.
    try:
        os.close(layout.open_scan_folder(scan_dir, JOURNAL_DIR, create=True))
        tmp = folder / f".{name}.tmp{os.getpid()}"
        layout.write_text(tmp, "".join(lines))
        os.replace(tmp, folder / name)
    except OSError:
        return 0  # a scan directory this process may not write to: looked at, not changed
    return len(lines)
