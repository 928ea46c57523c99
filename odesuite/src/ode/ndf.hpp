// The numerical differentiation formulas of ode15s: their constants and the rescaling of
// backward differences when the step size changes. Shared by the method and its tests.
#pragma once

#include "odesuite/odesuite.hpp"

#include <array>

namespace odesuite::detail {

inline constexpr int ndfMaxOrder = 5;

// Klopfenstein-Shampine kappa_k of the NDF of order k (index 0 unused); order 5 is the BDF.
inline constexpr std::array<double, ndfMaxOrder + 2> ndfKappa{0, -0.1850, -1.0 / 9, -0.0823, -0.0415, 0, 0};

// gamma_k = 1 + 1/2 + ... + 1/k.
constexpr double ndfGamma(int k) {
  double g = 0;
  for (int j = 1; j <= k; ++j) g += 1.0 / j;
  return g;
}

// The local error of order k is this constant times the (k+1)-st backward difference.
constexpr double ndfErrorConstant(int k) { return ndfKappa[k] * ndfGamma(k) + 1.0 / (k + 1); }

// Small k x k matrices, k <= ndfMaxOrder + 2, that never allocate.
using DifferenceMap = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, ndfMaxOrder + 2, ndfMaxOrder + 2>;

// The map C from the first k backward differences of a solution at spacing h to those at
// spacing ratio*h of the same interpolating polynomial: new column j = sum over m of old
// column m times C(m, j) (0-based for the differences of order 1..k).
DifferenceMap differenceRescaling(int k, double ratio);

}  // namespace odesuite::detail
