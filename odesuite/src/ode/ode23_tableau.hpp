// The Bogacki-Shampine 3(2) tableau, shared by the step, the interpolant and the tests of the
// order conditions.
#pragma once

#include "ode/explicit_rk.hpp"

namespace odesuite::detail {

inline constexpr ExplicitTableau<4> bogackiShampine{
    .c = {0, 1.0 / 2, 3.0 / 4, 1},
    .a = {{{0, 0, 0, 0},
           {1.0 / 2, 0, 0, 0},
           {0, 3.0 / 4, 0, 0},
           {2.0 / 9, 1.0 / 3, 4.0 / 9, 0}}},
    .b = {2.0 / 9, 1.0 / 3, 4.0 / 9, 0},
    // bhat = (7/24, 1/4, 1/3, 1/8), the second-order solution that uses f at the new point
    .e = {-5.0 / 72, 1.0 / 12, 1.0 / 9, -1.0 / 8},
    .order = 3,
    .errorOrder = 2,
};

}  // namespace odesuite::detail
