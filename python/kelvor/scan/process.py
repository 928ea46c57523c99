"""The program's process: started in a run's folder, watched until it ends or its time is up,
stopped, and what it said on standard error kept. The program is told the worker's process id
($KELVOR_PARENT_PID): it then asks for a parent-death signal, so that a worker killed outright
(SIGKILL, the kernel's OOM killer) takes its run with it."""
from __future__ import annotations

import fcntl
import os
import select
import signal
import time
from pathlib import Path

from .layout import READ_AT_ONCE

PARENT_ENV = "KELVOR_PARENT_PID"


class Surroundings(Exception):
    """What keeps a run from being run on this machine (the program, the case, a disk); its
    text says what. Not the run's failure: the run is left undone."""


class Ended:
    """How the binary ended: its exit status (negative: the signal that ended it), its CPU
    time (user and system, from the kernel's account of it), what it said on standard error."""

    def __init__(self, returncode: int = 0, cpu_seconds: float = 0.0, stderr: bytes = b"",
                 timed_out: bool = False):
        self.returncode = returncode
        self.cpu_seconds = cpu_seconds
        self.stderr = stderr
        self.timed_out = timed_out


class StderrFile:
    """A file in memory (memfd) that takes the standard error of the worker's binaries, one
    run after another: opened for appending, so that each run's text starts where the file
    ends, and emptied once read, so that it ends at 0 when the next run starts. ``actions``:
    the spawn's redirections, standard input and output to /dev/null, standard error here."""

    def __init__(self):
        self.fd = os.memfd_create("kelvor-stderr", os.MFD_CLOEXEC)
        fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) | os.O_APPEND)
        self.actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                        (os.POSIX_SPAWN_DUP2, self.fd, 2)]

    def take(self) -> bytes:
        """What the last run wrote, the file emptied for the next one."""
        data = os.pread(self.fd, READ_AT_ONCE, 0)
        if not data:
            return data
        if len(data) == READ_AT_ONCE:
            data = os.pread(self.fd, os.fstat(self.fd).st_size, 0)
        os.ftruncate(self.fd, 0)
        return data


class Spawner:
    """What a worker keeps to start its runs' binary, made at its first run: the memory file
    that takes the binary's standard error, a descriptor of the directory the worker started
    in, and its environment as a plain dict."""

    def __init__(self):
        self._stderr: StderrFile | None = None
        self._directory: int | None = None
        self._environment: dict | None = None

    def run_binary(self, argv: list[str], work: Path, timeout: float | None) -> Ended:
        """Start the binary in ``work`` and wait for it, killing it after ``timeout`` seconds.
        posix_spawn (a vfork underneath) costs this process a fraction of a fork; since it takes
        no working directory, the worker steps into ``work`` for the spawn and back out. The
        binary's standard error goes to the worker's own memory file (see ``StderrFile``), so
        that without a timeout the worker only waits for it: no pipe to make, watch and drain."""
        stderr = self.stderr_file()
        here = self.worker_directory()
        os.chdir(work)
        try:
            pid = os.posix_spawn(argv[0], argv, self.spawn_environment(),
                                 file_actions=stderr.actions)
        except OSError as e:
            raise Surroundings(f"the program {argv[0]} cannot be started here: "
                               f"{e.strerror}") from None
        finally:
            os.fchdir(here)
        try:
            timed_out = False if timeout is None else wait_or_kill(pid, timeout)
            _, status, usage = os.wait4(pid, 0)
        except BaseException:
            # The worker is being stopped: its run goes with it, and what it said.
            os.kill(pid, signal.SIGKILL)
            os.wait4(pid, 0)
            stderr.take()
            raise
        return Ended(returncode=os.waitstatus_to_exitcode(status),
                     cpu_seconds=usage.ru_utime + usage.ru_stime, stderr=stderr.take(),
                     timed_out=timed_out)

    def stderr_file(self) -> StderrFile:
        if self._stderr is None:
            self._stderr = StderrFile()
        return self._stderr

    def worker_directory(self) -> int:
        """A descriptor of the directory the worker started in, opened once, to step back
        into after each spawn."""
        if self._directory is None:
            self._directory = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        return self._directory

    def spawn_environment(self) -> dict:
        """This worker's environment as a plain dict, made once (handing os.environ itself to
        each spawn would decode every variable anew), with the worker's process id for the
        program."""
        if self._environment is None:
            self._environment = dict(os.environ)
        pid = str(os.getpid())
        if self._environment.get(PARENT_ENV) != pid:  # at first, or in a process forked since
            self._environment[PARENT_ENV] = pid
        return self._environment


def wait_or_kill(pid: int, timeout: float) -> bool:
    """Wait until the child has ended (its pidfd becomes readable), killing it past
    ``timeout`` seconds; whether it was killed. The child is left to be reaped."""
    pidfd = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        deadline = time.monotonic() + timeout
        while True:
            wait_ms = max(0, int(1e3 * (deadline - time.monotonic())) + 1)
            if poller.poll(wait_ms):
                return False
            if time.monotonic() >= deadline:
                os.kill(pid, signal.SIGKILL)
                return True
    finally:
        os.close(pidfd)
