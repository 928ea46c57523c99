"""python3 -m kelvor: run, analyse and plot a working directory of the simulator, and find
the limit cycle of a case, from the shell.

Exit statuses:
  0  done
  1  the simulator's run failed; its message (ReturnMsg.txt) is printed
  2  the command line is wrong (unknown command or option, a value that is not a number,
     a species that is not recorded)
  3  a file or directory is missing, unreadable or inconsistent (named in the message),
     or the simulator cannot be found or started
  4  the limit-cycle search handed its seed back instead of an orbit
  5  an unexpected fault of the front end itself (its traceback is printed)
  130  interrupted (Ctrl-C): what it had started is ended, its scratch files removed
"""

import argparse
import json
import math
import signal
import sys
import traceback
from pathlib import Path

from . import options
from .errors import KelvorError, OrbitError, RunError
from .files import write_lines

EXIT_OK, EXIT_RUN_FAILED, EXIT_USAGE, EXIT_FILES, EXIT_NO_ORBIT, EXIT_INTERNAL = 0, 1, 2, 3, 4, 5
EXIT_INTERRUPTED = 130
REQUIRED_INPUTS = (("Settings.txt", "the settings"), ("Params.txt", "the parameter values"),
                   ("States.txt", "the initial states"))


class UsageError(KelvorError):
    """A wrong argument: exit status 2."""


def _directory(text):
    path = Path(text)
    if not path.is_dir():
        raise KelvorError(f"{path}: no such directory")
    return path


def _species_list(text):
    names = [s.strip() for s in text.split(",") if s.strip()]
    if not names:
        raise argparse.ArgumentTypeError("give species names separated by commas, e.g. MnPo,Po")
    return names


def _check_species(result, species, option="--species"):
    for s in species:
        if s not in result:
            raise UsageError(f"{option}: {s!r} is not among the columns of {result.workdir} "
                             f"({', '.join(result.labels[:10])}{', ...' if len(result.labels) > 10 else ''})")


def _names_of_program(binary):
    """The names of the simulator given with --binary (of the one found when None): a run's
    columns are named by the program that made it."""
    from .locate import find_binary, find_names_file
    from .names import load_names
    return load_names(find_names_file(binary=find_binary(binary)))


# -- commands -------------------------------------------------------------------------------

def cmd_run(args):
    from .case import run_in
    from .files import model_name_of
    from .result import Result

    d = _directory(args.dir)
    model = args.model or model_name_of(d)
    for name, what in (*REQUIRED_INPUTS, (f"{model}.ops", "the model's output codes")):
        if not (d / name).is_file():
            raise KelvorError(f"{d / name}: missing ({what})")
    names = _names_of_program(args.binary)
    run_in(d, model, args.hours, args.binary)
    result = Result.read(d, model=model, names=names)
    span = f"{result.times[0]:g} to {result.times[-1]:g} h" if len(result) else "no rows"
    print(f"{len(result)} rows, {span}, {len(result.codes)} columns; outputs in {d}")
    return EXIT_OK


def _check_window(args):
    if args.start is not None and args.end is not None and not args.end > args.start:
        raise UsageError(f"--end {args.end:g} must come after --start {args.start:g}")


def cmd_analyse(args):
    from .analysis import analyse, default_species, finite_part, format_table
    from .result import Result

    _check_window(args)
    d = _directory(args.dir)
    result = Result.read(d, model=args.model)
    if not result.labels:
        raise KelvorError(f"{d}: no columns to analyse (the model's .ops file lists no outputs)")
    if not len(result):
        raise KelvorError(f"{d}: the outputs hold no rows (Time.txt is empty)")
    if args.species:
        _check_species(result, args.species)
    result, note = finite_part(result, args.species or default_species(result),
                               keep_finite=args.finite_part)
    if note:
        print(f"kelvor analyse: {note}", file=sys.stderr)
    analyses = analyse(result, args.species, start=args.start, end=args.end,
                       tolerance=args.tolerance)
    if args.json:
        print(json.dumps([a.as_dict() for a in analyses], indent=2))
    else:
        print(format_table(analyses))
    return EXIT_OK


def cmd_plot(args):
    from . import plots
    from .result import Result

    _check_window(args)
    result = Result.read(_directory(args.dir), model=args.model)
    _check_species(result, args.species)
    if args.kind == "time":
        plots.plot_time_courses(result, args.species, args.output, args.start, args.end)
    elif args.kind == "actogram":
        plots.plot_actogram(result, args.species[0], args.output)
    else:
        if len(args.species) != 2:
            raise UsageError("--species: a phase plane needs two species, e.g. MnPo,Po")
        plots.plot_phase_plane(result, *args.species, path=args.output, start=args.start, end=args.end)
    print(f"wrote {args.output}")
    return EXIT_OK


