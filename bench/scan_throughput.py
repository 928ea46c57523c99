#!/usr/bin/python3
"""Throughput of a scan: N runs of 24 h of the shipped case through ``kelvor.studies`` on GNU
parallel, for several numbers of cores. Prints, per core count, runs per second, the speed-up
and efficiency against one core, and per run the CPU time of the binary and the scan's own CPU
time (all the scan's processes less the binaries) with their ratio; beside them the same by
the clock (the binary's as its worker waited for it, the scan's as cores times wall time less
that).

    /usr/bin/python3 bench/scan_throughput.py [--runs 10000] [--jobs 1,2,4,8,15] [--hours 24]

A benchmark, not a test: it asserts nothing. The targets: at least 0.8 of linear scaling up to
the machine's cores; the front end's own cost per run below a fifth of a run's.
"""
from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from kelvor.studies import Scan, load_recipe  # noqa: E402


def measure(runs: int, jobs: int, hours: float, chunk: int | None, root: Path) -> dict:
    """One scan of ``runs`` runs on ``jobs`` cores. The scan's own cost is counted as CPU time:
    everything the scan's processes used (parallel, the workers with their start-up, this
    process while it runs and collects) less what the binaries used, each binary's time read
    by its worker from the kernel's account of its ended child."""
    case = REPO / "examples" / "lightdark"
    lights = [0.04 + 0.02 * i / max(1, runs - 1) for i in range(runs)]
    recipe = {"case": str(case), "hours": hours, "outputs": ["MnPo"],
            "sets": [{"light": L} for L in lights]}
    directory = root / f"scan_j{jobs}"
    s = Scan.create(load_recipe(recipe), directory)
    cpu_before = cpu_seconds()
    start = time.perf_counter()
    counts = s.run_local(jobs=jobs, chunk=chunk)
    wall = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_before
    with s.db() as db:
        timing = db.timings()
    binary_wall = statistics.mean(t[4] for t in timing)
    phases = phase_means(directory, runs)
    binary_cpu = phases.pop("binary_cpu")
    shutil.rmtree(directory)
    return {"jobs": jobs, "runs": runs, "ok": counts["ok"], "wall": wall,
            "rate": runs / wall, "binary_ms": 1e3 * binary_cpu,
            "front_end_ms": 1e3 * (cpu / runs - binary_cpu),
            "binary_wall_ms": 1e3 * binary_wall,
            "front_end_wall_ms": 1e3 * (wall * jobs / runs - binary_wall), "phases": phases}


def cpu_seconds() -> float:
    """User and system time of this process and of all its children that have ended."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def phase_means(directory: Path, runs: int) -> dict:
    """Mean seconds per run of each phase that the workers timed (from their result files)."""
    from kelvor.studies.layout import read_result, result_path
    sums: dict = {}
    for i in range(runs):
        timing = read_result(result_path(directory, i))["timing"]
        for k, v in timing.items():
            if k.endswith("_seconds") and k != "binary_seconds" and v is not None:
                sums[k[:-len("_seconds")]] = sums.get(k[:-len("_seconds")], 0.0) + v
    return {k: v / runs for k, v in sums.items()}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=10000)
    cores = os.cpu_count() or 1
    default_jobs = sorted({j for j in (1, 2, 4, 8, cores) if j <= cores})
    p.add_argument("--jobs", default=",".join(map(str, default_jobs)))
    p.add_argument("--hours", type=float, default=24.0)
    p.add_argument("--chunk", type=int, help="runs per parallel job (default: the scan's)")
    a = p.parse_args()
    root = Path(tempfile.mkdtemp(prefix="kelvor_scan_bench_"))
    rows = []
    try:
        print(f"{a.runs} runs of {a.hours:g} h of the shipped case, {cores} cores on this machine")
        print(f"{'cores':>5} {'runs/s':>8} {'speed-up':>8} {'efficiency':>10} "
              f"{'binary ms':>9} {'front end ms':>12} {'ratio':>6} "
              f"{'binary wall ms':>14} {'front end wall ms':>17}")
        for j in (int(x) for x in a.jobs.split(",")):
            r = measure(a.runs, j, a.hours, a.chunk, root)
            rows.append(r)
            base = rows[0]["rate"] / rows[0]["jobs"]
            speed = r["rate"] / base
            print(f"{j:5d} {r['rate']:8.1f} {speed:8.2f} {speed / j:10.2f} "
                  f"{r['binary_ms']:9.2f} {r['front_end_ms']:12.2f} "
                  f"{r['front_end_ms'] / r['binary_ms']:6.2f} "
                  f"{r['binary_wall_ms']:14.2f} {r['front_end_wall_ms']:17.2f}"
                  + ("" if r["ok"] == a.runs else f"   ({a.runs - r['ok']} runs not ok)"),
                  flush=True)
        print("in the worker, ms per run: " + ", ".join(
            f"{k} {1e3 * v:.2f}" for k, v in rows[-1]["phases"].items()))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
