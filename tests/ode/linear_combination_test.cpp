// The one-pass linear combinations of the explicit methods' stages and interpolants: bit for bit
// what the term-by-term sum out = base; out += s_m k_m gives, at values whose sums round
// differently in another order, and with infinities and NaN passing through as they would.
#include "ode/linear_combination.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace odesuite;
using namespace odesuite::detail;

namespace {

constexpr std::array<double, 6> weights = {0.5, 0, -3.25, 0, 0, 1e-3};

bool sameBits(const Vector& a, const Vector& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

TEST(LinearCombination, IsTheTermByTermSumBitForBit) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> exponent(-30, 30), u(-1, 1);
  const Eigen::Index n = 83;
  for (int trial = 0; trial < 50; ++trial) {
    Vector base(n), k0(n), k1(n), k2(n);
    for (Vector* v : {&base, &k0, &k1, &k2})
      for (Eigen::Index e = 0; e < n; ++e) (*v)[e] = u(rng) * std::pow(2.0, exponent(rng));
    if (trial == 1) k1[7] = std::numeric_limits<double>::infinity();
    if (trial == 2) k2[9] = std::numeric_limits<double>::quiet_NaN();
    const std::array<double, 3> s = {0.1 * u(rng), 3.0 * u(rng), 1e-7 * u(rng)};
    Vector expected = base;
    expected += s[0] * k0;
    expected += s[1] * k1;
    expected += s[2] * k2;
    Vector out(n);
    linearCombination(base.data(), s, {k0.data(), k1.data(), k2.data()}, out.data(), n);
    EXPECT_TRUE(sameBits(out, expected)) << "trial " << trial;
    Vector fromZero = Vector::Zero(n);
    fromZero += s[0] * k0;
    fromZero += s[1] * k1;
    fromZero += s[2] * k2;
    linearCombinationFromZero(s, {k0.data(), k1.data(), k2.data()}, out.data(), n);
    EXPECT_TRUE(sameBits(out, fromZero)) << "trial " << trial;
  }
}

// A number of terms known only at run time: each count its own loop, the same sums.
TEST(LinearCombination, RunTimeCountsAreTheTermByTermSum) {
  const Eigen::Index n = 13;
  std::array<Vector, 5> k;
  std::array<const double*, 5> columns;
  const std::array<double, 5> s = {0.3, -1.7, 2.0 / 3, 1e-9, -5.5};
  for (std::size_t m = 0; m < k.size(); ++m) {
    k[m] = Vector::LinSpaced(n, -1.0 / (static_cast<double>(m) + 3), 7.0 / (static_cast<double>(m) + 1));
    columns[m] = k[m].data();
  }
  const Vector base = Vector::LinSpaced(n, 1e3, -1e-3);
  for (std::size_t count = 0; count <= k.size(); ++count) {
    Vector expected = base;
    for (std::size_t m = 0; m < count; ++m) expected += s[m] * k[m];
    Vector out(n);
    linearCombination<5>(base.data(), s.data(), columns.data(), count, out.data(), n);
    EXPECT_TRUE(sameBits(out, expected)) << count << " terms";
  }
}

TEST(LinearCombination, NonZeroIndicesOfATableKnownAtCompileTime) {
  constexpr auto table = []() -> const auto& { return weights; };
  constexpr auto all = nonZeroIndices<6>(table);
  static_assert(all.size() == 3 && all[0] == 0 && all[1] == 2 && all[2] == 5);
  constexpr auto head = nonZeroIndices<2>(table);
  static_assert(head.size() == 1 && head[0] == 0);
  constexpr auto none = nonZeroIndices<0>(table);
  static_assert(none.empty());
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
