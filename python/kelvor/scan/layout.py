"""Where a scan keeps its things, and the lock that gives one scan directory to one scan.

    SCAN_DIR/results.sqlite    the results database
    SCAN_DIR/chunks.txt        the runs cut into chunks, "first last" per line, fixed for the scan
    SCAN_DIR/journal/          the workers' journals of finished runs (see journal.py)
    SCAN_DIR/runs.lock         the workers' locks on runs (see journal.py)
    SCAN_DIR/runs/NNNNNN/      what run NNNNNN left (its outputs, its message) when it failed
                               or the scan keeps outputs; the run works there, or in a scratch
                               folder on a memory file system whose files land there when it
                               ends (see scratch.py)
    SCAN_DIR/inputs/           input files that runs in place share, by content, hard-linked
    SCAN_DIR/pycache/          the workers' compiled modules (see bytecode.py)
    SCAN_DIR/joblog.*          GNU parallel's job logs
    SCAN_DIR/slurm/            the job script and the array tasks' logs
"""
from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
from pathlib import Path

LOCK_NAME = ".lock"
CHUNKS_NAME = "chunks.txt"


class ScanBusy(RuntimeError):
    """The scan directory is held by another scan's processes."""


def read_result(path: Path | str) -> dict | None:
    """The JSON object in the file ``path``, or None when it cannot be read or parsed."""
    try:
        return json.loads(read_whole(path))
    except (OSError, ValueError):
        return None


# A first read asks for this much: a run's outputs and a result file fit, and the buffer stays
# below the size from which malloc maps fresh pages for it.
READ_AT_ONCE = 1 << 16


def read_whole(path: Path | str) -> bytes:
    """The file's whole content, read straight from its descriptor (a file object costs four
    more system calls); OSError when it cannot be read. A read of a regular file that returns
    less than it was asked for has reached the file's end, so a file that fits the first read
    costs one read, with no look at its size first and no last read to find its end; a larger
    one is read on in reads of its size."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        data = os.read(fd, READ_AT_ONCE)
        if len(data) < READ_AT_ONCE:
            return data
        want = os.fstat(fd).st_size + 1  # one more: a file that grew is read on to its end
        chunks = [data]
        while data := os.read(fd, want):
            chunks.append(data)
    finally:
        os.close(fd)
    return b"".join(chunks)


def write_json_atomically(path: Path, value) -> None:
    """Whoever reads ``path`` sees the whole value or no file: the text goes to a temporary file
    beside it, which is then renamed over ``path`` in one step."""
    tmp = f"{path}.tmp{os.getpid()}"
    # On one line: json's indented output is made by its Python encoder, five times slower
    # than the C one.
    write_text(tmp, json.dumps(value, sort_keys=True))
    os.replace(tmp, path)


class SharedInputs:
    """Input files that many runs of a scan have alike (the base case's parameters, states,
    settings, output list), kept once in a folder (SCAN_DIR/inputs/, or the worker's scratch
    folder's) by their content and hard-linked into each run's directory: a link costs a
    third of writing the file. The simulator
    deletes the inputs it has read and writes its outputs into new files, never into one it
    was given, so a run cannot change a shared file. A text is shared from its second use in
    a worker; one seen once, or a link the file system refuses, is written as before."""

    REMEMBERED = 64  # texts whose uses a worker counts

    def __init__(self, folder: Path):
        self.dir = Path(folder)
        self.uses: dict[str, int] = {}
        self.files: dict[str, str] = {}

    def place(self, text: str, target: str) -> None:
        source = self.files.get(text)
        if source is None and self._seen_before(text):
            source = self._shared_file(text)
        if source is not None:
            try:
                os.link(source, target)
                return
            except OSError:
                self.files.pop(text, None)
        # A file there may be a link to a shared file: written through, it would change that
        # file for every run that links it.
        try:
            os.unlink(target)
        except FileNotFoundError:
            pass
        write_text(target, text)

    def _seen_before(self, text: str) -> bool:
        if text in self.uses:
            self.uses[text] += 1
            return True
        if len(self.uses) < self.REMEMBERED:
            self.uses[text] = 1
        return False

    def _shared_file(self, text: str) -> str | None:
        path = self.dir / hashlib.sha1(text.encode()).hexdigest()
        try:
            if not path.exists():
                self.dir.mkdir(exist_ok=True)
                tmp = path.with_name(f"{path.name}.tmp{os.getpid()}")
                write_text(tmp, text)
                os.replace(tmp, path)  # workers writing the same text at once: one wins
        except OSError:
            return None
        self.files[text] = str(path)
        return self.files[text]


def write_text(path: Path | str, text: str) -> None:
    """The file's whole text, written straight to its descriptor (no buffered file object);
    a write that the file system cuts short is carried on, so a full disk raises."""
    data = memoryview(text.encode())
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def chunk_ranges(n_runs: int, chunk: int) -> list[tuple[int, int]]:
    chunk = max(1, int(chunk))
    return [(a, min(a + chunk, n_runs) - 1) for a in range(0, n_runs, chunk)]


def write_chunks(scan_dir: Path, ranges: list[tuple[int, int]]) -> Path:
    path = Path(scan_dir) / CHUNKS_NAME
    path.write_text("".join(f"{a} {b}\n" for a, b in ranges))
    return path


def read_chunks(scan_dir: Path) -> list[tuple[int, int]]:
    path = Path(scan_dir) / CHUNKS_NAME
    if not path.exists():
        return []
    return [tuple(int(x) for x in line.split()) for line in path.read_text().splitlines()
            if line.strip()]


class DirectoryLock:
    """An exclusive flock on a file in a directory. The descriptor can be handed to child
    processes (``inheritable=True``): the lock then lasts until the last of them has ended, so a
    controller killed while its engine still runs does not free the directory for a second scan."""

    def __init__(self, directory: Path, name: str = LOCK_NAME):
        self.path = Path(directory) / name
        self.fd: int | None = None

    def acquire(self, wait: bool = False, inheritable: bool = False,
                name_holder: bool = True) -> "DirectoryLock":
        """Take the lock (or raise ScanBusy). ``name_holder`` writes this process's number
        into the lock file for the message a second scan gets; a run's lock, whose holder no
        one is told, skips it: emptying and rewriting the file costs as much as taking it."""
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise ScanBusy(f"{self.path.parent}: in use by another scan "
                               f"(held by {self._holder() or 'an unknown process'})") from None
            raise
        if name_holder:
            os.ftruncate(fd, 0)
            os.write(fd, f"{os.getpid()}\n".encode())
        os.set_inheritable(fd, inheritable)
        self.fd = fd
        return self

    def _holder(self) -> str:
        try:
            pid = self.path.read_text().strip()
        except OSError:
            return ""
        return f"process {pid}" if pid else ""

    def release(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
