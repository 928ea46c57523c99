// out = base + s[0] k[0] + s[1] k[1] + ..., element by element in one pass, each element summed
// left to right: the same operations, in the same order, as out = base followed by
// out += s[m] * k[m] for each m, without writing and reading out again for every term.
#pragma once

#include "odesuite/odesuite.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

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

// The same for a number of terms known only at run time, count <= Max: each count has its own
// loop, with the terms unrolled.
template <std::size_t Max>
inline void linearCombination(const double* base, const double* s, const double* const* k, std::size_t count,
                              double* __restrict out, Eigen::Index n) {
  [&]<std::size_t... M>(std::index_sequence<M...>) {
    const auto fixed = [&]<std::size_t C>(std::integral_constant<std::size_t, C>) {
      std::array<double, C> sc;
      std::array<const double*, C> kc;
      for (std::size_t m = 0; m < C; ++m) {
        sc[m] = s[m];
        kc[m] = k[m];
      }
      linearCombination(base, sc, kc, out, n);
    };
    static_cast<void>(((count == M ? (fixed(std::integral_constant<std::size_t, M>{}), true) : false) || ...));
  }(std::make_index_sequence<Max + 1>{});
}

// The indices j < count with weights[j] != 0, for a table known at compile time. The table
// comes from `Table`, a lambda without captures that returns it: a member of a tableau cannot be
// a template argument for every compiler the library is built with.
template <std::size_t count, class Table>
constexpr auto nonZeroIndices(Table) {
  constexpr std::size_t nonZeros = [] {
    std::size_t c = 0;
    for (std::size_t j = 0; j < count; ++j) c += Table{}()[j] != 0 ? 1 : 0;
    return c;
  }();
  std::array<std::size_t, nonZeros> indices{};
  std::size_t m = 0;
  for (std::size_t j = 0; j < count; ++j)
    if (Table{}()[j] != 0) indices[m++] = j;
  return indices;
}

}  // namespace odesuite::detail
