"""The commands on an orbit's linearisation: ``iprc`` (the infinitesimal phase response curve
of the free-running orbit) and ``sensitivity`` (what the period and the entrained phase depend
on). ``add_commands(subparsers)`` puts them into the kelvor command line."""
from __future__ import annotations

import json
import sys

import numpy as np

from . import options

EXIT_OK, EXIT_USAGE, EXIT_NO_ORBIT = 0, 2, 4


def _common(q):
    q.add_argument("dir", metavar="DIR", help="the working directory of the case (left as it is)")
    q.add_argument("--model", help="the model name (default: the stem of DIR's one .ops file)")
    q.add_argument("--binary", help="the simulator (default: $KELVOR_BINARY, the repository's "
                                    "build/kelvor_03, or the PATH)")
    q.add_argument("--hours", type=options.positive,
                   help="hours of the run that seeds each orbit's search (default the case's)")
    q.add_argument("--marker", default="MnPo", help="the species whose peak sets the phase "
                   "(default MnPo)")
    q.add_argument("--steps-per-hour", type=options.positive, default=None,
                   help="steps of the variational equations per hour (default 24; each "
                        "doubling gains about a digit and a half)")
    q.add_argument("--json", action="store_true", help="print JSON instead of a table")
    q.add_argument("--plot", type=options.figure_path, help="a figure file (.png, .pdf or .svg)")


def add_commands(sub) -> None:
    q = sub.add_parser("iprc", help="the infinitesimal phase response curve of the case's "
                       "free-running orbit", description=(
        "The phase response to light of the case's free-running orbit in constant darkness, "
        "from the adjoint of its linearisation: the phase advance in hours per unit light "
        "dose (light value x hours) of a short weak pulse, at each circadian time (the "
        "convention of prc: CT --marker-ct at the marker's peak, 24 CT h a cycle)."))
    _common(q)
    from .studies.cli import marker_ct_value
    q.add_argument("--marker-ct", type=marker_ct_value, default="auto",
                   help="the marker's peak in circadian time; 'auto' (default): its phase in "
                        "hours after lights-on once entrained to LD 12:12, as prc takes it")
    q.set_defaults(func=cmd_iprc)

    q = sub.add_parser("sensitivity", help="the derivatives of the period (and of the "
                       "entrained phase) with respect to every parameter", description=(
        "For the case's free-running orbit in constant darkness: dT/dp and the elasticity "
        "(p/T) dT/dp of every parameter, from the orbit's adjoint. Under a light cycle also "
        "the derivative of the marker's peak time after lights-on on the entrained orbit "
        "(dphase_dp, hours per unit of the parameter), from the periodic linearised problem. "
        "The table is sorted by the elasticity's magnitude."))
    _common(q)
    q.set_defaults(func=cmd_sensitivity)


def _case_of(args):
    from .case import Case
    from .cli import UsageError, _directory, _names_of_program
    case = Case.from_dir(_directory(args.dir), model=args.model, names=_names_of_program(args.binary))
    if args.marker not in case.names.states:
        raise UsageError(f"--marker: {args.marker!r} is not a state of the model")
    return case


def _orbits(args, case, entrained):
    """The free-running orbit in darkness and, when asked and the case has a light cycle,
    the entrained one; None in place of the second otherwise."""
    from .analysis import final_regime
    from .orbit import find_orbit
    from .stability import dark_case
    hours = args.hours if args.hours is not None else case.hours
    free = find_orbit(dark_case(case), hours=hours, binary=args.binary)
    locked = None
    if entrained and case.light is not None and final_regime(case.light.rows(hours), hours).cyclic:
        locked = find_orbit(case, hours=hours, binary=args.binary)
    return free, locked


def _no_orbit(command, e):
    print(f"kelvor {command}: {e}", file=sys.stderr)
    return EXIT_NO_ORBIT


def _steps(args):
    from .stability import STEPS_PER_HOUR
    return args.steps_per_hour or STEPS_PER_HOUR


