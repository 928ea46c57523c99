#!/usr/bin/python3
"""Throughput of a scan: N runs of 24 h of the shipped case through ``kelvor.scan`` on GNU
parallel, for several numbers of cores. Prints per core count the runs per second, the scaling
against linear (the speed-up over one core divided by the cores), and per run the CPU time of
the binary and the front end's own CPU time (every process of the scan, GNU parallel, the
Python workers with their start-up and the process that compiles their modules included,
less the binaries) with their ratio; the load of
the machine before each measurement; and where the runs worked (in place or a scratch folder).

    /usr/bin/python3 bench/scan_throughput.py [--runs 10000] [--jobs 1,2,4,8,15] [--hours 24]
        [--repeat 3] [--dir FOLDER] [--scratch DIR|auto|none] [--keep-outputs]
        [--runner process,inprocess]

Each runner is measured in turn: "process" (the program started for each run) and
"inprocess" (the runs solved by kelvor._core in the workers' own processes). The CPU per run
is all the scan's CPU (every process and thread) divided by its runs, whatever the machine's
load; "run ms" is the part spent in the program or, in-process, in its driver (the worker's
process's CPU while its run was solved).

The runs' output files are thrown away ("keep_outputs": false, as a scan that needs only its rows
asks); --keep-outputs keeps them, as a recipe does by default (copied from the scratch folders
into the scan directory).

With --repeat each line gives the medians of that many scans. A benchmark, not a test: it
asserts nothing. The targets: at least 0.8 of linear scaling up to the machine's cores; the
front end's own cost per run below a fifth of a run's.
"""
from __future__ import annotations

import argparse
import collections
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

from kelvor.scan import Scan, load_recipe  # noqa: E402
from kelvor.scan.scratch import choose_place, file_system_type  # noqa: E402


def measure(runs: int, jobs: int, hours: float, chunk: int | None, root: Path,
            scratch: str | None, keep: bool = False, runner: str = "process") -> dict:
    """One scan of ``runs`` runs on ``jobs`` cores. The scan's own cost is counted as CPU time:
    everything the scan's processes used (parallel, the workers with their start-up, this
    process while it runs and collects) less what the binaries used, each binary's time read
    by its worker from the kernel's account of its ended child."""
    case = REPO / "examples" / "lightdark"
    lights = [0.04 + 0.02 * i / max(1, runs - 1) for i in range(runs)]
    recipe = {"case": str(case), "hours": hours, "outputs": ["MnPo"],
            "sets": [{"light": L} for L in lights], "keep_outputs": keep}
    directory = root / f"scan_{runner}_j{jobs}"
    s = Scan.create(load_recipe(recipe), directory)
    load = os.getloadavg()[0]
    cpu_before = cpu_seconds()
    start = time.perf_counter()
    counts = s.run_local(jobs=jobs, chunk=chunk, scratch=scratch, runner=runner)
    wall = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_before
    phases = phase_means(directory, runs)
    binary_cpu = phases.pop("binary_cpu", None)
    if binary_cpu is None:
        binary_cpu = phases.pop("run_cpu")
    with s.db() as db:
        messages = collections.Counter(r[3] for r in db.rows())
    shutil.rmtree(directory)
    return {"jobs": jobs, "runs": runs, "ok": counts["ok"], "wall": wall, "load": load,
            "rate": runs / wall, "binary_ms": 1e3 * binary_cpu, "cpu_ms": 1e3 * cpu / runs,
            "front_end_ms": 1e3 * (cpu / runs - binary_cpu), "phases": phases,
            "messages": messages}


def median_of(results: list[dict]) -> dict:
    """The medians of several measurements of one core count (the phases of the first)."""
    out = dict(results[0])
    for key in ("rate", "binary_ms", "front_end_ms", "cpu_ms", "load"):
        out[key] = statistics.median(r[key] for r in results)
    out["ok"] = min(r["ok"] for r in results)
    return out


