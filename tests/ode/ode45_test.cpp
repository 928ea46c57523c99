// ode45's own tests: its tableau's order conditions and continuous extension, exact solutions,
// its observed order, the kept points and refused inputs. The contract that all explicit methods
// share (output calls, Refine, MaxStep, both directions, failures) is tested with the others.
#include "ode/ode45_tableau.hpp"
#include "odesuite/odesuite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace odesuite;

namespace {

// y1' = y2, y2' = -y1: y1 = cos t, y2 = -sin t from (1, 0).
const RateFn harmonic = [](double, const Vector& y, Vector& d) {
  d[0] = y[1];
  d[1] = -y[0];
};

Vector vec(std::initializer_list<double> v) {
  Vector x(v.size());
  int i = 0;
  for (double e : v) x[i++] = e;
  return x;
}

Options tight(double rel = 1e-10, double abs = 1e-12) {
  Options o;
  o.relTol = rel;
  o.absTol = abs;
  return o;
}

// Runs with fixed steps h: a loose tolerance never rejects, and MaxStep and the first step hold
// every step at h.
Solution fixedSteps(const RateFn& f, Span span, const Vector& y0, double h, int refine = 1) {
  Options o;
  o.relTol = 1e3;
  o.absTol = 1e3;
  o.maxStep = h;
  o.initialStep = h;
  o.refine = refine;
  return ode45(f, span, y0, o);
}

}  // namespace

TEST(Ode45Tableau, SatisfiesTheOrderConditionsUpToFive) {
  const auto& T = detail::dormandPrince;
  std::array<double, 7> bhat{};
  for (int i = 0; i < 7; ++i) bhat[i] = T.b[i] - T.e[i];
  for (int i = 0; i < 7; ++i) {
    double rowSum = 0;
    for (int j = 0; j < 7; ++j) rowSum += T.a[i][j];
    EXPECT_NEAR(rowSum, T.c[i], 1e-15) << "row " << i;
  }
  auto dot = [](const std::array<double, 7>& w, auto g) {
    double s = 0;
    for (int i = 0; i < 7; ++i) s += w[i] * g(i);
    return s;
  };
  const auto& c = T.c;
  auto ac = [&](int i) {
    double s = 0;
    for (int j = 0; j < 7; ++j) s += T.a[i][j] * c[j];
    return s;
  };
  auto ac2 = [&](int i) {
    double s = 0;
    for (int j = 0; j < 7; ++j) s += T.a[i][j] * c[j] * c[j];
    return s;
  };
  auto aac = [&](int i) {
    double s = 0;
    for (int j = 0; j < 7; ++j) s += T.a[i][j] * ac(j);
    return s;
  };
  for (const std::array<double, 7>* w : {&T.b, static_cast<const std::array<double, 7>*>(&bhat)}) {
    EXPECT_NEAR(dot(*w, [](int) { return 1.0; }), 1.0, 1e-15);
    EXPECT_NEAR(dot(*w, [&](int i) { return c[i]; }), 1.0 / 2, 1e-15);
    EXPECT_NEAR(dot(*w, [&](int i) { return c[i] * c[i]; }), 1.0 / 3, 1e-15);
    EXPECT_NEAR(dot(*w, ac), 1.0 / 6, 1e-15);
    EXPECT_NEAR(dot(*w, [&](int i) { return c[i] * c[i] * c[i]; }), 1.0 / 4, 1e-15);
    EXPECT_NEAR(dot(*w, [&](int i) { return c[i] * ac(i); }), 1.0 / 8, 1e-15);
    EXPECT_NEAR(dot(*w, ac2), 1.0 / 12, 1e-15);
    EXPECT_NEAR(dot(*w, aac), 1.0 / 24, 1e-15);
  }
  // Fifth order for b only: two of the nine conditions, enough to tell b from bhat.
  EXPECT_NEAR(dot(T.b, [&](int i) { return std::pow(c[i], 4); }), 1.0 / 5, 1e-15);
  EXPECT_NEAR(dot(T.b, [&](int i) { return c[i] * c[i] * ac(i); }), 1.0 / 10, 1e-15);
  EXPECT_GT(std::abs(dot(bhat, [&](int i) { return std::pow(c[i], 4); }) - 1.0 / 5), 1e-6);
  EXPECT_EQ(T.a[6], (std::array<double, 7>{T.b[0], T.b[1], T.b[2], T.b[3], T.b[4], T.b[5], T.b[6]}));
}