def cmd_iprc(args):
    from .errors import OrbitError
    from .stability import iprc_of
    case = _case_of(args)
    if args.marker_ct == "auto":
        from .studies.prc import entrained_marker_ct
        marker_ct = entrained_marker_ct(args.dir, args.marker, binary=args.binary)
    else:
        marker_ct = args.marker_ct
    try:
        free, _ = _orbits(args, case, entrained=False)
    except OrbitError as e:
        return _no_orbit("iprc", e)
    curve = iprc_of(case, free, args.marker, marker_ct, _steps(args))
    if args.plot:
        plot_iprc(curve, args.plot)
    if args.json:
        print(json.dumps({"ct": [float(c) for c in curve.ct], "z": [float(z) for z in curve.z],
                          "period": curve.period, "marker": curve.marker,
                          "marker_ct": curve.marker_ct}))
        return EXIT_OK
    print(f"free-running period {curve.period:.4f} h; CT {marker_ct:.2f} at the peak of "
          f"{args.marker}; z.f = 1 to {curve.normalisation_error:.1e}")
    print("   CT   advance (h per light x h)")
    for ct in range(24):
        print(f"{ct:5d}  {float(curve.at(ct)):+12.5f}")
    if args.plot:
        print(f"wrote {args.plot}")
    return EXIT_OK


def cmd_sensitivity(args):
    from .errors import OrbitError
    from .stability import sensitivity_of
    case = _case_of(args)
    try:
        free, locked = _orbits(args, case, entrained=True)
    except OrbitError as e:
        return _no_orbit("sensitivity", e)
    s = sensitivity_of(case, free, locked, args.marker, _steps(args))
    if args.plot:
        plot_sensitivity(s, args.plot)
    if args.json:
        print(json.dumps(s.as_json(), indent=2))
        return EXIT_OK
    print(sensitivity_table(s))
    if args.plot:
        print(f"wrote {args.plot}")
    return EXIT_OK


def sensitivity_table(s) -> str:
    head = f"free-running period {s.period:.4f} h"
    if s.phase is not None:
        head += f"; entrained, {s.marker} peaks {s.phase:.4f} h after lights-on"
    lines = [head, f"{'parameter':>10}  {'value':>11}  {'dT/dp':>11}  {'elasticity':>10}"
             + (f"  {'dphase/dp':>11}" if s.dphase_dp is not None else "")]
    for k in s.order():
        line = (f"{s.names[k]:>10}  {s.values[k]:11.5g}  {s.dT_dp[k]:+11.4e}  "
                f"{s.elasticities[k]:+10.5f}")
        if s.dphase_dp is not None:
            line += f"  {s.dphase_dp[k]:+11.4e}"
        lines.append(line)
    return "\n".join(lines)


def plot_iprc(curve, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.2))
    ax.axhline(0, color="black", lw=0.8)
    ax.plot(curve.ct, curve.z, "-", color="#2a7ab9", lw=1.5)
    ax.set_xlim(0, 24)
    ax.set_xticks(range(0, 25, 3))
    ax.set_xlabel(f"circadian time (CT h; CT {curve.marker_ct:.2f} at the peak of {curve.marker})")
    ax.set_ylabel("phase advance per light dose (h per light x h)")
    ax.set_title(f"infinitesimal PRC, free-running period {curve.period:.3f} h")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_sensitivity(s, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    order = s.order()
    rows = 2 if s.dphase_dp is not None else 1
    fig, axes = plt.subplots(rows, 1, figsize=(10, 3.6 * rows), squeeze=False)
    x = np.arange(len(order))
    names = [s.names[k] for k in order]
    axes[0, 0].bar(x, s.elasticities[order], color="#2a7ab9")
    axes[0, 0].set_ylabel("period elasticity (p/T) dT/dp")
    axes[0, 0].set_title(f"free-running period {s.period:.3f} h")
    if s.dphase_dp is not None:
        # Per relative change of the parameter, as the elasticities: p dphase/dp, in hours.
        axes[1, 0].bar(x, (s.values * s.dphase_dp)[order], color="#d1495b")
        axes[1, 0].set_ylabel(f"p d(phase)/dp (h), {s.marker}")
    for ax in axes[:, 0]:
        ax.axhline(0, color="black", lw=0.8)
        ax.set_xticks(x)
        ax.set_xticklabels(names, rotation=90, fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