def cpu_seconds() -> float:
    """User and system time of this process and of all its children that have ended."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def phase_means(directory: Path, runs: int) -> dict:
    """Mean seconds per run of each phase that the workers timed (from their result files)."""
    from kelvor.scan.journal import read_finished
    sums: dict = {}
    for outcome in read_finished(directory).values():
        timing = outcome["timing"]
        for k, v in timing.items():
            if k.endswith("_seconds") and k != "binary_seconds" and v is not None:
                sums[k[:-len("_seconds")]] = sums.get(k[:-len("_seconds")], 0.0) + v
    return {k: v / runs for k, v in sums.items()}


def where_runs_work(root: Path, scratch: str | None) -> str:
    place = choose_place(scratch, root)
    on = file_system_type(root) or "an unknown file system"
    if place is None:
        return f"runs work in place, in the scan directory on {on}"
    return (f"runs work in scratch folders under {place} ({file_system_type(place)}), the "
            f"files they keep landing in the scan directory on {on}")


def bytecode_note() -> str:
    """Where the workers' modules come from: the scan fills a cache of compiled modules in its
    directory as its engine starts (its cost is in the front end's), and the workers load
    them from there, with or without PYTHONDONTWRITEBYTECODE."""
    return "the workers load their modules compiled from the scan's own cache"


def analysis_note(messages: collections.Counter, runs: int) -> str:
    """What the scans did about the analysis, from the messages the runs were recorded with."""
    refused = {m: n for m, n in messages.items() if m.startswith("analysis:")}
    if not refused:
        return "every run was analysed (period, phase, amplitude, entrainment)"
    text = "; ".join(f'"{m}" ({n} runs)' for m, n in refused.items())
    return (f"not in these figures: {sum(refused.values())} of {runs} runs are too short for "
            f"it and were recorded as ok with the message {text}. Their outputs were checked "
            "(lines counted, last rows read) but not parsed, and no rhythm was analysed; "
            "longer runs (--hours) include it")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=10000)
    cores = os.cpu_count() or 1
    default_jobs = sorted({j for j in (1, 2, 4, 8, cores) if j <= cores})
    p.add_argument("--jobs", default=",".join(map(str, default_jobs)))
    p.add_argument("--hours", type=float, default=24.0)
    p.add_argument("--chunk", type=int, help="runs per parallel job (default: the scan's)")
    p.add_argument("--repeat", type=int, default=1, help="scans per core count (medians)")
    p.add_argument("--dir", type=Path, help="where the scans go (default: a temporary folder)")
    p.add_argument("--scratch", help="where the runs work: a folder, auto or none "
                   "(default: the scan's, auto)")
    p.add_argument("--keep-outputs", action="store_true",
                   help="keep the runs' output files in the scan directory")
    p.add_argument("--runner", default="process,inprocess",
                   help="the runners to measure, in turn (process, inprocess)")
    a = p.parse_args()
    root = Path(tempfile.mkdtemp(prefix="kelvor_scan_bench_", dir=a.dir))
    rows = []
    try:
        print(f"{a.runs} runs of {a.hours:g} h of the shipped case, {cores} cores on this "
              f"machine; {where_runs_work(root, a.scratch)}; output files "
              + ("kept" if a.keep_outputs else "not kept") + "; " + bytecode_note())
        print(f"{'runner':>9} {'cores':>5} {'runs/s':>8} {'speed-up':>8} {'vs linear':>9} "
              f"{'CPU ms/run':>10} {'run ms':>7} {'front end ms':>12} {'ratio':>6} {'load':>6}")
        for runner in a.runner.split(","):
            first = None
            for j in (int(x) for x in a.jobs.split(",")):
                r = median_of([measure(a.runs, j, a.hours, a.chunk, root, a.scratch,
                                       a.keep_outputs, runner) for _ in range(a.repeat)])
                r["runner"] = runner
                rows.append(r)
                first = first or r
                speed = r["rate"] / (first["rate"] / first["jobs"])
                print(f"{runner:>9} {j:5d} {r['rate']:8.1f} {speed:8.2f} {speed / j:9.2f} "
                      f"{r['cpu_ms']:10.2f} {r['binary_ms']:7.2f} {r['front_end_ms']:12.2f} "
                      f"{r['front_end_ms'] / r['binary_ms']:6.2f} {r['load']:6.2f}"
                      + ("" if r["ok"] == a.runs else f"   ({a.runs - r['ok']} runs not ok)"),
                      flush=True)
        for r in rows:
            print(f"in the worker, ms per run (clock), {r['runner']}, {r['jobs']} cores: " +
                  ", ".join(f"{k} {1e3 * v:.2f}" for k, v in r["phases"].items()))
        print(f"analysis: {analysis_note(rows[-1]['messages'], a.runs)}")  # of the last scan
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
