"""Scratch folders: where a worker's runs happen when the scan directory lies on a disk.

A run deletes the inputs it has read and writes and flushes each output; on a disk file system
that costs kernel time which grows with the runs working at once (the journal's flushes, ext4's
search for a free inode past the inputs just deleted). A worker therefore runs the binary in a
folder of its own on a memory file system and, once the run has ended, lands what the run left
there (outputs, message, any inputs it did not consume) in the run's directory under the scan,
before its journal line marks the run done. The scan directory ends up holding what runs in
place would have left; a run killed before its line is written is run again.

Where: the worker's ``--scratch`` option, else $KELVOR_SCRATCH, else "auto". "auto" takes /dev/shm
when that is a writable memory file system and the scan directory is not on one already; "none"
runs in place; a folder is used as given. A place that cannot be used means running in place.

Each worker's folder, "kelvor-scan-" and a random suffix, is locked by the worker for its life;
a worker that finds a folder of that naming unlocked (its worker was killed) removes it.
"""
from __future__ import annotations

import errno
import fcntl
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

SCRATCH_ENV = "KELVOR_SCRATCH"
AUTO, IN_PLACE = "auto", "none"
DEFAULT_PLACE = Path("/dev/shm")
MEMORY_FILE_SYSTEMS = {"tmpfs", "ramfs"}
FOLDER_PREFIX = "kelvor-scan-"
NEW_FOLDER_PREFIX = ".kelvor-scan-new-"
NEW_FOLDER_LIFE = 60.0  # seconds in which a worker gives its new folder its name


def file_system_type(path: Path) -> str:
    """The type of the file system that holds ``path`` ("ext4", "tmpfs", ...), or "" if the
    mount table cannot be read."""
    target = os.path.realpath(path)
    best, kind = "", ""
    try:
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split()
                mount_point = fields[4].replace("\\040", " ")
                fs = fields[fields.index("-") + 1]
                inside = target == mount_point or target.startswith(mount_point.rstrip("/") + "/")
                if inside and len(mount_point) >= len(best):
                    best, kind = mount_point, fs
    except (OSError, ValueError, IndexError):
        return ""
    return kind


def choose_place(setting: str | None, scan_dir: Path) -> Path | None:
    """The folder to make scratch folders in, or None for runs in place."""
    setting = (setting if setting is not None else os.environ.get(SCRATCH_ENV, "")) or AUTO
    if setting == IN_PLACE:
        return None
    if setting == AUTO:
        if file_system_type(scan_dir) in MEMORY_FILE_SYSTEMS:
            return None
        if file_system_type(DEFAULT_PLACE) not in MEMORY_FILE_SYSTEMS:
            return None
        return DEFAULT_PLACE
    return Path(setting)


class ScratchFolder:
    """A worker's own scratch folder: ``run`` is the working directory of its runs, ``inputs``
    the shared input files (hard links need the same file system as the run)."""

    def __init__(self, path: Path, fd: int):
        self.path = path
        self.run = path / "run"
        self.inputs = path / "inputs"
        self._fd = fd
        # The links to shared input files that the run folder's last layout made (``laid``),
        # by name with the inode of the file linked to, and the ones of those that its last
        # emptying kept (``kept``).
        self._laid: dict[str, int] = {}
        self._kept: dict[str, int] = {}

    @classmethod
    def open(cls, place: Path | None) -> "ScratchFolder | None":
        """A fresh folder under ``place``, or None (runs in place) when there is no place or
        it cannot be used."""
        if place is None:
            return None
        fd = None
        try:
            remove_abandoned(place)
            # Made under a name that other workers leave alone, locked, then given its name:
            # a folder of that name is always locked while its worker lives.
            young = tempfile.mkdtemp(prefix=NEW_FOLDER_PREFIX, dir=place)
            fd = os.open(young, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            path = Path(place) / (FOLDER_PREFIX + os.path.basename(young)[len(NEW_FOLDER_PREFIX):])
            os.rename(young, path)
            folder = cls(path, fd)
            os.mkdir(folder.run)
        except OSError:
            if fd is not None:
                os.close(fd)
            return None
        return folder

    def clear_run(self) -> None:
        """Empty the run's working directory (the binary's lock is on the directory itself),
        but for the links to shared inputs that the last run's layout made and the binary
        left as they were (it reads the output codes without deleting them): each is still a
        link to its shared file when its inode is that file's (scandir tells it with no
        system call), and the next layout takes it as it is or replaces it
        (``kept_links``)."""
        laid = self._laid
        kept = {}
        for entry in os.scandir(str(self.run)):
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            elif entry.name in laid and laid[entry.name] == entry.inode() and \
                    entry.is_file(follow_symlinks=False):
                kept[entry.name] = laid[entry.name]
            else:
                os.unlink(entry.path)
        self._laid = {}
        self._kept = kept

    def kept_links(self) -> dict[str, int]:
        """The links to shared inputs, by name with their inodes, that the last emptying of the
        run folder kept for the layout that follows, asked for by that layout (once: a second
        layout finds none)."""
        kept, self._kept = self._kept, {}
        return kept

    def note_links(self, links: dict[str, int]) -> None:
        """The links to shared inputs, by name with their inodes, that a layout made in the run
        folder (or took as the emptying kept them)."""
        self._laid = links

    def close(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._fd)


def remove_abandoned(place: Path) -> None:
    """Remove the scratch folders under ``place`` whose workers have gone (nothing holds their
    lock), so that killed workers leave nothing behind for long."""
    uid = os.getuid()
    for entry in os.scandir(place):
        new = entry.name.startswith(NEW_FOLDER_PREFIX)
        if not (new or entry.name.startswith(FOLDER_PREFIX)):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat().st_uid != uid:
                continue
            if new and time.time() - entry.stat().st_mtime < NEW_FOLDER_LIFE:
                continue
            fd = os.open(entry.path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise
        else:
            shutil.rmtree(entry.path, ignore_errors=True)
        finally:
            os.close(fd)


def land(source: Path, target: Path) -> None:
    """Copy every file that a run left in ``source`` into the run's directory ``target``."""
    for entry in os.scandir(source):
        if entry.is_file(follow_symlinks=False):
            copy_file(entry.path, os.path.join(target, entry.name))


def copy_file(source: str, target: str) -> None:
    """A copy made by the kernel (no pass through this process's memory)."""
    src = os.open(source, os.O_RDONLY)
    try:
        dst = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
        try:
            size = os.fstat(src).st_size
            sent = 0
            while sent < size:
                n = os.sendfile(dst, src, sent, size - sent)
                if n == 0:
                    break
                sent += n
        finally:
            os.close(dst)
    finally:
        os.close(src)


def main(argv: list[str]) -> int:
    """``python3 -m kelvor.scan.scratch SCAN_DIR [DIR|auto|none]``: remove the scratch
    folders that killed workers of this user left where the scan's workers make theirs (a
    cluster task does at its start and end)."""
    if len(argv) not in (1, 2):
        print("usage: python3 -m kelvor.scan.scratch SCAN_DIR [DIR|auto|none]",
              file=sys.stderr)
        return 2
    place = choose_place(argv[1] if len(argv) == 2 else None, Path(argv[0]))
    if place is not None:
        try:
            remove_abandoned(place)
        except OSError as e:
            print(f"scratch folders under {place}: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
