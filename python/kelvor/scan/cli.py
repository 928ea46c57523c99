"""The ``scan`` command: run a scan from a recipe, and collect, report or export a scan
directory. Its handler takes the parsed arguments and returns the exit status.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .. import options

# As the other commands: 0 done, 2 a wrong command line, 3 a file or directory at fault
# (named); and 6 runs left to do or the scan directory in use by another scan.
EXIT_OK, EXIT_USAGE, EXIT_FILES, EXIT_UNFINISHED = 0, 2, 3, 6

SCAN_ACTIONS = ("export", "collect", "status", "retry-failed", "rebuild")

SCAN_HELP = """\
Run a scan: many runs of one base case, one working directory each under the scan directory,
each run's status, message and analysis in the SQLite database SCAN_DIR/results.sqlite.

  scan RECIPE [--dir SCAN_DIR] [-j N] [--sshlogin LOGIN]...   run through GNU parallel
  scan RECIPE --engine slurm [--chunk K] [--throttle T]       submit a Slurm job array
  scan RECIPE --engine dask --scheduler ADDRESS [--chunk K]   run on a Dask cluster
  scan collect SCAN_DIR                                     put finished runs into the database
  scan status SCAN_DIR                                      counts of done, failed, pending runs
  scan export SCAN_DIR [-o FILE.csv]                        the database as CSV
  scan retry-failed SCAN_DIR [-j N | --engine slurm ...]    run the recorded failures again
  scan rebuild SCAN_DIR                                     make the database again from the
                                                            workers' journals

