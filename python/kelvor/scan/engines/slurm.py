"""The cluster engine: the scan's chunks as one Slurm job array.

Each array task runs one chunk and writes only its journal of finished runs (SQLite on a
cluster's shared file system is no place for many writers); ``scan collect`` puts them into the
database afterwards. Only the chunks that still hold undone runs are submitted, with a throttle
on how many tasks run at once.

    SCAN_DIR/slurm/array.sh             the job script of the last submission, with its #SBATCH
                                        lines: ``sbatch slurm/array.sh`` submits it again
    SCAN_DIR/slurm/chunks-TAG.txt       each submission's own chunk list, never changed, so a
                                        pending task never reads a list cut anew since
    SCAN_DIR/slurm/submissions.txt      a line per submission: "JOB_ID<TAB>its chunk list"
    SCAN_DIR/slurm/JOB_TASK.out         each task's log

A second submission while an array of the scan is queued or running is refused with its job id.
Paths reach the job script quoted for the shell (``shlex.quote``) and the #SBATCH lines quoted
for sbatch; a scan directory whose path holds a newline or a backslash (which Slurm's log file
pattern cannot hold) is refused.
"""
from __future__ import annotations

import os
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from ..layout import NO_LINK, ScanBusy, open_scan_folder, write_chunks
from ..scratch import SCRATCH_ENV
from .common import PYTHON_ENV, SCAN_DIR_ENV, SCRATCH_MODULE, worker_environment, worker_template

SBATCH, SQUEUE = "sbatch", "squeue"
FOLDER = "slurm"
SCRIPT_NAME = "array.sh"
SUBMISSIONS_NAME = "submissions.txt"
JOB_NAME = "kelvor-scan"
# Without --throttle the array is cut as for this many tasks at once (at most 1000 runs each).
DEFAULT_TASKS = 64
FINISHED_STATES = {"COMPLETED", "CANCELLED", "FAILED", "TIMEOUT", "NODE_FAIL", "PREEMPTED",
                   "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE"}


@dataclass(frozen=True)
class TaskResources:
    """What each array task asks for: one core (a worker does one run at a time), a day, and
    1 GB (the worker and one run of the program need a tenth of it)."""
    cpus_per_task: int = 1
    time: str = "1-00:00:00"
    mem: str = "1G"


class SlurmError(RuntimeError):
    pass


class ArrayActive(ScanBusy):
    """An array of the scan is still queued or running."""


def array_recipe(indices: list[int], throttle: int | None = None) -> str:
    """Task indices as Slurm writes them, "0-3,5,7-9", with "%throttle" appended."""
    parts, start = [], None
    idx = sorted(set(indices))
    for i, v in enumerate(idx):
        if start is None:
            start = v
        if i + 1 == len(idx) or idx[i + 1] != v + 1:
            parts.append(str(start) if start == v else f"{start}-{v}")
            start = None
    recipe = ",".join(parts)
    return f"{recipe}%{throttle}" if throttle else recipe


