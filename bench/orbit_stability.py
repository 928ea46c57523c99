#!/usr/bin/python3
"""The linearisation of the shipped case's orbits against their searches: the time of the
limit-cycle searches (the entrained orbit's collocation search under its light cycle, the
free-running orbit's return map in darkness, each with its seeding run) beside the time of
everything the linearisation gives from them: the Floquet multipliers of both orbits, the
iPRC, and all 46 period derivatives and 46 phase derivatives.

    /usr/bin/python3 bench/orbit_stability.py [--case DIR] [--repeats 5] [--threads 1,4]

A benchmark, not a test: it asserts nothing. Each figure is the best of the repeats (wall
time) with the CPU time of that repeat beside it; the analysis starts each repeat from the
found orbits afresh (nothing of an earlier repeat's linearisation is kept).
"""
import argparse
import resource
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

from kelvor import stability  # noqa: E402
from kelvor.case import Case  # noqa: E402
from kelvor.orbit import find_orbit  # noqa: E402


def cpu_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best_of(repeats, function):
    """(best wall seconds, CPU seconds of that repeat, the last value)."""
    best, value = None, None
    for _ in range(repeats):
        start, cpu = time.perf_counter(), cpu_seconds()
        value = function()
        wall, used = time.perf_counter() - start, cpu_seconds() - cpu
        if best is None or wall < best[0]:
            best = (wall, used)
    return best[0], best[1], value


def searches(case):
    return find_orbit(case), find_orbit(stability.dark_case(case))


def analysis(case, entrained, free, threads):
    for orbit in (entrained, free):
        orbit.__dict__.pop("_linearisations", None)
    original = stability.model_field

    def field(c, threads_=threads):
        return original(c, threads_)
    stability.model_field = field
    try:
        multipliers = (entrained.floquet, free.floquet)
        curve = stability.iprc_of(case, free, "MnPo", 0.0)
        sens = stability.sensitivity_of(case, free, entrained, "MnPo")
    finally:
        stability.model_field = original
    return multipliers, curve, sens


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--case", default=str(REPO / "examples" / "lightdark"))
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--threads", default="1,4")
    args = p.parse_args()
    case = Case.from_dir(args.case)
    wall, cpu, (entrained, free) = best_of(args.repeats, lambda: searches(case))
    print(f"searches (entrained + free-running): {wall:.3f} s wall, {cpu:.3f} s CPU")
    for threads in [int(t) for t in args.threads.split(",")]:
        wall_a, cpu_a, (mu, curve, sens) = best_of(
            args.repeats, lambda: analysis(case, entrained, free, threads))
        print(f"multipliers of both, iPRC, 46 dT/dp and 46 dphase/dp on {threads} thread(s): "
              f"{wall_a:.3f} s wall, {cpu_a:.3f} s CPU ({wall_a / wall:.2f} of the searches)")
    print("entrained multipliers |mu|:", " ".join(f"{abs(m):.6f}" for m in mu[0][:6]))
    print("free-running multipliers |mu|:", " ".join(f"{abs(m):.8f}" for m in mu[1][:6]))
    print(f"free-running period {sens.period:.6f} h; MnPo peaks {sens.phase:.5f} h after lights-on")
    print("largest period elasticities:")
    for k in sens.order()[:10]:
        print(f"  {sens.names[k]:>6} {sens.elasticities[k]:+.5f}  dphase/dp {sens.dphase_dp[k]:+.4e}")
    print("iPRC (h per light x h) at CT 0, 2, ..., 22 (CT 0 at the MnPo peak):")
    print("  " + " ".join(f"{float(curve.at(ct)):+.3f}" for ct in range(0, 24, 2)))


if __name__ == "__main__":
    main()
