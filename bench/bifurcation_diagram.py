#!/usr/bin/python3
"""The bifurcation diagram of the shipped case in constant darkness along dc on one core: the
equilibrium, its Hopf point and the orbit born there, about 200 points in all (results in
bench/results_bifurcation_diagram.md).

    OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 /usr/bin/python3 bench/bifurcation_diagram.py \
        [--case DIR] [--param dc] [--range 0.6 3.0] [--points 240] [--profile]

A benchmark, not a test: it asserts nothing. It prints the wall and CPU time, the points of
each kind, the special points and, with --profile, where the time went. The thread counts of
the linear algebra must be set before Python starts (as above) for a one-core figure.
"""
import argparse
import cProfile
import os
import pstats
import resource
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from kelvor.bifurcation.case_diagram import case_diagram  # noqa: E402
from kelvor.case import Case  # noqa: E402


def cpu_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", default=str(REPO / "examples" / "lightdark"))
    ap.add_argument("--param", default="dc")
    ap.add_argument("--range", nargs=2, type=float, default=(0.6, 3.0))
    ap.add_argument("--points", type=int, default=240,
                    help="the diagram's budget; branches ending at TO leave some unused")
    ap.add_argument("--profile", action="store_true")
    args = ap.parse_args()
    case = Case.from_dir(args.case)
    case.set_light("DD")
    threads = {k: os.environ.get(k, "unset") for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    profiler = cProfile.Profile() if args.profile else None
    start, cpu = time.perf_counter(), cpu_seconds()
    if profiler:
        profiler.enable()
    d = case_diagram(case, args.param, *args.range, budget=args.points)
    if profiler:
        profiler.disable()
    wall, used = time.perf_counter() - start, cpu_seconds() - cpu
    kinds = {k: sum(q["kind"] == k for q in d.points) for k in ("equilibrium", "orbit")}
    print(f"threads {threads}")
    print(f"{args.param} from {args.range[0]} to {args.range[1]}: {len(d.points)} points "
          f"({kinds['equilibrium']} equilibria, {kinds['orbit']} orbits)")
    print(f"wall {wall:.2f} s, CPU {used:.2f} s, {1e3 * wall / len(d.points):.0f} ms a point")
    for s in d.special:
        print(f"  {s['type']} at {args.param} = {s['param']:.6g}"
              + ("" if s["period"] is None else f", period {s['period']:.4f} h"))
    for note in d.notes:
        print("  " + note)
    if profiler:
        pstats.Stats(profiler).sort_stats("tottime").print_stats(15)


if __name__ == "__main__":
    main()