TEST(Ode45Tableau, ContinuousExtensionMatchesValueAndSlopeAtBothEnds) {
  for (int i = 0; i < 7; ++i) {
    double value1 = 0, slope0 = detail::dormandPrinceDense[i][0], slope1 = 0;
    for (int j = 0; j < 4; ++j) {
      value1 += detail::dormandPrinceDense[i][j];
      slope1 += (j + 1) * detail::dormandPrinceDense[i][j];
    }
    EXPECT_NEAR(value1, detail::dormandPrince.b[i], 1e-15) << i;
    EXPECT_EQ(slope0, i == 0 ? 1.0 : 0.0) << i;
    EXPECT_NEAR(slope1, i == 6 ? 1.0 : 0.0, 1e-14) << i;
  }
}

TEST(Ode45, HarmonicOscillatorMatchesCosineAndSineOverTenPeriods) {
  const double tf = 20 * std::numbers::pi;
  Solution s = ode45(harmonic, {0, tf}, vec({1, 0}), tight());
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_EQ(s.t.back(), tf);
  double worst = 0;
  for (std::size_t i = 0; i < s.t.size(); ++i)
    worst = std::max({worst, std::abs(s.y[i][0] - std::cos(s.t[i])), std::abs(s.y[i][1] + std::sin(s.t[i]))});
  EXPECT_LT(worst, 1e-8);
}

TEST(Ode45, TimeDependentLinearProblemMatchesItsSolution) {
  // y' = -2 y + exp(-t) cos t has y = exp(-2t) + exp(-t) (sin t + cos t) / 2 ... written out:
  // with y = e^{-t}(a sin t + b cos t) + c e^{-2t}: a = b = 1/2 fits, c from y(0) = 1.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = -2 * y[0] + std::exp(-t) * std::cos(t); };
  auto exact = [](double t) { return std::exp(-t) * 0.5 * (std::sin(t) + std::cos(t)) + 0.5 * std::exp(-2 * t); };
  Solution s = ode45(f, {0, 5}, vec({1}), tight(1e-9, 1e-12));
  ASSERT_EQ(s.status, Status::Success);
  for (std::size_t i = 0; i < s.t.size(); ++i) EXPECT_NEAR(s.y[i][0], exact(s.t[i]), 2e-9) << s.t[i];
}

TEST(Ode45, ObservedOrderIsFiveAtStepEndsAndAboutFourAtRefinePoints) {
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = y[0] * std::cos(t); };  // y = exp(sin t)
  auto errors = [&](double h) {
    Solution s = fixedSteps(f, {0, 4}, vec({1}), h, 2);
    double endErr = 0, midErr = 0;
    for (std::size_t i = 0; i < s.t.size(); ++i) {
      const double e = std::abs(s.y[i][0] - std::exp(std::sin(s.t[i])));
      (i % 2 == 0 ? endErr : midErr) = std::max(i % 2 == 0 ? endErr : midErr, e);
    }
    return std::pair{endErr, midErr};
  };
  const auto [end1, mid1] = errors(0.2);
  const auto [end2, mid2] = errors(0.1);
  EXPECT_NEAR(std::log2(end1 / end2), 5.0, 0.4);
  EXPECT_GT(std::log2(mid1 / mid2), 3.8);
}

TEST(Ode45, KeepingOnlyTheLastPointStillCountsEveryPoint) {
  Options all = tight(1e-6, 1e-9), last = all;
  last.keep = Keep::LastPoint;
  Solution a = ode45(harmonic, {0, 10}, vec({1, 0}), all);
  Solution b = ode45(harmonic, {0, 10}, vec({1, 0}), last);
  EXPECT_EQ(b.pointCount, a.t.size());
  ASSERT_EQ(b.t.size(), 1u);
  EXPECT_EQ(b.t[0], 10);
  EXPECT_EQ(b.y[0], a.y.back());
}
