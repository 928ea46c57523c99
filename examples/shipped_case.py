#!/usr/bin/python3
"""The shipped case's figure and period table.

Runs the shipped case (examples/lightdark) for 30 days under its LD 12:12 schedule at light
0.05 and, from the same start, for 20 days in constant darkness; prints the period, phase,
amplitude and entrainment of its main species in both, finds the entrained orbit, and
draws the figure: the first ten days under LD with the nights shaded, the actogram of MnPo
released into darkness after 15 days, and the orbit.

    PYTHONPATH=python /usr/bin/python3 examples/shipped_case.py [OUTPUT_DIR]
"""

import sys
from pathlib import Path

import kelvor
from kelvor import analysis, plots
from kelvor.orbit import find_orbit

SPECIES = ["MnPo", "Po", "MnPt", "Pt", "MnRo", "MnRt"]


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    case = kelvor.Case.load("lightdark")

    ld = case.copy().run(hours=30 * 24)
    print("LD 12:12, light 0.05, 30 days")
    print(analysis.format_table(analysis.analyse(ld, SPECIES)))

    dd = case.copy().set_light("DD").run(hours=20 * 24)
    print("\nConstant darkness, 20 days")
    print(analysis.format_table(analysis.analyse(dd, SPECIES)))

    released = case.copy().set_light("LD 12:12 for 15 days, then DD").run(hours=30 * 24)
    orbit = find_orbit(case.copy(), hours=20 * 24)
    print(f"\nEntrained orbit: {orbit.message} period {orbit.period:.4f} h, "
          f"MnPo {orbit['MnPo'].min():.4f} to {orbit['MnPo'].max():.4f}")

    plots.plot_time_courses(ld, ["MnPo", "Po"], out / "shipped_ld.png", end=240)
    plots.plot_actogram(released, "MnPo", out / "shipped_actogram.png")
    plots.plot_orbit(orbit, ["MnPo", "Po"], out / "shipped_orbit.png")
    print(f"\nFigures: {out / 'shipped_ld.png'}, {out / 'shipped_actogram.png'}, "
          f"{out / 'shipped_orbit.png'}")


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else "kelvor_figures"))
