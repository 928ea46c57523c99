"""Continuation of equilibria and periodic orbits along a parameter, and the bifurcation
diagram that it draws."""
