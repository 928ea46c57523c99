// ode23: the order conditions of its tableau, its observed order at step ends and at Refine
// points, and its interpolant on a problem it must solve exactly.
#include "explicit_problems.hpp"
#include "ode/ode23_tableau.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using Weights = std::array<double, 4>;
const auto& tableau = detail::bogackiShampine;

double weighted(const Weights& w, auto g) {
  double s = 0;
  for (int i = 0; i < 4; ++i) s += w[i] * g(i);
  return s;
}

double ac(int i) {
  double s = 0;
  for (int j = 0; j < 4; ++j) s += tableau.a[i][j] * tableau.c[j];
  return s;
}

// The solution error at step ends and at the interior Refine points, fixed step h.
std::pair<double, double> fixedStepErrors(double h) {
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = y[0] * std::cos(t); };  // y = exp(sin t)
  Solution s = ode23(f, {0, 4}, vec({1}), fixedStep(h, 2));
  double endErr = 0, midErr = 0;
  for (std::size_t i = 0; i < s.t.size(); ++i) {
    double& worst = i % 2 == 0 ? endErr : midErr;
    worst = std::max(worst, std::abs(s.y[i][0] - std::exp(std::sin(s.t[i]))));
  }
  return {endErr, midErr};
}

}  // namespace

TEST(Ode23Tableau, SatisfiesTheOrderConditionsOfA3Of2Pair) {
  Weights bhat{};
  for (int i = 0; i < 4; ++i) bhat[i] = tableau.b[i] - tableau.e[i];
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(weighted(tableau.a[i], [](int) { return 1.0; }), tableau.c[i], 1e-15) << i;
  const auto& c = tableau.c;
  for (const Weights* w : {&tableau.b, static_cast<const Weights*>(&bhat)}) {
    EXPECT_NEAR(weighted(*w, [](int) { return 1.0; }), 1.0, 1e-15);
    EXPECT_NEAR(weighted(*w, [&](int i) { return c[i]; }), 1.0 / 2, 1e-15);
  }
  EXPECT_NEAR(weighted(tableau.b, [&](int i) { return c[i] * c[i]; }), 1.0 / 3, 1e-15);
  EXPECT_NEAR(weighted(tableau.b, ac), 1.0 / 6, 1e-15);
  // the embedded solution is of order 2 only
  EXPECT_GT(std::abs(weighted(bhat, [&](int i) { return c[i] * c[i]; }) - 1.0 / 3), 1e-3);
  // first same as last: the last stage is at the new point with the propagated weights
  EXPECT_EQ(c[3], 1.0);
  EXPECT_EQ(tableau.a[3], tableau.b);
  EXPECT_EQ(tableau.order, 3);
  EXPECT_EQ(tableau.errorOrder, 2);
}

TEST(Ode23, ObservedOrderIsThreeAtStepEndsAndAtRefinePoints) {
  const auto [end1, mid1] = fixedStepErrors(0.1);
  const auto [end2, mid2] = fixedStepErrors(0.05);
  EXPECT_NEAR(std::log2(end1 / end2), 3.0, 0.25);
  EXPECT_NEAR(std::log2(mid1 / mid2), 3.0, 0.4);
}

TEST(Ode23, CubicSolutionIsExactAtStepEndsAndAtEveryRefinePoint) {
  // y' = 3t^2 - 2t + 1 is a quadrature the third-order weights do exactly, and the Hermite cubic
  // through exact ends and slopes is the cubic itself.
  const RateFn f = [](double t, const Vector&, Vector& d) { d[0] = 3 * t * t - 2 * t + 1; };
  Solution s = ode23(f, {-1, 3}, vec({-3}), fixedStep(0.37, 5));
  ASSERT_EQ(s.status, Status::Success);
  ASSERT_GT(s.t.size(), 40u);
  for (std::size_t i = 0; i < s.t.size(); ++i) {
    const double t = s.t[i];
    EXPECT_NEAR(s.y[i][0], t * t * t - t * t + t, 1e-12) << t;
  }
}

TEST(Ode23, UsesThreeNewEvaluationsPerAttemptedStep) {
  // first same as last: one evaluation at the start, then three per attempted step
  const LinearSystem sys;
  Solution s = ode23(sys.rate(), {0, 5}, sys.y0, tolerances(1e-6, 1e-9));
  ASSERT_EQ(s.status, Status::Success);
  EXPECT_EQ(s.stats.rateEvals, 1 + 3 * (s.stats.steps + s.stats.failedSteps));
}
