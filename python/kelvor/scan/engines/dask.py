"""The Dask engine: each chunk a task of a Dask cluster (``distributed``), the task the worker
of a chunk started as a process on the Dask worker that takes it.

The task is ``subprocess.run`` of the worker's command line, with its arguments and its
environment as plain data: the Dask workers need not import kelvor, only see, at the same
paths as this machine, what every node of a scan must see (the scan directory, the Python and
the package, the program; see the engines' notes). The workers write only their journals; the
scan collects them into the database when the chunks have run. A chunk whose Dask worker dies
is run again by Dask on another; its worker process, left without its parent, ends after its
current run (it watches its parent), and the runs it held are taken up in the next round: the
chunks that still hold undone runs are sent again, for as long as each round finishes runs.
"""
from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

from ..scratch import SCRATCH_ENV
from .common import PYTHON_ENV, WORKER_MODULE, worker_environment

OWNER_ENV = "KELVOR_SCAN_OWNER"
OWNER_PARENT = "parent"  # the worker watches the process that started it: the Dask worker
CONNECT_TIMEOUT = "30s"
ROUND_PAUSE = 1.0  # seconds between rounds, for a left-alone worker to let its runs go
MAX_IDLE_ROUNDS = 2  # rounds in a row that finish no run before the scan gives up


class DaskError(RuntimeError):
    pass


def chunk_command(scan_dir: Path, first: int, last: int, env: dict) -> list[str]:
    return [env[PYTHON_ENV], "-m", WORKER_MODULE, str(scan_dir), str(first), str(last),
            "--no-db"]


def chunk_environment(scan_dir: Path, scratch: str | None = None) -> dict:
    """The environment of a chunk's worker: where its package, compiled modules and
    interpreter are, and whom it watches (the Dask worker that started it)."""
    env = {OWNER_ENV: OWNER_PARENT}
    if scratch is not None:
        env[SCRATCH_ENV] = scratch
    for name in ("KELVOR_NAMES", "PATH", "LANG", "HOME"):
        if name in os.environ:
            env[name] = os.environ[name]
    return worker_environment(scan_dir, env)


def connect(scheduler: str, timeout: str = CONNECT_TIMEOUT):
    try:
        from distributed import Client
    except ImportError:
        raise DaskError("the Dask engine needs Dask's distributed (Debian python3-distributed)") \
            from None
    try:
        return Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError) as e:
        raise DaskError(f"no Dask scheduler reached at {scheduler}: {e}") from None


def cluster_threads(client) -> int:
    return max(1, sum(client.nthreads().values()))


def run_round(client, scan_dir: Path, ranges: list[tuple[int, int]], env: dict) -> list:
    """Send the chunks ``ranges`` as tasks and wait for them; each one's exit status (None
    when Dask gave up on it: its workers died too often)."""
    from distributed import as_completed
    futures = {client.submit(subprocess.run, chunk_command(scan_dir, a, b, env), env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, pure=False): (a, b) for a, b in ranges}
    statuses = {}
    try:
        for future in as_completed(futures):
            try:
                statuses[futures[future]] = future.result().returncode
            except Exception:  # noqa: BLE001 - a task lost with its workers is run again later
                statuses[futures[future]] = None
    except BaseException:
        client.cancel(list(futures))
        raise
    return [statuses[r] for r in ranges]


def run_chunks(scan_dir: Path, ranges: list[tuple[int, int]], scheduler: str, pending,
               scratch: str | None = None, client=None) -> int:
    """Run the chunks ``ranges`` on the cluster, round after round while runs are left
    (``pending()``: the numbers of the runs not done) and a round finishes some; returns
    how many runs are left undone."""
    scan_dir = Path(scan_dir).resolve()
    env = chunk_environment(scan_dir, scratch)
    own = client is None
    client = connect(scheduler) if own else client
    try:
        left, idle = set(pending()), 0
        while left and idle < MAX_IDLE_ROUNDS:
            run_round(client, scan_dir, chunks_holding(ranges, left), env)
            before, left = left, set(pending())
            idle = idle + 1 if left == before else 0
            if left:
                time.sleep(ROUND_PAUSE)
        return len(left)
    finally:
        if own:
            client.close()


def chunks_holding(ranges: list[tuple[int, int]], runs: set[int]) -> list[tuple[int, int]]:
    return [(a, b) for a, b in ranges if any(a <= r <= b for r in runs)]
