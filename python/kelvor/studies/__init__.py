"""Studies of many runs built on the scan engine (kelvor.scan): phase response curves,
entrainment maps, and the continuation of the periodic orbit along a parameter.

The scan's names (Scan, run_scan, load_recipe, ...) are still found here, loaded on first use."""
import importlib

_SCAN_NAMES = ("Scan", "ScanError", "run_scan", "ScanRecipe", "RecipeError", "load_recipe")

__all__ = list(_SCAN_NAMES)


def __getattr__(name):
    if name in _SCAN_NAMES:
        return getattr(importlib.import_module("kelvor.scan"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
