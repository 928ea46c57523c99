"""The cluster engine: the scan's chunks as one Slurm job array.

Each array task runs one chunk and writes only its journal of finished runs (SQLite on a
cluster's shared file system is no place for many writers); ``scan collect`` puts them into the
database afterwards. Only the chunks that still hold undone runs are submitted, with a throttle
on how many tasks run at once.
"""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

from ..scratch import SCRATCH_ENV
from .common import worker_command

SBATCH = "sbatch"
SCRIPT_NAME = "array.sh"


class SlurmError(RuntimeError):
    pass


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


def write_script(scan_dir: Path, chunks_file: Path, scratch: str | None = None) -> Path:
    folder = Path(scan_dir) / "slurm"
    folder.mkdir(exist_ok=True)
    script = folder / SCRIPT_NAME
    script.write_text(
        "#!/bin/bash\n"
        "# One array task: the chunk on line SLURM_ARRAY_TASK_ID + 1 of the chunk list.\n"
        "set -eu\n"
        f"chunk=$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" '{chunks_file}')\n"
        f"exec {worker_command(scan_dir, {} if scratch is None else {SCRATCH_ENV: scratch})}"
        " $chunk --no-db\n")
    script.chmod(0o755)
    return script


def submit(scan_dir: Path, chunks_file: Path, indices: list[int], throttle: int | None = None,
           sbatch_args=(), wait: bool = False, job_name: str = "kelvor-scan",
           scratch: str | None = None) -> str:
    """Submit the array; returns the job id. With ``wait`` sbatch returns when the array ends."""
    if not indices:
        raise SlurmError("nothing to submit: every run of the scan is done")
    script = write_script(scan_dir, chunks_file, scratch)
    logs = Path(scan_dir) / "slurm" / "%A_%a.out"
    cmd = [SBATCH, "--parsable", f"--array={array_recipe(indices, throttle)}",
           f"--job-name={job_name}", f"--output={logs}", f"--chdir={scan_dir}", *sbatch_args]
    if wait:
        cmd.append("--wait")
    cmd.append(str(script))
    proc = subprocess.run(cmd, capture_output=True, text=True, env=os.environ.copy())
    job = proc.stdout.strip().split(";")[0]
    if proc.returncode != 0 and not (wait and job):
        raise SlurmError(f"sbatch failed (exit {proc.returncode}): {proc.stderr.strip()}")
    return job
