// The Dormand-Prince 5(4) tableau and its continuous extension, shared by the step, the
// interpolant and the tests of the order conditions.
#pragma once

#include "ode/explicit_rk.hpp"

namespace odesuite::detail {

inline constexpr ExplicitTableau<7> dormandPrince{
    .c = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1, 1},
    .a = {{{0, 0, 0, 0, 0, 0, 0},
           {1.0 / 5, 0, 0, 0, 0, 0, 0},
           {3.0 / 40, 9.0 / 40, 0, 0, 0, 0, 0},
           {44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0, 0, 0},
           {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0, 0, 0},
           {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656, 0, 0},
           {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0}}},
    .b = {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84, 0},
    .e = {71.0 / 57600, 0, -71.0 / 16695, 71.0 / 1920, -17253.0 / 339200, 22.0 / 525, -1.0 / 40},
    .order = 5,
    .errorOrder = 4,
};

// Weights of the continuous extension: the state at t + s*h is
// y + h * sum_i k_i * (sum_j dormandPrinceDense[i][j] * s^(j+1)).
inline constexpr double dormandPrinceDense[7][4] = {
    {1, -183.0 / 64, 37.0 / 12, -145.0 / 128},
    {0, 0, 0, 0},
    {0, 1500.0 / 371, -1000.0 / 159, 1000.0 / 371},
    {0, -125.0 / 32, 125.0 / 12, -375.0 / 64},
    {0, 9477.0 / 3392, -729.0 / 106, 25515.0 / 6784},
    {0, -11.0 / 7, 11.0 / 3, -55.0 / 28},
    {0, 3.0 / 2, -4, 5.0 / 2},
};

}  // namespace odesuite::detail
