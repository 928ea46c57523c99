"""The studies' commands: ``scan``, ``prc``, ``entrainment`` and ``follow``.

``add_commands(subparsers)`` puts them into the kelvor command line; each command's handler takes
the parsed arguments and returns the exit status.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

# As the other commands: 0 done, 2 a wrong command line, 3 a file or directory at fault
# (named), 4 no orbit (follow: the orbit lost); and 6 runs left to do or the scan directory
# in use by another scan.
EXIT_OK, EXIT_USAGE, EXIT_FILES, EXIT_ORBIT_LOST, EXIT_UNFINISHED = 0, 2, 3, 4, 6

SCAN_ACTIONS = ("export", "collect", "status", "retry-failed", "rebuild")

SCAN_HELP = """\
Run a scan: many runs of one base case, one working directory each under the scan directory,
each run's status, message and analysis in the SQLite database SCAN_DIR/results.sqlite.

  scan RECIPE [--dir SCAN_DIR] [-j N] [--sshlogin LOGIN]...   run through GNU parallel
  scan RECIPE --engine slurm [--chunk K] [--throttle T]       submit a Slurm job array
  scan collect SCAN_DIR                                     put finished runs into the database
  scan status SCAN_DIR                                      counts of done, failed, pending runs
  scan export SCAN_DIR [-o FILE.csv]                        the database as CSV
  scan retry-failed SCAN_DIR [-j N | --engine slurm ...]    run the recorded failures again
  scan rebuild SCAN_DIR                                     make the database again from the
                                                            workers' journals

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
    p.add_argument("--engine", choices=("parallel", "slurm"), default="parallel")
    p.add_argument("-j", "--jobs", type=int, help="runs at once (default: the cores)")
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
    p.add_argument("--submit-wait", action="store_true",
                   help="Slurm: wait for the array to end, then collect")
    p.add_argument("-o", "--output", help="export: the CSV file (default: standard output)")
    p.add_argument("--binary", help="the kelvor_03 binary (default: $KELVOR_BINARY or build/)")
    p.add_argument("--scratch", metavar="DIR|auto|none",
                   help="where the runs work before their files land in the scan directory: "
                        "a folder, none (in place) or auto (the default, or $KELVOR_SCRATCH: "
                        "/dev/shm when the scan directory is on a disk)")
    p.set_defaults(func=scan_command)


def scan_command(args) -> int:
    from .layout import ScanBusy
    from .scan import Scan, ScanError, run_scan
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
        job = s.submit_slurm(args.chunk, args.throttle, args.sbatch_arg, args.submit_wait,
                             scratch=args.scratch)
        if not job:
            print(f"{s.dir}: every run is done, nothing to submit")
            return report_status(s)
        print(f"submitted job array {job} for {s.dir}")
        if not args.submit_wait:
            print(f"when it has run: python3 -m kelvor scan collect {s.dir}")
            return EXIT_UNFINISHED
    else:
        bar = sys.stderr.isatty() if args.bar is None else args.bar
        s.run_local(args.jobs, args.chunk, args.sshlogin, bar, wait=args.wait,
                    scratch=args.scratch)
    return report_status(s)


def report_status(s) -> int:
    c = s.status()
    for fault in s.journal_faults:
        print(f"scan: {s.dir}: {fault}", file=sys.stderr)
    print(f"{s.dir}: {c['planned']} runs, {c['ok']} ok, {c['failed']} failed, "
          f"{c['pending']} not recorded" +
          (f" ({c['uncollected']} finished, to collect)" if c["uncollected"] else ""),
          file=sys.stderr)
    for e in c.get("undone", []):
        print(f"  {e['runs']} left undone on {', '.join(e['hosts'])} (last {e['time']}): "
              f"{e['reason']}", file=sys.stderr)
    return EXIT_OK if c["pending"] == 0 else EXIT_UNFINISHED


