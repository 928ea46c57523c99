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
RUNS_DIR = "runs"
# Opening a file or folder of the scan's own never follows a link at its last step.
NO_LINK = os.O_NOFOLLOW | os.O_CLOEXEC

# What the scan keeps under its directory, by name: a link at any of these would make it read,
# write or delete outside the directory, so the scan refuses to go on (``refuse_links``).
OWN_FILES = ("results.sqlite", "results.sqlite-journal", "results.sqlite-wal",
             "results.sqlite-shm", "scan.json", CHUNKS_NAME, LOCK_NAME, "runs.lock",
             "joblog")
OWN_FOLDERS = (RUNS_DIR, "journal", "inputs", "pycache", "slurm")


class LinkRefused(RuntimeError):
    """A link lies where the scan keeps a file or folder of its own."""

    def __init__(self, path):
        super().__init__(f"{path}: is a link, where the scan keeps its own "
                         f"{'folder' if Path(path).name in OWN_FOLDERS else 'file'}; "
                         "the scan follows no link in its directory (remove it)")
        self.path = Path(path)


def refuse_links(scan_dir: Path | str) -> None:
    """Raise LinkRefused, naming it, for the first link where the scan keeps its own things:
    the names above, and anything in its folders (a run's directory, a journal, a log)."""
    scan_dir = Path(scan_dir)
    for name in OWN_FILES + OWN_FOLDERS:
        path = scan_dir / name
        if path.is_symlink():
            raise LinkRefused(path)
    for name in OWN_FOLDERS:
        try:
            entries = os.scandir(scan_dir / name)
        except (FileNotFoundError, NotADirectoryError):
            continue
        with entries:
            for entry in entries:
                if entry.is_symlink():
                    raise LinkRefused(entry.path)


def open_folder(name: str, dir_fd: int, create: bool = False) -> int:
    """A descriptor of the folder ``name`` in the folder ``dir_fd`` (made first when
    ``create``), opened without following a link; LinkRefused for a link or anything
    else that is not a folder."""
    if create:
        try:
            os.mkdir(name, 0o755, dir_fd=dir_fd)
        except FileExistsError:
            pass
    try:
        return os.open(name, os.O_RDONLY | os.O_DIRECTORY | NO_LINK, dir_fd=dir_fd)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise LinkRefused(folder_path(dir_fd, name)) from None
        raise


def open_scan_folder(scan_dir: Path | str, name: str, create: bool = False) -> int:
    """The descriptor of the scan's own folder ``name`` (see ``open_folder``)."""
    top = os.open(scan_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        return open_folder(name, top, create)
    finally:
        os.close(top)


def _in_runs(rd: str, create: bool = False) -> tuple[int, str]:
    """The descriptor of the scan's runs folder that holds the run's directory ``rd``
    (SCAN_DIR/runs/NNNNNN), and the directory's name in it."""
    runs, name = os.path.split(rd)
    return open_scan_folder(os.path.dirname(runs), os.path.basename(runs), create), name


def make_run_folder(rd: str) -> bool:
    """The run's directory, made if it is not there (with the runs folder for the first
    run), following no link; whether it was made now."""
    fd, name = _in_runs(rd, create=True)
    try:
        os.mkdir(name, 0o755, dir_fd=fd)
    except FileExistsError:
        os.close(open_folder(name, fd))  # a link there is refused, not used
        return False
    finally:
        os.close(fd)
    return True


def open_run_folder(rd: str) -> int:
    """A descriptor of the run's directory, opened following no link (FileNotFoundError
    when it is not there)."""
    fd, name = _in_runs(rd)
    try:
        return open_folder(name, fd)
    finally:
        os.close(fd)


def remove_run_folder(rd: str) -> None:
    """The run's directory and all it holds gone, if it is there; a link at its place, or
    at the runs folder's, is refused (LinkRefused), and what it points to left alone."""
    try:
        fd, name = _in_runs(rd)
    except FileNotFoundError:
        return
    try:
        remove_tree_at(name, fd)
    except FileNotFoundError:
        pass
    finally:
        os.close(fd)


def folder_path(dir_fd: int, name: str) -> str:
    """The path of ``name`` in the folder ``dir_fd``, for a message."""
    try:
        return os.path.join(os.readlink(f"/proc/self/fd/{dir_fd}"), name)
    except OSError:
        return name


def remove_tree_at(name: str, dir_fd: int) -> None:
    """Remove the folder ``name`` in the folder ``dir_fd`` and all it holds, following no
    link (a link found in it is removed as a link; ``name`` itself a link: LinkRefused)."""
    fd = open_folder(name, dir_fd)
    try:
        with os.scandir(fd) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    remove_tree_at(entry.name, fd)
                else:
                    os.unlink(entry.name, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=dir_fd)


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
                os.close(open_scan_folder(self.dir.parent, self.dir.name, create=True))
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
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | NO_LINK, 0o644)
    try:
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def chunk_ranges(n_runs: int, chunk: int) -> list[tuple[int, int]]:
    chunk = max(1, int(chunk))
    return [(a, min(a + chunk, n_runs) - 1) for a in range(0, n_runs, chunk)]


def write_chunks(scan_dir: Path, ranges: list[tuple[int, int]], name: str = CHUNKS_NAME) -> Path:
    """The chunk list in the file ``name`` under the scan (a path relative to it), replaced
    whole: a reader sees the old list or the new one."""
    path = Path(scan_dir) / name
    tmp = f"{path}.tmp{os.getpid()}"
    write_text(tmp, "".join(f"{a} {b}\n" for a, b in ranges))
    os.replace(tmp, path)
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
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | NO_LINK, 0o644)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise LinkRefused(self.path) from None
            raise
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
