"""An engine run from the command line, and its end when the user presses Ctrl-C.

The engine (GNU parallel) runs in a session of its own, so a Ctrl-C at the terminal reaches the
controller alone, which then ends everything in order: the engine starts no new job, each running
job's process group (its worker and the worker's binary) gets one SIGTERM, which the worker
answers by killing its binary, writing what it finished and removing its scratch folder. What
does not end within ``STOP_GRACE`` seconds is killed, and the scratch folders left by workers that
died so are removed. The KeyboardInterrupt then goes on up to the command line.
"""
from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

from .scratch import remove_abandoned

STOP_GRACE = 20.0   # seconds for the jobs to end after their SIGTERM
POLL = 0.05


def run_engine(cmd: list[str], scratch_place: Path | None = None, **popen_options) -> int:
    """Run ``cmd`` to its end and return its exit status; on KeyboardInterrupt stop it and
    its jobs (see the module's note), then raise the interrupt again."""
    proc = subprocess.Popen(cmd, start_new_session=True, **popen_options)
    try:
        return proc.wait()
    except KeyboardInterrupt:
        # A second Ctrl-C while the jobs end would leave them running: it waits.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            stop_engine(proc)
            if scratch_place is not None:
                _clear_scratch(scratch_place)
        finally:
            signal.signal(signal.SIGINT, previous)
        raise


def _clear_scratch(place: Path) -> None:
    try:
        remove_abandoned(place)
    except OSError:
        pass   # nothing of this scan's is left there that a later start would not clear


def stop_engine(proc: subprocess.Popen) -> None:
    proc.send_signal(signal.SIGTERM)        # parallel: no new job
    groups = {_group_of(pid) for pid in children_of(proc.pid)} - {None, os.getpgid(0)}
    for group in groups:
        _signal_group(group, signal.SIGTERM)
    deadline = time.monotonic() + STOP_GRACE
    while time.monotonic() < deadline and (proc.poll() is None or any(map(_group_alive, groups))):
        time.sleep(POLL)
    for group in groups:
        _signal_group(group, signal.SIGKILL)
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def children_of(pid: int) -> list[int]:
    """The processes whose parent is ``pid``, from /proc."""
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command's name, which is in parentheses and may hold anything.
        fields = stat[stat.rfind(b")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


def _group_of(pid: int) -> int | None:
    try:
        return os.getpgid(pid)
    except ProcessLookupError:
        return None


def _group_alive(group: int) -> bool:
    try:
        os.killpg(group, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _signal_group(group: int, sig: int) -> None:
    try:
        os.killpg(group, sig)
    except (ProcessLookupError, PermissionError):
        pass
