#!/usr/bin/python3
"""Throughput of a scan: N runs of 24 h of the shipped case through ``kelvor.studies`` on GNU
parallel, for several numbers of cores. Prints, per core count, runs per second, the speed-up
and efficiency against one core, and the scan's own cost per run (core time per run less the
binary's time per run) beside the binary's.

    /usr/bin/python3 bench/scan_throughput.py [--runs 10000] [--jobs 1,2,4,8,15] [--hours 24]

A benchmark, not a test: it asserts nothing. The targets: at least 0.8 of linear scaling up to
the machine's cores; the front end's own cost per run below a fifth of a run's.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from kelvor.studies import Scan, load_spec  # noqa: E402


def measure(runs: int, jobs: int, hours: float, chunk: int | None, root: Path) -> dict:
    case = REPO / "examples" / "lightdark"
    lights = [0.04 + 0.02 * i / max(1, runs - 1) for i in range(runs)]
    spec = {"case": str(case), "hours": hours, "outputs": ["MnPo"],
            "sets": [{"light": L} for L in lights]}
    directory = root / f"scan_j{jobs}"
    s = Scan.create(load_spec(spec), directory)
    start = time.perf_counter()
    counts = s.run_local(jobs=jobs, chunk=chunk)
    wall = time.perf_counter() - start
    with s.db() as db:
        timing = db.timings()
    binary = statistics.mean(t[4] for t in timing)
    per_run_worker = statistics.mean(t[3] for t in timing)
    phases = phase_means(directory, runs)
    shutil.rmtree(directory)
    core_per_run = wall * jobs / runs
    return {"jobs": jobs, "runs": runs, "ok": counts["ok"], "wall": wall,
            "rate": runs / wall, "binary_ms": 1e3 * binary,
            "in_worker_ms": 1e3 * (per_run_worker - binary),
            "front_end_ms": 1e3 * (core_per_run - binary), "phases": phases}


def phase_means(directory: Path, runs: int, sample: int = 500) -> dict:
    """Mean seconds per run of each phase that the workers timed (from their result files)."""
    from kelvor.studies.layout import read_result, result_path
    sums: dict = {}
    step = max(1, runs // sample)
    n = 0
    for i in range(0, runs, step):
        timing = read_result(result_path(directory, i))["timing"]
        for k, v in timing.items():
            if k.endswith("_seconds") and k != "binary_seconds" and v is not None:
                sums[k[:-len("_seconds")]] = sums.get(k[:-len("_seconds")], 0.0) + v
        n += 1
    return {k: v / n for k, v in sums.items()}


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
              f"{'binary ms':>9} {'front end ms':>12} {'of which in worker':>18}")
        for j in (int(x) for x in a.jobs.split(",")):
            r = measure(a.runs, j, a.hours, a.chunk, root)
            rows.append(r)
            base = rows[0]["rate"] / rows[0]["jobs"]
            speed = r["rate"] / base
            print(f"{j:5d} {r['rate']:8.1f} {speed:8.2f} {speed / j:10.2f} "
                  f"{r['binary_ms']:9.2f} {r['front_end_ms']:12.2f} {r['in_worker_ms']:18.2f}"
                  + ("" if r["ok"] == a.runs else f"   ({a.runs - r['ok']} runs not ok)"),
                  flush=True)
        print("in the worker, ms per run: " + ", ".join(
            f"{k} {1e3 * v:.2f}" for k, v in rows[-1]["phases"].items()))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
