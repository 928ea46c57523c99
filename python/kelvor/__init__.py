"""A front end for the kelvor_03 simulator of a daily biochemical oscillator: set up a case
by name, run it, read its results as NumPy arrays, find its limit cycle, analyse its
period, phases and entrainment, and plot it.

    import kelvor
    case = kelvor.Case.load("lightdark")
    case.set_light("LD 12:12 for 20 days, then DD")
    result = case.run(hours=960)
    print(kelvor.format_table(kelvor.analyse(result, ["MnPo", "Po"])))
    orbit = kelvor.find_orbit(kelvor.Case.load("lightdark"))

Plots are in kelvor.plots (imported on its own, as it loads Matplotlib).
"""

from .analysis import analyse, format_table
from .case import Case, run_in
from .errors import KelvorError, OrbitError, ResultError, RunError
from .names import Names, load_names
from .orbit import Orbit, find_orbit
from .result import Result
from .schedule import LightSchedule

__all__ = ["Case", "Result", "LightSchedule", "Names", "load_names", "run_in", "find_orbit",
           "Orbit", "analyse", "format_table", "KelvorError", "RunError", "ResultError",
           "OrbitError"]
