"""The scan engine: many runs of one base case, planned from a recipe, run by workers under
GNU parallel or Slurm, each run's outcome journalled and kept in a SQLite database.

The names are loaded on first use, so that a worker process, which needs none of them, starts
without importing NumPy and the rest."""
import importlib

_EXPORTS = {"Scan": "scan", "ScanError": "scan", "run_scan": "scan", "ScanRecipe": "recipe",
            "RecipeError": "recipe", "load_recipe": "recipe"}

__all__ = list(_EXPORTS)


def __getattr__(name):
    if name in _EXPORTS:
        return getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