def cmd_orbit(args):
    from .case import Case
    from .orbit import find_orbit
    from .plots import plot_orbit

    case_dir = _directory(args.dir)
    if args.out:
        _check_orbit_out(Path(args.out), case_dir)
    case = Case.from_dir(case_dir, model=args.model, names=_names_of_program(args.binary))
    hours = args.hours if args.hours is not None else case.hours
    try:
        orbit = find_orbit(case, hours=hours, points=args.points, nmax=args.nmax, binary=args.binary)
    except OrbitError as e:
        print(f"kelvor orbit: {e}", file=sys.stderr)
        if e.cycle is not None:
            print(f"the last integrated cycle: {e.cycle.start:.3f} h to "
                  f"{e.cycle.start + e.cycle.period:.3f} h, period {e.cycle.period:.4f} h",
                  file=sys.stderr)
        return EXIT_NO_ORBIT
    summary = {"period": orbit.period, "start": orbit.start, "mesh_points": len(orbit.times),
               "message": orbit.message}
    summary.update(_floquet_summary(orbit))
    for s in ("MnPo", "Po"):
        summary[f"{s}_range"] = [float(orbit[s].min()), float(orbit[s].max())]
    if args.out:
        _write_orbit(orbit, Path(args.out), case.model, args.dir)
        summary["written_to"] = str(args.out)
    if args.plot:
        plot_orbit(orbit, path=args.plot)
    if args.json:
        print(json.dumps(summary, indent=2))
    else:
        print(f"{orbit.message} period {orbit.period:.4f} h from {orbit.start:g} h, "
              f"{len(orbit.times)} mesh points")
        for s in ("MnPo", "Po"):
            lo, hi = summary[f"{s}_range"]
            print(f"  {s}: {lo:.6g} to {hi:.6g}")
        if summary["floquet"] is not None:
            shown = ", ".join(f"{m['abs']:.6g}" for m in summary["floquet"][:6])
            print(f"  Floquet multipliers (moduli, largest first): {shown}, ...; "
                  f"{'stable' if summary['stable'] else 'unstable'}")
    return EXIT_OK


def _floquet_summary(orbit):
    """The orbit's multipliers, largest modulus first, and its stability; None for both (and
    a note) where its linearisation fails."""
    from .stability import multipliers_json
    try:
        mu = orbit.floquet
        return {"floquet": multipliers_json(mu), "stable": orbit.stable}
    except (KelvorError, RuntimeError) as e:   # no closed orbit, or no extension module
        print(f"kelvor orbit: no Floquet multipliers: {e}", file=sys.stderr)
        return {"floquet": None, "stable": None}


CASE_INPUTS = ("Settings.txt", "Params.txt", "States.txt")


def _check_orbit_out(out, case_dir):
    """The orbit's files never go over a case's own: not into the case's directory, nor into
    any directory that holds a case's inputs."""
    if out.exists() and not out.is_dir():
        raise UsageError(f"--out: {out} is a file; name a directory")
    if out.exists() and out.samefile(case_dir):
        raise UsageError(f"--out: {out} is the case's own directory; name another one")
    held = [name for name in CASE_INPUTS if (out / name).exists()]
    if held:
        raise UsageError(f"--out: {out} holds a case's inputs ({', '.join(held)}); "
                         "name a directory of its own for the orbit")


def _write_orbit(orbit, out, model, case_dir):
    """The orbit's Time.txt, Data.txt and LD.txt, in the layout of a run's outputs, with the
    model file, so that `analyse` and `plot` read it like a run's directory."""
    r = orbit.result
    out.mkdir(parents=True, exist_ok=True)
    _replace_lines(out / "Time.txt", [f"{t:f}" for t in r.times])
    _replace_lines(out / "Data.txt", ["".join(f"{v:f}\t" for v in row) for row in r.data])
    if r.light is not None:
        _replace_lines(out / "LD.txt", [f"{v:f}\t" for v in r.light])
    _replace_lines(out / f"{model}.ops", [str(c) for c in r.codes])


def _replace_lines(path, lines):
    # A file already there goes first: written through, a link would change what it links to.
    path.unlink(missing_ok=True)
    write_lines(path, lines)


# -- the parser -------------------------------------------------------------------------------

def _positive_hours(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of hours") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r}: the hours must be a finite number above 0")
    return value


