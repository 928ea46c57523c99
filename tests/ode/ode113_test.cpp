// ode113: the coefficients of its Adams formulas, its interpolant, the two evaluations per
// step of PECE, and the high order that shows as error falling much faster than the work grows.
#include "explicit_problems.hpp"
#include "ode/adams_pece.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

constexpr int K = detail::maxPredictorOrder;

// integral_0^1 prod_{j=1}^{i-1} (1 - (1 - s) alpha_j) ds: the Adams integration coefficient g_i
// of a step over the given ratios, by Gauss-Legendre quadrature with 8 nodes (exact to degree 15).
double gByQuadrature(int i, const std::array<double, K + 2>& alpha) {
  static const double x[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
  static const double w[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
  double sum = 0;
  for (int n = 0; n < 4; ++n)
    for (double sign : {-1.0, 1.0}) {
      const double s = 0.5 * (1 + sign * x[n]);
      double p = 1;
      for (int j = 1; j < i; ++j) p *= 1 - (1 - s) * alpha[j];
      sum += 0.5 * w[n] * p;
    }
  return sum;
}

struct WorkAndError {
  long evals;
  double error;
};

WorkAndError keplerRun(IntegratorFn method, double tol) {
  const Kepler orbit{0.5};
  Solution s = method(Kepler::rates, {0, 5 * Kepler::period}, orbit.start(), tolerances(tol, tol * 1e-3));
  EXPECT_EQ(s.status, Status::Success) << s.message;
  return {s.stats.rateEvals, maxAbsDifference(s.y.back(), orbit.start())};
}

}  // namespace

TEST(Ode113Coefficients, ErrorConstantsAreThoseOfTheAdamsMoultonFormulas) {
  constexpr auto gammaStar = detail::adamsMoultonErrorConstants();
  const double known[] = {1, 1.0 / 2, 1.0 / 12, 1.0 / 24, 19.0 / 720, 3.0 / 160, 863.0 / 60480, 275.0 / 24192};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(gammaStar[i], known[i], 1e-15) << i;
  for (std::size_t i = 1; i < gammaStar.size(); ++i) EXPECT_LT(gammaStar[i], gammaStar[i - 1]);
}

TEST(Ode113Coefficients, ConstantStepGivesTheAdamsBashforthCoefficients) {
  std::array<double, K + 2> alpha{}, g{};
  for (int i = 1; i <= K; ++i) alpha[i] = 1.0 / i;  // psi_i = i h
  detail::adamsIntegrationCoefficients(K, alpha.data(), g.data());
  const double known[] = {0, 1, 1.0 / 2, 5.0 / 12, 3.0 / 8, 251.0 / 720, 95.0 / 288, 19087.0 / 60480, 5257.0 / 17280};
  for (int i = 1; i <= 8; ++i) EXPECT_NEAR(g[i], known[i], 1e-15) << i;
}

TEST(Ode113Coefficients, VariableStepCoefficientsIntegrateTheNewtonBasis) {
  // Past steps of changing size before a step h = 1: psi_i = h + (sum of the i-1 latest past steps).
  const std::vector<std::vector<double>> pastSteps = {
      {0.5, 0.5, 2, 2, 1, 0.25, 3, 1, 1, 0.7, 1.3, 2},
      {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096},
      {0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2, 0.1, 0.2},
  };
  for (const auto& past : pastSteps) {
    std::array<double, K + 2> alpha{}, g{};
    double psi = 1;
    for (int i = 1; i <= K; ++i) {
      alpha[i] = 1 / psi;
      psi += past[i - 1];
    }
    for (int k : {1, 4, K}) {
      detail::adamsIntegrationCoefficients(k, alpha.data(), g.data());
      for (int i = 1; i <= k + 1; ++i) EXPECT_NEAR(g[i], gByQuadrature(i, alpha), 1e-14) << "k " << k << " i " << i;
    }
  }
}

TEST(Ode113Interpolant, IsExactForRatesThatArePolynomialsOfTheStepsOrder) {
  // The Adams polynomial of a step of order k interpolates f at k + 1 points, so for f(t) a
  // polynomial of degree <= k the interpolant differs from the step's end by the exact integral.
  for (int degree : {2, 4}) {
    const RateFn f = [degree](double t, const Vector&, Vector& d) { d[0] = (degree + 1) * std::pow(t, degree); };
    const auto antiderivative = [degree](double t) { return std::pow(t, degree + 1); };
    Stats stats;
    Options o = tolerances(1e-9, 1e-12);
    o.maxStep = 0.05;
    const detail::Problem p = detail::checkInputs("ode113", f, {0, 2}, vec({0}), o, stats);
    detail::AdamsPece method(p, detail::CountedRate(f, stats.rateEvals));
    ASSERT_TRUE(method.start(0, vec({0})));
    Vector out(1);
    double h = method.firstStep();
    int checkedAtTheDegree = 0;
    while (method.t() < 2) {
      const double t = method.t();
      h = std::min(std::abs(h), std::min(0.05, 2 - t));
      const int order = method.order();
      if (!method.attempt(h, t + h)) {
        h = method.proposedStep();
        continue;
      }
      if (order >= degree) {
        checkedAtTheDegree += order == degree;
        // measured against the step's own increment, since the first steps are tiny
        const double increment = antiderivative(t + h) - antiderivative(t);
        for (double s : {0.25, 0.6}) {
          method.interpolate(t + s * h, out);
          const double exact = antiderivative(t + s * h) - antiderivative(t + h);
          EXPECT_LE(std::abs(out[0] - method.y()[0] - exact), 1e-9 * increment)
              << "degree " << degree << " order " << order << " t " << t;
        }
      }
      h = method.proposedStep();
    }
    EXPECT_GT(checkedAtTheDegree, 0) << degree;
  }
}

TEST(Ode113, TakesTwoEvaluationsPerAttemptAndStartsWithASmallStep) {
  const LinearSystem sys;
  Options o = tolerances(1e-8, 1e-11);
  o.refine = 1;
  Solution s = ode113(sys.rate(), {0, 5}, sys.y0, o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  // one at the start, two per accepted step, one or two per rejected one
  EXPECT_GE(s.stats.rateEvals, 1 + 2 * s.stats.steps + s.stats.failedSteps);
  EXPECT_LE(s.stats.rateEvals, 1 + 2 * (s.stats.steps + s.stats.failedSteps));
  // order 1 at the start takes a step far below the span, then the start phase doubles it
  ASSERT_GT(s.t.size(), 3u);
  EXPECT_LT(s.t[1] - s.t[0], 1e-2);
  EXPECT_NEAR(s.t[2] - s.t[1], 2 * (s.t[1] - s.t[0]), 1e-15);
}

TEST(Ode113, RefinePointsMeetTheToleranceAboutTheSolutionThroughTheStepsEnd) {
  // y' = y cos t: the solution through a step's end (te, ye) is ye exp(sin t - sin te), so the
  // interpolant's own error is seen apart from the error carried in from earlier steps.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = y[0] * std::cos(t); };
  const int refine = 4;
  for (double tol : {1e-6, 1e-9, 1e-12}) {
    Options o = tolerances(tol, tol * 1e-3);
    o.refine = refine;
    Solution s = ode113(f, {0, 20}, vec({1}), o);
    ASSERT_EQ(s.status, Status::Success) << s.message;
    double worst = 0;
    for (std::size_t i = refine; i < s.t.size(); i += refine) {
      const double te = s.t[i], ye = s.y[i][0];
      for (int j = 1; j < refine; ++j) {
        const double t = s.t[i - j], y = s.y[i - j][0];
        worst = std::max(worst, std::abs(y - ye * std::exp(std::sin(t) - std::sin(te))) / std::abs(y));
      }
    }
    EXPECT_LT(worst, 3 * tol) << tol;
  }
}

TEST(Ode113, ConstantMaxStepIsKeptAndTheEndIsMetExactly) {
  Options o = tolerances(1e-10, 1e-13);
  o.maxStep = 0.125;
  Solution s = ode113(chirp, {0, 3.05}, vec({1, 0}), o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_EQ(s.t.back(), 3.05);
  for (std::size_t i = 1; i < s.t.size(); ++i) EXPECT_LE(s.t[i] - s.t[i - 1], 0.125);
  EXPECT_GE(s.stats.steps, 25);
  EXPECT_LT(maxAbsDifference(s.y.back(), chirpExact(3.05)), 1e-8);
}

TEST(Ode113, ErrorFollowsTheToleranceWhileTheWorkGrowsFarSlowerThanOde45s) {
  // Over seven decades of tolerance a method of order p needs about 10^(7/p) times the work.
  const WorkAndError loose = keplerRun(&ode113, 1e-6), tight = keplerRun(&ode113, 1e-13);
  const WorkAndError loose45 = keplerRun(&ode45, 1e-6), tight45 = keplerRun(&ode45, 1e-12);
  // the error follows the tolerance
  EXPECT_LT(tight.error, 1e-8);
  EXPECT_GT(loose.error / tight.error, 1e5);
  // the achieved order: the error falls like work^-p, p well above ode45's five
  const double order113 = std::log(loose.error / tight.error) / std::log(double(tight.evals) / double(loose.evals));
  const double order45 = std::log(loose45.error / tight45.error) / std::log(double(tight45.evals) / double(loose45.evals));
  EXPECT_GT(order113, 8) << tight.evals << " / " << loose.evals;
  EXPECT_GT(order113, order45 + 2);
  // and it reaches ode45's accuracy at the tight end with a fraction of the evaluations
  EXPECT_LT(tight.error, tight45.error);
  EXPECT_LT(tight.evals, tight45.evals / 3);
}