def sbatch_quoted(text: str) -> str:
    """``text`` as one value of an #SBATCH line (sbatch, not a shell, reads those lines)."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def log_pattern(scan_dir: Path) -> str:
    """The tasks' log files, as Slurm's file name pattern: a "%" of the path doubled."""
    return str(Path(scan_dir) / FOLDER).replace("%", "%%") + "/%A_%a.out"


def refuse_unusable_path(scan_dir: Path) -> None:
    bad = [c for c in ("\n", "\r", "\\") if c in str(scan_dir)]
    if bad:
        raise SlurmError(f"{str(scan_dir)!r}: Slurm cannot take a scan directory whose path "
                         f"holds {' or '.join(map(repr, bad))} (its #SBATCH lines and log "
                         "names cannot); give the scan another directory")


def script_text(scan_dir: Path, chunks_name: str, array: str, resources: TaskResources,
                scratch: str | None = None) -> str:
    refuse_unusable_path(scan_dir)  # a line end in an #SBATCH line would start a shell line
    env = worker_environment(scan_dir, {} if scratch is None else {SCRATCH_ENV: scratch})
    exports = " \\\n       ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    return "\n".join([
        "#!/bin/bash",
        f"#SBATCH --job-name={JOB_NAME}",
        f"#SBATCH --array={array}",
        f"#SBATCH --chdir={sbatch_quoted(str(scan_dir))}",
        f"#SBATCH --output={sbatch_quoted(log_pattern(scan_dir))}",
        f"#SBATCH --cpus-per-task={resources.cpus_per_task}",
        f"#SBATCH --time={resources.time}",
        f"#SBATCH --mem={resources.mem}",
        "# One array task: the chunk on line SLURM_ARRAY_TASK_ID + 1 of this submission's chunk",
        "# list. Scratch folders that killed workers left on the node are removed when the task",
        "# starts and when it ends.",
        "set -eu",
        f"export {exports}",
        f"chunks={shlex.quote(chunks_name)}",
        "clean_scratch() {",
        f'    "${{{PYTHON_ENV}}}" -m {SCRATCH_MODULE} "${{{SCAN_DIR_ENV}}}" || true',
        "}",
        "trap clean_scratch EXIT",
        "trap 'exit 143' TERM",
        "trap 'exit 129' HUP",
        "trap 'exit 130' INT",
        "clean_scratch",
        'chunk=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$chunks")',
        f"{worker_template()} $chunk --no-db",
        ""])


def write_script(scan_dir: Path, text: str) -> Path:
    """The job script, replaced whole (a by-hand ``sbatch`` reads the old one or the new)."""
    os.close(open_scan_folder(scan_dir, FOLDER, create=True))
    script = Path(scan_dir) / FOLDER / SCRIPT_NAME
    tmp = script.with_name(f".{SCRIPT_NAME}.tmp{os.getpid()}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | NO_LINK, 0o755)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)
    os.replace(tmp, script)
    return script


def submissions(scan_dir: Path) -> list[tuple[str, str]]:
    """(job id, chunk list) of each submission of the scan, the oldest first."""
    try:
        text = (Path(scan_dir) / FOLDER / SUBMISSIONS_NAME).read_text()
    except FileNotFoundError:
        return []
    return [tuple(line.split("\t", 1)) for line in text.splitlines() if "\t" in line]


def record_submission(scan_dir: Path, job: str, chunks_name: str) -> None:
    fd = os.open(Path(scan_dir) / FOLDER / SUBMISSIONS_NAME,
                 os.O_WRONLY | os.O_CREAT | os.O_APPEND | NO_LINK, 0o644)
    try:
        os.write(fd, f"{job}\t{chunks_name}\n".encode())
    finally:
        os.close(fd)


def submitted(scan_dir: Path) -> bool:
    """Whether the scan was ever submitted (it has a job script)."""
    return (Path(scan_dir) / FOLDER / SCRIPT_NAME).exists()


def active_arrays(scan_dir: Path) -> dict[str, dict[str, int]]:
    """The scan's arrays that squeue shows queued or running, those it submitted and those
    submitted by hand from its job script (by their name and working directory): by job id,
    how many of their tasks are in each state ("PENDING", "RUNNING", ...). Empty for a scan
    never submitted; SlurmError when squeue cannot be asked."""
    if not submitted(scan_dir):
        return {}
    jobs = {job for job, _ in submissions(scan_dir)}
    try:
        proc = subprocess.run([SQUEUE, "--noheader", "--array", "--format=%F|%T|%j|%Z"],
                              capture_output=True, text=True, env=os.environ.copy())
    except OSError as e:
        raise SlurmError(f"squeue cannot be run: {e}") from None
    if proc.returncode != 0:
        raise SlurmError(f"squeue failed (exit {proc.returncode}): {proc.stderr.strip()}")
    active: dict[str, dict[str, int]] = {}
    for line in proc.stdout.splitlines():
        job, state, name, workdir = (line.split("|", 3) + ["", "", ""])[:4]
        ours = job in jobs or (name == JOB_NAME and workdir == str(scan_dir))
        if ours and state and state not in FINISHED_STATES:
            states = active.setdefault(job, {})
            states[state] = states.get(state, 0) + 1
    return active


def describe_active(active: dict[str, dict[str, int]]) -> str:
    """ "job array 12: 2 running, 5 pending" for each array."""
    return "; ".join(f"job array {job}: " + ", ".join(f"{n} {state.lower()}"
                                                      for state, n in sorted(states.items()))
                     for job, states in sorted(active.items()))


def refuse_if_active(scan_dir: Path) -> None:
    active = active_arrays(scan_dir)
    if active:
        first = sorted(active)[0]
        raise ArrayActive(f"{scan_dir}: an array of this scan is queued or running "
                          f"({describe_active(active)}); wait for it, or scancel {first}")


def submit(scan_dir: Path, ranges: list[tuple[int, int]], indices: list[int],
           throttle: int | None = None, sbatch_args=(), wait: bool = False,
           scratch: str | None = None, resources: TaskResources = TaskResources()) -> str:
    """Submit the array of the chunks ``indices`` of ``ranges``; returns the job id. With
    ``wait`` sbatch returns when the array ends."""
    if not indices:
        raise SlurmError("nothing to submit: every run of the scan is done")
    scan_dir = Path(scan_dir)
    refuse_unusable_path(scan_dir)
    refuse_if_active(scan_dir)
    os.close(open_scan_folder(scan_dir, FOLDER, create=True))
    chunks_name = f"{FOLDER}/chunks-{os.urandom(4).hex()}.txt"
    write_chunks(scan_dir, ranges, chunks_name)
    script = write_script(scan_dir, script_text(scan_dir, chunks_name,
                                                array_recipe(indices, throttle), resources,
                                                scratch))
    cmd = [SBATCH, "--parsable", *sbatch_args, *(["--wait"] if wait else []), str(script)]
    return run_sbatch(cmd, scan_dir, chunks_name)


def run_sbatch(cmd: list[str], scan_dir: Path, chunks_name: str) -> str:
    """Run sbatch and record the job id it prints as soon as it does (with --wait it prints it
    at the submission and ends with the array)."""
    try:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=os.environ.copy())
    except OSError as e:
        raise SlurmError(f"sbatch cannot be run: {e}") from None
    job = proc.stdout.readline().strip().split(";")[0]
    if job:
        record_submission(scan_dir, job, chunks_name)
    proc.stdout.read()
    err = proc.stderr.read()
    status = proc.wait()
    if not job:
        raise SlurmError(f"sbatch failed (exit {status}): {err.strip()}")
    return job
