// out = base + s[0] k[0] + s[1] k[1] + ..., element by element in one pass, each element summed
// left to right: the same operations, in the same order, as out = base followed by
// out += s[m] * k[m] for each m, without writing and reading out again for every term.
#pragma once

#include "odesuite/odesuite.hpp"

#include <array>
#include <cstddef>

namespace odesuite::detail {

template <std::size_t M>
inline void linearCombination(const double* base, const std::array<double, M>& s,
                              const std::array<const double*, M>& k, double* __restrict out, Eigen::Index n) {
  for (Eigen::Index e = 0; e < n; ++e) {
    double acc = base[e];
    for (std::size_t m = 0; m < M; ++m) acc += s[m] * k[m][e];
    out[e] = acc;
  }
}

// The same from zero: out = 0 + s[0] k[0] + ... (what out.setZero() then the sum gives).
template <std::size_t M>
inline void linearCombinationFromZero(const std::array<double, M>& s, const std::array<const double*, M>& k,
                                      double* __restrict out, Eigen::Index n) {
  for (Eigen::Index e = 0; e < n; ++e) {
    double acc = 0.0;
    for (std::size_t m = 0; m < M; ++m) acc += s[m] * k[m][e];
    out[e] = acc;
  }
}

// The indices j < count with weights[j] != 0, for a table known at compile time.
template <const auto& weights, std::size_t count>
constexpr auto nonZeroIndices() {
  constexpr std::size_t nonZeros = [] {
    std::size_t c = 0;
    for (std::size_t j = 0; j < count; ++j) c += weights[j] != 0 ? 1 : 0;
    return c;
  }();
  std::array<std::size_t, nonZeros> indices{};
  std::size_t m = 0;
  for (std::size_t j = 0; j < count; ++j)
    if (weights[j] != 0) indices[m++] = j;
  return indices;
}

}  // namespace odesuite::detail
