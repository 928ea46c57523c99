#!/usr/bin/python3
"""Runs per second of 24 h runs of the shipped case: through the program's process (the case
written, the program started, its files read back: Case.run; and the bare process on inputs
written once: run_in) against kelvor.simulate in-process on one core, and kelvor.ensemble on
several threads (pinned to as many cores). Per in-process run it also splits the time into
making the input texts, the run in C++ (with the thread hand-over) and the Result.

    /usr/bin/python3 bench/inprocess_throughput.py [--hours 24] [--runs 400]
        [--threads 1,4,8] [--ensemble-runs 2000] [--keep last]

A benchmark, not a test: it asserts nothing. The machine may be shared: the CPU time per run
(every thread of this process and its children) says what a run costs whatever the load, and
the load before each ensemble is printed beside it.
"""
import argparse
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import kelvor  # noqa: E402
from kelvor.case import run_in  # noqa: E402
from kelvor.inprocess import core, result_of, run_inputs  # noqa: E402


def per_second(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def cpu_seconds():
    """CPU time of this process (every thread) and of its finished children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(function, runs):
    """(runs per wall second, CPU ms per run)."""
    start, cpu = time.perf_counter(), cpu_seconds()
    for _ in range(runs):
        function()
    return per_second(runs, time.perf_counter() - start), (cpu_seconds() - cpu) * 1e3 / runs


def load():
    return os.getloadavg()[0]


def pin(cores):
    """Pins this process (its threads included) to `cores` of the cores it may use."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:cores])
    return len(allowed[:cores])


def split_simulate(case, hours, runs):
    """Seconds per run spent on the input texts, the C++ run and the Result."""
    parts = [0.0, 0.0, 0.0]
    for _ in range(runs):
        t0 = time.perf_counter()
        texts, tmax = run_inputs(case, hours)
        t1 = time.perf_counter()
        pool = core().Ensemble(1)
        pool.add(texts, case.model, tmax)
        pool.close()
        member = pool.next()
        pool.join()
        t2 = time.perf_counter()
        result_of(member, case)
        t3 = time.perf_counter()
        parts[0] += t1 - t0
        parts[1] += t2 - t1
        parts[2] += t3 - t2
    return [p / runs for p in parts]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hours", type=float, default=24.0)
    ap.add_argument("--runs", type=int, default=400)
    ap.add_argument("--threads", default="1,4,8")
    ap.add_argument("--ensemble-runs", type=int, default=2000)
    ap.add_argument("--keep", default="last")
    args = ap.parse_args()
    case = kelvor.Case.load("lightdark")
    hours = args.hours
    allowed = sorted(os.sched_getaffinity(0))

    pin(1)
    print(f"{hours:g} h runs of the shipped case, load {load():.1f} on {os.cpu_count()} cores")
    print(f"{'path':44s} {'runs/s':>9s} {'ms/run':>8s} {'CPU ms/run':>11s} {'runs/CPU s':>11s}")

    def row(label, measured):
        rate, cpu = measured
        print(f"{label:44s} {rate:9.0f} {1000 / rate:8.3f} {cpu:11.3f} {1000 / cpu:11.0f}")

    row("process: Case.run (write, start, read back)", timed(lambda: case.run(hours=hours), args.runs // 4))
    with tempfile.TemporaryDirectory() as d:
        texts = case.input_texts(hours)

        def bare():
            for name, text in texts.items():  # the run consumes some of its inputs
                (Path(d) / name).write_text(text)
            run_in(d, case.model, hours)
        row("process: run_in on written inputs", timed(bare, args.runs // 4))
    kelvor.simulate(case, hours)  # the extension loaded
    row("in-process: simulate, one core", timed(lambda: kelvor.simulate(case, hours), args.runs))
    texts_s, run_s, result_s = split_simulate(case, hours, args.runs)
    print(f"  per simulate: input texts {texts_s * 1e3:.3f} ms, C++ run {run_s * 1e3:.3f} ms, "
          f"Result {result_s * 1e3:.3f} ms")

    print(f"\nensemble of {args.ensemble_runs} runs, keep={args.keep!r} (threads pinned to as many cores)")
    print(f"{'threads':>7s} {'runs/s':>9s} {'speed-up':>9s} {'CPU ms/run':>11s} {'load':>5s}")
    cases = [case.copy() for _ in range(args.ensemble_runs)]
    kelvor.ensemble(cases[:100], hours=hours, threads=1, keep=args.keep)  # warm: memory, modules
    base = None
    for threads in [int(t) for t in args.threads.split(",")]:
        os.sched_setaffinity(0, allowed)
        cores = pin(threads)
        before = load()
        start, cpu = time.perf_counter(), cpu_seconds()
        outcomes = kelvor.ensemble(cases, hours=hours, threads=threads, keep=args.keep)
        rate = per_second(len(cases), time.perf_counter() - start)
        cpu_ms = (cpu_seconds() - cpu) * 1e3 / len(cases)
        assert all(o.ok for o in outcomes)
        base = base or rate
        print(f"{threads:7d} {rate:9.0f} {rate / base:9.2f} {cpu_ms:11.3f} {before:5.1f}" +
              ("" if cores == threads else f"  (only {cores} cores allowed)"))
    os.sched_setaffinity(0, allowed)


if __name__ == "__main__":
    main()
