"""kelvor bifurcation DIR PARAM FROM TO: the bifurcation diagram of a case along a parameter."""

import json

from .. import options

DESCRIPTION = (
    "The bifurcation diagram of the case in DIR along the parameter PARAM from FROM to TO, "
    "by pseudo-arclength continuation. When the case's schedule ends in constant conditions: "
    "the equilibrium with its eigenvalues, its Hopf points and folds, and the periodic orbits "
    "born at each Hopf point (or the case's free-running orbit), with their Floquet "
    "multipliers, folds, period doublings and torus points. Under a light cycle: the "
    "entrained orbit (its period the cycle's). The table gives the parameter, the kind, the "
    "period, the amplitude (half the peak-to-trough range) of each species and the stability.")


def add_bifurcation_parser(sub):
    q = sub.add_parser("bifurcation", help="the bifurcation diagram along a parameter",
                       description=DESCRIPTION)
    q.add_argument("dir", metavar="DIR", help="the case's working directory")
    q.add_argument("param", metavar="PARAM", help="the parameter's name, e.g. dc")
    q.add_argument("lo", metavar="FROM", type=options.finite)
    q.add_argument("to", metavar="TO", type=options.finite)
    q.add_argument("--model", help="the model name (default: the stem of DIR's one .ops file)")
    q.add_argument("--species", default="MnPo,Po",
                   help="comma-separated species whose amplitude is given (default MnPo,Po)")
    q.add_argument("--points", type=options.at_least(10), default=200,
                   help="points of the diagram, all branches together (default 200)")
    q.add_argument("--intervals", type=options.at_least(4), default=20,
                   help="collocation intervals of an orbit (default 20)")
    q.add_argument("--plot", type=options.figure_path, help="a figure file (.png, .pdf, .svg)")
    q.add_argument("--json", action="store_true", help="print JSON")
    q.set_defaults(func=cmd_bifurcation)


def cmd_bifurcation(args):
    from ..case import Case
    from ..cli import UsageError, _directory
    from ..errors import KelvorError
    from .case_diagram import case_diagram

    if not args.to > args.lo:
        raise UsageError(f"TO {args.to:g} must be above FROM {args.lo:g}")
    case = Case.from_dir(_directory(args.dir), model=args.model)
    species = [s.strip() for s in args.species.split(",") if s.strip()]
    for name, check in [(args.param, case.names.param_number),
                        *((s, case.names.state_number) for s in species)]:
        try:
            check(name)
        except KelvorError as e:
            raise UsageError(str(e)) from None
    if not species:
        raise UsageError("--species: give species names separated by commas")
    diagram = case_diagram(case, args.param, args.lo, args.to, species, args.points,
                           args.intervals)
    if args.plot:
        diagram.plot(args.plot)
    if args.json:
        print(json.dumps(diagram.as_json(), indent=1))
    else:
        print(diagram.table_text())
    return 0
