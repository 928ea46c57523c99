"""The model's rates and their exact derivatives from the extension module, against central
differences of the rates (an independent check: only the rate function is shared)."""

import numpy as np
import pytest

from kelvor.case import Case
from kelvor.inprocess import core


def central(g, x, k):
    h = 1e-5 * max(abs(x[k]), 1e-3)
    up, down = x.copy(), x.copy()
    up[k] += h
    down[k] -= h
    return (g(up) - g(down)) / (2 * h)


@pytest.fixture(scope="module")
def points(base_case):
    """States along a day of the shipped case, its parameters, and lights at each."""
    case = Case.from_dir(base_case)
    case.outputs = case.names.state_codes()
    run = case.run(hours=24.0)
    states = np.column_stack([run[n] for n in case.names.states])
    picks = states[np.linspace(0, len(states) - 1, 4).astype(int)]
    return picks, np.array(case.params.values[:46], float)


def test_wrong_sizes_are_refused(points):
    states, p = points
    with pytest.raises(ValueError):
        core().rates(states[0][:10], p, 0.0)
    with pytest.raises(ValueError):
        core().jacobian(states[0], p[:40], 0.0)


@pytest.mark.parametrize("light", [0.0, 0.7])
def test_derivatives_match_central_differences(points, light):
    c = core()
    states, p = points
    for y in states:
        J = c.jacobian(y, p, light)
        Dp = c.rates_dp(y, p, light)
        Dl = c.rates_dlight(y, p, light)
        Jn = np.column_stack([central(lambda v: c.rates(v, p, light), y, k) for k in range(83)])
        Pn = np.column_stack([central(lambda v: c.rates(y, v, light), p, k) for k in range(46)])
        Ln = (c.rates(y, p, light + 1e-4) - c.rates(y, p, light - 1e-4)) / 2e-4
        assert J.shape == (83, 83) and Dp.shape == (83, 46) and Dl.shape == (83,)
        assert np.abs(J - Jn).max() <= 1e-7 * np.abs(J).max()
        assert np.abs(Dp - Pn).max() <= 1e-7 * np.abs(Dp).max()
        assert np.abs(Dl - Ln).max() <= 1e-7 * np.abs(Dl).max()
