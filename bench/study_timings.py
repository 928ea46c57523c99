#!/usr/bin/python3
"""Wall and CPU time of the studies, each with the program started for every run ("process")
and with the runs in-process ("inprocess", the default where kelvor._core is found): the phase
response curve of 12 phases, the entrainment map of 9 periods x 4 light levels, and the
sensitivity of the free-running period to each of the 46 parameters by forward finite
differences (47 runs of 10 days in constant darkness, each analysed), through a scan and, in
process, through kelvor.ensemble on threads.

    /usr/bin/python3 bench/study_timings.py [--jobs N] [--repeat 3] [--only prc,map,sens]

A benchmark, not a test: it asserts nothing. The machine may be shared: the CPU seconds
(every process and thread of the study) say what it costs whatever the load, which is
printed beside each line (the one-minute load average at its start).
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

import kelvor  # noqa: E402
from kelvor.analysis import analyse  # noqa: E402
from kelvor.scan import Scan, load_recipe  # noqa: E402
from kelvor.studies.entrainment import entrainment_map  # noqa: E402
from kelvor.studies.prc import kelvor_prc  # noqa: E402

CASE = REPO / "examples" / "lightdark"
STEP = 0.01  # the relative change of a parameter for its finite difference
SENSITIVITY_HOURS = 240.0


def cpu_seconds() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def timed(work) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of work()."""
    cpu, start = cpu_seconds(), time.perf_counter()
    work()
    return time.perf_counter() - start, cpu_seconds() - cpu


def prc(root: Path, jobs: int, runner: str):
    kelvor_prc(CASE, root, [2.0 * k for k in range(12)], 1.0, 0.5, jobs=jobs,
               engine_options={"runner": runner})


def entrainment(root: Path, jobs: int, runner: str):
    entrainment_map(CASE, root / "map.scan", [20.0 + k for k in range(9)],
                    [0.01, 0.02, 0.05, 0.1], days=20, jobs=jobs,
                    engine_options={"runner": runner})


def parameter_sets(case) -> list[dict]:
    base = [{"schedule": "DD"}]
    return base + [{"schedule": "DD", f"param.{name}": value * (1 + STEP)}
                   for name, value in case.params.as_dict().items()]


def sensitivity_by_scan(root: Path, jobs: int, runner: str):
    case = kelvor.Case.from_dir(CASE)
    recipe = {"case": str(CASE), "hours": SENSITIVITY_HOURS, "outputs": ["MnPo"],
              "sets": parameter_sets(case)}
    s = Scan.create(load_recipe(recipe), root / "sensitivity.scan")
    s.run_local(jobs=jobs, runner=runner)
    with s.db() as db:
        periods = [row[4] for row in db.rows()]
    return sensitivities(periods, case)


def sensitivity_by_ensemble(root: Path, jobs: int, runner: str):
    case = kelvor.Case.from_dir(CASE)
    case.set_light("DD")
    case.set_outputs(["MnPo"])
    cases = [case]
    for name, value in case.params.as_dict().items():
        c = case.copy()
        c.params[name] = value * (1 + STEP)
        cases.append(c)
    outcomes = kelvor.ensemble(cases, SENSITIVITY_HOURS, threads=jobs,
                               keep=lambda r: analyse(r, ["MnPo"])[0].period_peaks)
    return sensitivities([o.value for o in outcomes], case)


def sensitivities(periods, case):
    base = periods[0]
    return [(p - base) / (base * STEP) if p is not None and base else None
            for p in periods[1:]]


STUDIES = {
    "prc": ("PRC of 12 phases (13 runs)", prc, ("process", "inprocess")),
    "map": ("entrainment map 9 x 4 (36 runs)", entrainment, ("process", "inprocess")),
    "sens": ("46-parameter sensitivity (47 runs), scan", sensitivity_by_scan,
             ("process", "inprocess")),
    "ens": ("46-parameter sensitivity (47 runs), kelvor.ensemble", sensitivity_by_ensemble,
            ("inprocess",)),
}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    p.add_argument("--repeat", type=int, default=3, help="times per line (medians)")
    p.add_argument("--only", default=",".join(STUDIES))
    a = p.parse_args()
    print(f"the shipped case, {a.jobs} jobs, {os.cpu_count()} cores on this machine; medians "
          f"of {a.repeat}")
    print(f"{'study':<52} {'runner':>9} {'wall s':>8} {'CPU s':>8} {'load':>6}")
    for key in a.only.split(","):
        title, work, runners = STUDIES[key]
        for runner in runners:
            walls, cpus, loads = [], [], []
            for _ in range(a.repeat):
                root = Path(tempfile.mkdtemp(prefix="kelvor_study_bench_"))
                try:
                    loads.append(os.getloadavg()[0])
                    wall, cpu = timed(lambda: work(root, a.jobs, runner))
                    walls.append(wall)
                    cpus.append(cpu)
                finally:
                    shutil.rmtree(root, ignore_errors=True)
            print(f"{title:<52} {runner:>9} {statistics.median(walls):8.2f} "
                  f"{statistics.median(cpus):8.2f} {statistics.median(loads):6.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
