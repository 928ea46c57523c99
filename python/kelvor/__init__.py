"""A front end for the kelvor_03 simulator of a daily biochemical oscillator: set up a case
by name, run it, read its results as NumPy arrays, find its limit cycle, analyse its
period, phases and entrainment, and plot it.

    import kelvor
    case = kelvor.Case.load("lightdark")
    case.set_light("LD 12:12 for 20 days, then DD")
    result = case.run(hours=960)              # or kelvor.simulate(case, 960): in-process
    print(kelvor.format_table(kelvor.analyse(result, ["MnPo", "Po"])))
    orbit = kelvor.find_orbit(kelvor.Case.load("lightdark"))

Plots are in kelvor.plots (imported on its own, as it loads Matplotlib).
"""

import importlib

# The names are loaded on first use: a scan's worker, which needs only a few modules, then
# starts without importing NumPy.
_EXPORTS = {"analyse": "analysis", "format_table": "analysis", "Case": "case",
            "run_in": "case", "KelvorError": "errors", "OrbitError": "errors",
            "ResultError": "errors", "RunError": "errors", "Names": "names",
            "load_names": "names", "Orbit": "orbit", "find_orbit": "orbit", "Result": "result",
            "LightSchedule": "schedule", "simulate": "inprocess", "ensemble": "inprocess"}

__all__ = ["Case", "Result", "LightSchedule", "Names", "load_names", "run_in", "simulate",
           "ensemble", "find_orbit",
           "Orbit", "analyse", "format_table", "KelvorError", "RunError", "ResultError",
           "OrbitError"]


def __getattr__(name):
    if name in _EXPORTS:
        return getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
