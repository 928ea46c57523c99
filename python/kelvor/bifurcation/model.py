"""The model's vector field along one of its parameters, from the extension module's rates,
exact Jacobian and exact parameter derivatives."""

import numpy as np

from ..inprocess import core


class ModelField:
    """dy/dt of the model with every parameter at `params` but the one numbered `index`
    (from 0), which is the continued one."""

    def __init__(self, params, index, module=None):
        self.core = module or core()
        self.params = np.array(params, float)
        self.index = index

    def _p(self, value):
        p = self.params.copy()
        p[self.index] = value
        return p

    def rate(self, y, p, u=0.0):
        return np.asarray(self.core.rates(y, self._p(p), float(u)))

    def jacobian(self, y, p, u=0.0):
        return np.asarray(self.core.jacobian(y, self._p(p), float(u)))

    def rate_dparam(self, y, p, u=0.0):
        return np.asarray(self.core.rates_dp(y, self._p(p), float(u)))[:, self.index]

    def rates(self, Y, p, u):
        q = self._p(p)
        return np.array([self.core.rates(y, q, float(ui)) for y, ui in zip(Y, u)])

    def jacobians(self, Y, p, u):
        q = self._p(p)
        return np.array([self.core.jacobian(y, q, float(ui)) for y, ui in zip(Y, u)])

    def dparam(self, Y, p, u):
        q = self._p(p)
        return np.array([self.core.rates_dp(y, q, float(ui))[:, self.index]
                         for y, ui in zip(Y, u)])
