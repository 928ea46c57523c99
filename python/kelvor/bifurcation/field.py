"""A vector field f(y, p, light) with its Jacobian and its derivative along the continued
parameter, evaluated on batches of states: what the continuation needs of a model."""

import numpy as np


class VectorField:
    """From callables of one state: f(y, p) and J(y, p), optionally dfdp(y, p); with
    ``light=True`` each takes the light level as a third argument. Without dfdp the
    parameter's derivative is a central difference."""

    def __init__(self, f, jac, dfdp=None, light=False, step=1e-6):
        self._f, self._jac, self._dfdp = f, jac, dfdp
        self._light = light
        self._step = step

    def _call(self, g, y, p, u):
        return np.asarray(g(y, p, u) if self._light else g(y, p), float)

    def rate(self, y, p, u=0.0):
        return self._call(self._f, y, p, u)

    def jacobian(self, y, p, u=0.0):
        return self._call(self._jac, y, p, u)

    def rate_dparam(self, y, p, u=0.0):
        if self._dfdp is not None:
            return self._call(self._dfdp, y, p, u)
        dp = self._step * max(1.0, abs(p))
        return (self.rate(y, p + dp, u) - self.rate(y, p - dp, u)) / (2 * dp)

    def rates(self, Y, p, u):
        return np.array([self.rate(y, p, ui) for y, ui in zip(Y, u)])

    def jacobians(self, Y, p, u):
        return np.array([self.jacobian(y, p, ui) for y, ui in zip(Y, u)])

    def dparam(self, Y, p, u):
        return np.array([self.rate_dparam(y, p, ui) for y, ui in zip(Y, u)])