def number_list(text: str) -> list[float]:
    """ "0,3,6" or a range "FROM:TO:STEP" (TO included when the steps reach it)."""
    try:
        if ":" in text:
            a, b, step = (float(x) for x in text.split(":"))
            if step <= 0 or b < a:
                raise ValueError
            n = int(round((b - a) / step + 1e-9))
            return [round(a + i * step, 10) for i in range(n + 1)]
        return [float(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r}: give numbers separated by commas, or FROM:TO:STEP") from None


def show_study(study, table: Path, png: Path) -> int:
    """Write a study's table and plot, and print the table."""
    study.write_table(table)
    study.plot(png)
    print(study.table_text())
    print(f"table {table}, plot {png}")
    return EXIT_OK


def _study_paths(args, default_name: str, stem: str):
    out = Path(args.dir or default_name)
    out.mkdir(parents=True, exist_ok=True)
    return out, Path(args.output or out / f"{stem}.png"), Path(args.table or out / f"{stem}.csv")


def add_output_options(p, what: str) -> None:
    p.add_argument("case", metavar="DIR", help="the working directory of the case")
    p.add_argument("--dir", help=f"where the {what}'s runs and files go "
                   "(default: a folder named after the command in the current directory)")
    p.add_argument("-o", "--output", help="the PNG file (default: in --dir)")
    p.add_argument("--table", help="the CSV table (default: in --dir)")
    p.add_argument("--marker", default="MnPo", help="the species whose peaks are followed "
                   "(default MnPo)")
    p.add_argument("-j", "--jobs", type=int, help="runs at once (default: the cores)")


def add_prc_parser(subparsers) -> None:
    p = subparsers.add_parser("prc", help="phase response curve to light pulses", description=(
        "Phase response curve: from the case's free-running orbit in constant darkness "
        "(its initial state should lie on it), one light pulse of --strength for --length "
        "hours at each circadian time of the grid, and the phase shift of the marker's "
        "peaks after --cycles-after cycles of transients (positive: an advance), as a table "
        "and a plot with the advance, delay and dead-zone regions. The runs go through GNU "
        "parallel as a scan under --dir; starting again resumes them."))
    add_output_options(p, "curve")
    p.add_argument("--ct", type=number_list, default=number_list("0:22:2"),
                   help="circadian times of the pulses (default 0:22:2)")
    p.add_argument("--length", type=float, default=4.0, help="pulse length, hours (default 4)")
    p.add_argument("--strength", type=float, default=0.1, help="light value of the pulse "
                   "(default 0.1)")
    p.add_argument("--marker-ct", default="auto", help="the marker's peak in circadian time; "
                   "'auto' (default): its phase after lights-on when entrained to LD 12:12")
    p.add_argument("--cycles-after", type=int, default=8,
                   help="cycles left for the transients before the shift is read (default 8)")
    p.set_defaults(func=prc_command)


def prc_command(args) -> int:
    from .prc import entrained_marker_ct, kelvor_prc
    out, png, table = _study_paths(args, "prc", "prc")
    marker_ct = entrained_marker_ct(args.case, args.marker) if args.marker_ct == "auto" \
        else float(args.marker_ct)
    prc = kelvor_prc(args.case, out, args.ct, args.length, args.strength, args.marker,
                     marker_ct, args.cycles_after, jobs=args.jobs)
    print(f"CT 0 with {args.marker} peaking at CT {marker_ct:.2f}")
    return show_study(prc, table, png)


def add_entrainment_parser(subparsers) -> None:
    p = subparsers.add_parser("entrainment", help="entrainment map over cycle length and "
                              "light strength", description=(
        "Entrainment map: for each light-cycle length T (lit for --fraction of it) and each "
        "light strength, whether the marker's rhythm entrains (locks to T with a daily phase "
        "that stays put) and its peak phase after lights-on, as a table and a coloured map. "
        "Each run lasts about --days days, a whole number of its cycles; the runs are one "
        "scan under --dir."))
    add_output_options(p, "map")
    p.add_argument("--periods", type=number_list, default=number_list("20:28:1"),
                   help="cycle lengths in hours (default 20:28:1)")
    p.add_argument("--lights", type=number_list, default=[0.005, 0.01, 0.02, 0.05, 0.1, 0.2],
                   help="light strengths (default 0.005,0.01,0.02,0.05,0.1,0.2)")
    p.add_argument("--days", type=float, default=40.0, help="days per run (default 40)")
    p.add_argument("--fraction", type=float, default=0.5,
                   help="lit fraction of each cycle (default 0.5)")
    p.set_defaults(func=entrainment_command)


def entrainment_command(args) -> int:
    from .entrainment import entrainment_map
    out, png, table = _study_paths(args, "entrainment", "entrainment")
    m = entrainment_map(args.case, out / "map.scan", args.periods, args.lights, args.days,
                        args.marker, args.fraction, jobs=args.jobs)
    return show_study(m, table, png)


def add_follow_parser(subparsers) -> None:
    p = subparsers.add_parser("follow", help="follow the periodic orbit along a parameter",
                              description=(
        "Continuation of the case's periodic orbit along the parameter PARAM from FROM to TO: "
        "entrained when the case's light schedule ends in a light cycle (the simulator's "
        "limit-cycle search seeded with the previous orbit), free-running in constant "
        "conditions (the fixed point of the return map, seeded with the previous orbit). "
        "The step is halved when a search fails; below --min-step the orbit counts as lost "
        "and the command stops with the reason (exit 4). Table and plot of period and "
        "amplitudes."))
    p.add_argument("case", metavar="DIR", help="the working directory of the case")
    p.add_argument("param", metavar="PARAM", help="parameter name, e.g. tmc")
    p.add_argument("start", metavar="FROM", type=float)
    p.add_argument("stop", metavar="TO", type=float)
    p.add_argument("--steps", type=int, default=10, help="equal steps from FROM to TO "
                   "(default 10)")
    p.add_argument("--min-step", type=float, help="the smallest step before the orbit counts "
                   "as lost (default: the first step / 64)")
    p.add_argument("--mode", choices=("auto", "entrained", "free-running"), default="auto")
    p.add_argument("--species", default="MnPo,Po", help="species whose amplitudes are given")
    p.add_argument("--dir", help="where the table and plot go (default ./follow)")
    p.add_argument("-o", "--output", help="the PNG file (default: in --dir)")
    p.add_argument("--table", help="the CSV table (default: in --dir)")
    p.set_defaults(func=follow_command)


def follow_command(args) -> int:
    from .follow import follow
    _, png, table = _study_paths(args, "follow", "follow")
    species = [s.strip() for s in args.species.split(",") if s.strip()]
    c = follow(args.case, args.param, args.start, args.stop, args.steps, species,
               args.min_step, mode=args.mode)
    show_study(c, table, png)
    return EXIT_OK if c.stopped is None else EXIT_ORBIT_LOST


def add_commands(subparsers) -> None:
    """Register the studies' commands with the kelvor command line."""
    add_scan_parser(subparsers)
    add_prc_parser(subparsers)
    add_entrainment_parser(subparsers)
    add_follow_parser(subparsers)


if __name__ == "__main__":
    from ..cli import main
    sys.exit(main())
