"""The record of a scan's finished runs, and the locks that keep two workers off one run.

    SCAN_DIR/journal/FIRST-LAST.HOST.PID.TAG   one worker's journal, for its chunk FIRST..LAST:
                                               a line per run it finished, "RUN_ID<TAB>outcome
                                               as JSON"; made at its first finished run
    SCAN_DIR/runs.lock                         a worker's lock on run N is one on byte N of it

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


def read_finished(scan_dir: Path | str, first: int = 0, last: int | None = None,
                  known: set[int] | frozenset = frozenset()) -> dict[int, dict]:
    """The outcomes of the finished runs numbered ``first`` to ``last`` (all when ``last`` is
    None) but those in ``known``, from every journal whose chunk meets that range. A line cut
    short by its writer's death, or not made as the journals' lines are, is no record."""
    try:
        folder = layout.open_scan_folder(scan_dir, JOURNAL_DIR)
    except FileNotFoundError:
        return {}
    finished: dict[int, dict] = {}
    try:
        for name in sorted(os.listdir(folder)):
            chunk = chunk_of(name)
            if chunk is None or chunk[1] < first or (last is not None and chunk[0] > last):
                continue
            try:
                text = read_journal(name, folder)
            except (FileNotFoundError, IsADirectoryError):
                continue
            for run_id, outcome in journal_lines(text, first, last, known):
                finished.setdefault(run_id, outcome)
    finally:
        os.close(folder)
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
                  known: set[int] | frozenset = frozenset()):
    """(run number, outcome) of each whole line of a journal for a run in the range and not
    in ``known`` (whose outcomes are not parsed)."""
    lines = text.split(b"\n")
    for line in lines[:-1]:  # what follows the last line end is a line cut short
        number, tab, record = line.partition(b"\t")
        if not tab or not number.isdigit():
            continue
        run_id = int(number)
        if run_id < first or (last is not None and run_id > last) or run_id in known:
            continue
        try:
            outcome = json.loads(record)
        except ValueError:
            continue
        if isinstance(outcome, dict):
            yield run_id, outcome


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
