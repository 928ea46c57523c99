"""The local engine: GNU parallel runs the chunks, as many at once as there are cores.

Its job log lies in the scan directory; a second start of the same scan passes --resume-failed,
so parallel skips the chunks that ended well and repeats those that did not (a worker leaves a
chunk with status 75 when some of its runs were left undone). Whether a run is done is decided
by the workers' journals all the same, so a run is never repeated even where the job log was lost
with a kill. --sshlogin is handed through: the other machines must see the scan directory and
the package at the same paths.
"""
from __future__ import annotations

import ctypes
import os
import signal
import subprocess
from pathlib import Path

from ..scratch import SCRATCH_ENV, choose_place
from ..stopping import run_engine
from .common import worker_environment, worker_template

PARALLEL = "/usr/bin/parallel"
JOBLOG_NAME = "joblog"
PR_SET_PDEATHSIG = 1


def parallel_command(scan_dir: Path, chunks_file: Path, jobs: int, sshlogins=(),
                     bar=False) -> list[str]:
    """parallel's command line: its command template holds no path or value (parallel would
    read "{}" or "{=perl=}" in one as its own), only variables of the environment that
    ``worker_variables`` gives; --env hands them to the jobs on other machines."""
    cmd = [PARALLEL, "--will-cite", "--joblog", str(Path(scan_dir) / JOBLOG_NAME),
           "--resume-failed", "--jobs", str(jobs), "--halt", "never", "--colsep", " "]
    if bar:
        cmd.append("--bar")
    for login in sshlogins:
        cmd += ["--sshlogin", login]
    if any(login not in (":", "") for login in sshlogins):
        for name in worker_variables(scan_dir):
            cmd += ["--env", name]
    cmd += [worker_template() + " {1} {2}", "::::", str(chunks_file)]
    return cmd


def worker_variables(scan_dir: Path, owner_pid: int | None = None,
                     scratch: str | None = None) -> dict:
    env = {"KELVOR_SCAN_OWNER": str(owner_pid)} if owner_pid else {}
    if scratch is not None:
        env[SCRATCH_ENV] = scratch
    return worker_environment(scan_dir, env)


def mend_joblog(scan_dir: Path) -> None:
    """A parallel killed in the middle of writing its log can leave a last line without its end;
    that line is dropped, so its chunk counts as not run."""
    path = Path(scan_dir) / JOBLOG_NAME
    if not path.exists():
        return
    data = path.read_bytes()
    if data and not data.endswith(b"\n"):
        path.write_bytes(data[: data.rfind(b"\n") + 1])


def _die_with_parent() -> None:
    # When the controlling scan dies, parallel gets SIGTERM: it starts no new chunk and waits
    # for the running ones, whose workers stop after their current run.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def run_chunks(scan_dir: Path, chunks_file: Path, jobs: int, sshlogins=(), bar=False,
               lock_fd: int | None = None, scratch: str | None = None) -> int:
    """Run parallel over the chunk list and return its exit status (the count of chunks that did
    not end well, at most 101; negative when parallel itself was killed)."""
    mend_joblog(scan_dir)
    local_only = all(login in (":", "") for login in sshlogins)
    owner = os.getpid() if local_only else None
    cmd = parallel_command(scan_dir, chunks_file, jobs, sshlogins, bar)
    # The jobs' shell is a POSIX one whatever the user's, for the template's quoting.
    env = {**os.environ, **worker_variables(scan_dir, owner, scratch),
           "PARALLEL_SHELL": "/bin/sh"}
    place = choose_place(scratch, Path(scan_dir)) if local_only else None
    return run_engine(cmd, place, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env,
                      pass_fds=() if lock_fd is None else (lock_fd,),
                      preexec_fn=_die_with_parent)


def forget_chunks(scan_dir: Path, sequence_numbers: set[int]) -> None:
    """Drop the job log's lines of the chunks numbered ``sequence_numbers`` (from 1, as
    parallel numbers its jobs), so that --resume-failed runs them again whatever they
    ended with."""
    path = Path(scan_dir) / JOBLOG_NAME
    if not sequence_numbers or not path.exists():
        return
    lines = path.read_bytes().splitlines(keepends=True)
    kept = [ln for ln in lines if _job_number(ln) not in sequence_numbers]
    if len(kept) != len(lines):
        tmp = path.with_name(f".{JOBLOG_NAME}.tmp{os.getpid()}")
        tmp.write_bytes(b"".join(kept))
        os.replace(tmp, path)


def _job_number(line: bytes) -> int | None:
    field = line.partition(b"\t")[0]
    return int(field) if field.isdigit() else None