A worker runs its runs in-process (the program's driver in the extension module kelvor._core)
when the module is found beside the program, else starts the program for each run; --runner
(or $KELVOR_RUNNER, for the studies too) chooses; the results are the same, and scan.json
says which ("runner").

Starting the same RECIPE again runs only what is not done. Exit status: 0 when every run is
recorded (failed runs included: they are results too); 6 when runs are left to do (start the
scan again, or collect after the array has run) or another scan holds the directory or its
database; 3 for a recipe, file or directory at fault (named); 2 for a wrong command line.

A failed run is one the simulator itself failed (its ReturnMsg.txt), or whose outputs are
not a complete table of finite numbers. A run stopped by what surrounds it (a full disk, the
program, names or case missing on the node, a signal or time limit from the engine) is not
a result: it stays undone, with the reason in the worker's log and in `scan status`."""


def add_scan_parser(subparsers) -> None:
    p = subparsers.add_parser("scan", help="parameter scans on GNU parallel or Slurm",
                              description=SCAN_HELP,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("recipe", metavar="RECIPE|collect|status|export|retry-failed|rebuild",
                   help="scan recipe (JSON or TOML), or an action on a scan directory")
    p.add_argument("scan_dir", nargs="?", help="the scan directory of an action")
    p.add_argument("--dir", dest="directory", help="scan directory (default: RECIPE with .scan)")
    p.add_argument("--engine", choices=("parallel", "slurm", "dask"), default="parallel")
    p.add_argument("--runner", choices=("inprocess", "process"),
                   help="how a worker runs the runs: in its own process through kelvor._core, "
                        "or the program started for each (default: inprocess when the module "
                        "is found)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="Dask: the scheduler's address (tcp://HOST:PORT)")
    p.add_argument("-j", "--jobs", type=options.at_least(1),
                   help="runs at once (default: the cores)")
    p.add_argument("--chunk", type=int, help="runs per job (parallel) or per array task")
    p.add_argument("--sshlogin", action="append", default=[],
                   help="spread over machines, as GNU parallel's --sshlogin (repeatable)")
    p.add_argument("--bar", action=argparse.BooleanOptionalAction, default=None,
                   help="parallel's progress bar (default: when stderr is a terminal)")
    p.add_argument("--wait", action="store_true",
                   help="wait while another process holds the scan directory instead of failing")
    p.add_argument("--throttle", type=int, help="Slurm: array tasks running at once")
    p.add_argument("--sbatch-arg", action="append", default=[],
                   help="Slurm: an extra sbatch option, e.g. --sbatch-arg=--partition=short")
    defaults = slurm_defaults()
    p.add_argument("--cpus-per-task", type=int, default=defaults.cpus_per_task,
                   help=f"Slurm: cores of each array task (default {defaults.cpus_per_task})")
    p.add_argument("--time", default=defaults.time,
                   help=f"Slurm: time limit of each array task (default {defaults.time})")
    p.add_argument("--mem", default=defaults.mem,
                   help=f"Slurm: memory of each array task (default {defaults.mem})")
    p.add_argument("--submit-wait", action="store_true",
                   help="Slurm: wait for the array to end, then collect")
    p.add_argument("-o", "--output", help="export: the CSV file (default: standard output)")
    p.add_argument("--binary", help="the simulator (default: $KELVOR_BINARY, the "
                                    "repository's build/kelvor_03, or the PATH)")
    p.add_argument("--scratch", metavar="DIR|auto|none",
                   help="where the runs work before their files land in the scan directory: "
                        "a folder, none (in place) or auto (the default, or $KELVOR_SCRATCH: "
                        "/dev/shm when the scan directory is on a disk)")
    p.set_defaults(func=scan_command)


def slurm_defaults():
    from .engines.slurm import TaskResources
    return TaskResources()


def scan_command(args) -> int:
    from .layout import ScanBusy
    from .scan import Scan, ScanError
    from .recipe import RecipeError, load_recipe
    try:
        if args.recipe in SCAN_ACTIONS:
            if not args.scan_dir:
                print(f"scan {args.recipe}: name the scan directory", file=sys.stderr)
                return EXIT_USAGE
            return scan_action(Scan(args.scan_dir), args)
        if args.scan_dir:
            print(f"scan: unexpected argument {args.scan_dir!r} (use --dir for the directory)",
                  file=sys.stderr)
            return EXIT_USAGE
        recipe = load_recipe(args.recipe)
        directory = Path(args.directory) if args.directory else Path(args.recipe).with_suffix(".scan")
        return run_engine(Scan.create(recipe, directory, args.binary, wait=args.wait), args)
    except ScanBusy as e:
        print(f"scan: {e}", file=sys.stderr)
        return EXIT_UNFINISHED
    except (ScanError, RecipeError, OSError, RuntimeError) as e:
        print(f"scan: {e}", file=sys.stderr)
        return EXIT_FILES


def scan_action(s, args) -> int:
    if args.recipe == "collect":
        n = s.collect()
        print(f"collected {n} runs into {s.dir / 'results.sqlite'}")
        return report_status(s)
    if args.recipe == "status":
        return report_status(s)
    if args.recipe == "rebuild":
        n = s.rebuild()
        print(f"rebuilt {s.dir / 'results.sqlite'} from the journals: {n} runs")
        return report_status(s)
    if args.recipe == "retry-failed":
        return retry_failed(s, args)
    if args.output:
        n = s.export(args.output)
        print(f"wrote {n} runs to {args.output}")
    else:
        s.export(sys.stdout)
    return EXIT_OK


def retry_failed(s, args) -> int:
    n = s.forget_failed()
    print(f"{s.dir}: {n} failed runs to run again")
    return run_engine(s, args)


def run_engine(s, args) -> int:
    """Run what is not done of the scan ``s`` on the engine the options choose."""
    if args.engine == "slurm":
        from .engines.slurm import TaskResources
        job = s.submit_slurm(args.chunk, args.throttle, args.sbatch_arg, args.submit_wait,
                             scratch=args.scratch,
                             resources=TaskResources(args.cpus_per_task, args.time, args.mem),
                             runner=args.runner)
        if not job:
            print(f"{s.dir}: every run is done, nothing to submit")
            return report_status(s)
        print(f"submitted job array {job} for {s.dir}")
        if not args.submit_wait:
            print(f"when it has run: python3 -m kelvor scan collect {s.dir}")
            return EXIT_UNFINISHED
    elif args.engine == "dask":
        if not args.scheduler:
            print("scan: --engine dask needs --scheduler ADDRESS", file=sys.stderr)
            return EXIT_USAGE
        s.run_dask(args.scheduler, args.chunk, wait=args.wait, scratch=args.scratch,
                   runner=args.runner)
    else:
        bar = sys.stderr.isatty() if args.bar is None else args.bar
        s.run_local(args.jobs, args.chunk, args.sshlogin, bar, wait=args.wait,
                    scratch=args.scratch, runner=args.runner)
    return report_status(s)


def report_status(s) -> int:
    c = s.status()
    for fault in s.journal_faults:
        print(f"scan: {s.dir}: {fault}", file=sys.stderr)
    print(f"{s.dir}: {c['planned']} runs, {c['ok']} ok, {c['failed']} failed, "
          f"{c['pending']} not recorded" +
          (f" ({c['uncollected']} finished, to collect)" if c["uncollected"] else ""))
    for e in c.get("undone", []):
        print(f"  {e['runs']} left undone on {', '.join(e['hosts'])} (last {e['time']}): "
              f"{e['reason']}")
    arrays = s.arrays()
    if arrays:
        print(f"{s.dir}: {arrays} (squeue)")
    return EXIT_OK if c["pending"] == 0 else EXIT_UNFINISHED
