"""The studies' commands: ``prc``, ``entrainment`` and ``follow``.

``add_commands(subparsers)`` puts them into the kelvor command line; each command's handler takes
the parsed arguments and returns the exit status.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .. import options
from ..scan.cli import EXIT_FILES, EXIT_OK, EXIT_UNFINISHED

EXIT_ORBIT_LOST = 4  # as the other commands' "no orbit": follow lost the orbit

# A list of numbers: "0,3,6" or a range "FROM:TO:STEP", each value finite.
number_list = options.number_list


def reported(command):
    """A study's command whose scan, refused or busy, ends with its message and status as
    the scan command's would, not with a traceback."""
    def run(args) -> int:
        from ..scan.layout import ScanBusy
        from ..scan.recipe import RecipeError
        from ..scan.scan import ScanError
        try:
            return command(args)
        except ScanBusy as e:
            print(f"{args.command}: {e}", file=sys.stderr)
            return EXIT_UNFINISHED
        except (ScanError, RecipeError) as e:
            print(f"{args.command}: {e}", file=sys.stderr)
            return EXIT_FILES
    run.__name__ = command.__name__
    return run


def show_study(study, table: Path, png: Path, **plot_options) -> int:
    """Write a study's table and plot, and print the table."""
    study.write_table(table)
    study.plot(png, **plot_options)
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
    p.add_argument("-o", "--output", type=options.figure_path,
                   help="the figure: .png, .pdf or .svg (default: a PNG in --dir)")
    p.add_argument("--table", help="the CSV table (default: in --dir)")
    p.add_argument("--marker", default="MnPo", help="the species whose peaks are followed "
                   "(default MnPo)")
    p.add_argument("-j", "--jobs", type=options.at_least(1),
                   help="runs at once (default: the cores)")


def add_prc_parser(subparsers) -> None:
    p = subparsers.add_parser("prc", help="phase response curve to light pulses", description=(
        "Phase response curve: from the case's free-running orbit in constant darkness "
        "(its initial state should lie on it), one light pulse of --strength for --length "
        "hours at each circadian time of the grid (the CT of the pulse's onset), and the "
        "phase shift of the marker's peaks after --cycles-after cycles of transients "
        "(positive: an advance), as a table and a plot with the advance, delay and dead-zone "
        "regions (a dead zone: two or more phases in a row with a small shift). The runs go "
        "through GNU parallel as a scan under --dir; starting again resumes them."))
    add_output_options(p, "curve")
    p.add_argument("--ct", type=number_list, default=number_list("0:22:2"),
                   help="circadian times of the pulses (default 0:22:2)")
    p.add_argument("--length", type=options.positive, default=4.0,
                   help="pulse length, hours (default 4)")
    p.add_argument("--strength", type=options.not_negative, default=0.1,
                   help="light value of the pulse (default 0.1)")
    p.add_argument("--marker-ct", type=marker_ct_value, default="auto",
                   help="the marker's peak in circadian time; 'auto' (default): its phase "
                   "after lights-on when entrained to LD 12:12")
    p.add_argument("--cycles-after", type=options.at_least(1), default=8,
                   help="cycles left for the transients before the shift is read (default 8)")
    p.add_argument("--at", choices=("onset", "midpoint"), default="onset",
                   help="plot each shift at the CT of the pulse's onset (default) or midpoint")
    p.set_defaults(func=prc_command)


def marker_ct_value(text: str):
    return text if text == "auto" else options.finite(text)


@reported
def prc_command(args) -> int:
    from .prc import entrained_marker_ct, kelvor_prc
    out, png, table = _study_paths(args, "prc", "prc")
    marker_ct = entrained_marker_ct(args.case, args.marker) if args.marker_ct == "auto" \
        else args.marker_ct
    prc = kelvor_prc(args.case, out, args.ct, args.length, args.strength, args.marker,
                     marker_ct, args.cycles_after, jobs=args.jobs)
    print(f"CT 0 with {args.marker} peaking at CT {marker_ct:.2f}")
    for p in prc.points:
        if p.failure:
            print(f"prc: the pulse at CT {p.ct:g} failed, left out of the curve: {p.failure}",
                  file=sys.stderr)
    return show_study(prc, table, png, at=args.at)


def add_entrainment_parser(subparsers) -> None:
    p = subparsers.add_parser("entrainment", help="entrainment map over cycle length and "
                              "light strength", description=(
        "Entrainment map: for each light-cycle length T (lit for --fraction of it) and each "
        "light strength, whether the marker's rhythm entrains (locks to T with a daily phase "
        "that stays put) and its peak phase after lights-on, as a table and a coloured map. "
        "Each run lasts the fewest whole cycles of its T that cover --days days, so that it "
        "ends at a lights-on with its last cycle complete. A cell whose phase has come near "
        "its final value but, settling at the rate of its last cycles, still has more than "
        "0.005 h to go is marked as still converging (run more days). The runs are one scan "
        "under --dir."))
    add_output_options(p, "map")
    p.add_argument("--periods", type=options.list_of(options.positive),
                   default=number_list("20:28:1"), help="cycle lengths in hours (default 20:28:1)")
    p.add_argument("--lights", type=options.list_of(options.not_negative),
                   default=[0.005, 0.01, 0.02, 0.05, 0.1, 0.2],
                   help="light strengths (default 0.005,0.01,0.02,0.05,0.1,0.2)")
    p.add_argument("--days", type=options.positive, default=40.0,
                   help="days per run (default 40)")
    p.add_argument("--fraction", type=options.fraction, default=0.5,
                   help="lit fraction of each cycle (default 0.5)")
    p.set_defaults(func=entrainment_command)


@reported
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
        "and the command stops with the reason (exit 4). Table and plot of the period and of "
        "each species' range (peak to trough) over the orbit."))
    p.add_argument("case", metavar="DIR", help="the working directory of the case")
    p.add_argument("param", metavar="PARAM", help="parameter name, e.g. tmc")
    p.add_argument("start", metavar="FROM", type=options.finite)
    p.add_argument("stop", metavar="TO", type=options.finite)
    p.add_argument("--steps", type=options.at_least(1), default=10,
                   help="equal steps from FROM to TO (default 10)")
    p.add_argument("--min-step", type=options.positive, help="the smallest step before the "
                   "orbit counts as lost (default: the first step / 64)")
    p.add_argument("--mode", choices=("auto", "entrained", "free-running"), default="auto")
    p.add_argument("--species", default="MnPo,Po", help="species whose ranges are given")
    p.add_argument("--dir", help="where the table and plot go (default ./follow)")
    p.add_argument("-o", "--output", type=options.figure_path,
                   help="the figure: .png, .pdf or .svg (default: a PNG in --dir)")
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
    add_prc_parser(subparsers)
    add_entrainment_parser(subparsers)
    add_follow_parser(subparsers)