def build_parser():
    p = argparse.ArgumentParser(
        prog="python3 -m kelvor",
        description="Run, analyse and plot working directories of the kelvor_03 simulator.",
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def common(q, binary=False):
        q.add_argument("dir", metavar="DIR", help="the working directory")
        q.add_argument("--model", help="the model name (default: the stem of DIR's one .ops file)")
        if binary:
            q.add_argument("--binary", help="the simulator (default: $KELVOR_BINARY, the "
                                            "repository's build/kelvor_03, or the PATH)")

    q = sub.add_parser("run", help="run the simulator in DIR", description=(
        "Run the simulator in DIR, which holds Settings.txt, Params.txt, States.txt, the "
        "model's .ops file and optionally LD.txt, Temp.txt and the perturbation files. "
        "The run consumes its input files, as the simulator always does, and leaves "
        "Time.txt, Data.txt and LD.txt there."))
    common(q, binary=True)
    q.add_argument("--hours", type=_positive_hours, required=True, help="hours to simulate")
    q.set_defaults(func=cmd_run)

    q = sub.add_parser("analyse", aliases=["analyze"], help="period, phase, amplitude and "
                       "entrainment of the run in DIR", description=(
        "Analyse the outputs of the run in DIR over its final light regime: period by "
        "peaks (with the spread of the cycle lengths) and by autocorrelation (with its "
        "strength, 1 for a strict rhythm), the peak phase in hours after lights-on under "
        "a light cycle or in circadian time in constant conditions, amplitude (half the "
        "peak-to-trough range), mean, whether the rhythm entrained and after how many days "
        "(or is still converging: its phase, settling at the rate of its last cycles, still "
        "has more than 0.005 h to go), or runs free."))
    common(q)
    q.add_argument("--species", type=_species_list, help="comma-separated species (default "
                   "MnPo, Po and the other main transcripts and proteins recorded)")
    q.add_argument("--start", type=options.finite, help="analyse from this hour on")
    q.add_argument("--end", type=options.finite, help="analyse up to this hour")
    q.add_argument("--finite-part", action="store_true", help="when some rows hold a value "
                   "that is not a number (NaN or inf), analyse the rows before the first "
                   "of them instead of refusing (exit 3), and say so")
    q.add_argument("--tolerance", type=options.positive, default=0.25, help="hours within which the "
                   "daily phase must stay to count as entrained (default 0.25)")
    q.add_argument("--json", action="store_true", help="print JSON instead of a table")
    q.set_defaults(func=cmd_analyse)

    q = sub.add_parser("plot", help="plot the run in DIR (PNG, PDF or SVG)", description=(
        "Plot the outputs of the run in DIR: time courses with the nights shaded "
        "(--kind time, the default), a double-plotted actogram of the first species "
        "(--kind actogram) or the phase plane of two species (--kind phase)."))
    common(q)
    q.add_argument("--species", type=_species_list, required=True, help="comma-separated species, e.g. MnPo,Po")
    q.add_argument("-o", "--output", required=True, type=options.figure_path,
                   help="the file to write; its extension (.png, .pdf, .svg) is its format")
    q.add_argument("--kind", choices=("time", "actogram", "phase"), default="time")
    q.add_argument("--start", type=options.finite, help="from this hour on")
    q.add_argument("--end", type=options.finite, help="up to this hour")
    q.set_defaults(func=cmd_plot)

    q = sub.add_parser("orbit", help="find the limit cycle of the case in DIR", description=(
        "Find the periodic orbit of the case whose input files are in DIR (DIR is left "
        "as it is): a run of --hours, then the simulator's limit-cycle search seeded with "
        "the run's last light cycle. Under a light cycle the orbit has the cycle's period; "
        "in constant conditions it is the fixed point of the return map to the section "
        "where MnPo rises through its mean, with its own period. When no orbit is found: "
        "exit 4."))
    common(q, binary=True)
    q.add_argument("--hours", type=_positive_hours, help="hours of the seeding run (default 240)")
    q.add_argument("--points", type=options.at_least(3), default=200,
                   help="mesh points of the seed (default 200)")
    q.add_argument("--nmax", type=options.at_least(1), default=20000,
                   help="the search's NMax (default 20000)")
    q.add_argument("--out", help="a directory to write the orbit to (Time.txt, Data.txt, "
                   "LD.txt); never the case's own directory or another case's")
    q.add_argument("--plot", type=options.figure_path,
                   help="a figure file to draw the orbit in (.png, .pdf or .svg)")
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=cmd_orbit)
    from .scan.cli import add_scan_parser
    from .stability_cli import add_commands as add_stability_commands
    from .studies.cli import add_commands
    from .bifurcation.cli import add_bifurcation_parser
    add_scan_parser(sub)
    add_commands(sub)
    add_bifurcation_parser(sub)
    add_stability_commands(sub)
    return p


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except KeyboardInterrupt:
        # Whatever had been started was stopped on the way out (the scans end their engine).
        # A second Ctrl-C from here on must not cut the exit short with a traceback or a kill.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(f"kelvor {args.command}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except UsageError as e:
        parser.print_usage(sys.stderr)
        print(f"kelvor {args.command}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except RunError as e:
        print(f"kelvor {args.command}: {e}", file=sys.stderr)
        return EXIT_RUN_FAILED
    except KelvorError as e:
        print(f"kelvor {args.command}: {e}", file=sys.stderr)
        return EXIT_FILES
    except OSError as e:
        print(f"kelvor {args.command}: {e.filename or ''}: {e.strerror or e}", file=sys.stderr)
        return EXIT_FILES
    except Exception:  # a fault of the front end itself: never mistaken for a failed run
        traceback.print_exc()
        return EXIT_INTERNAL
