// The stiff integrators (ode23s, ode23t, ode23tb, ode15s) against exact solutions of stiff
// problems, a conservation law and published values, their observed orders, and the integrator
// contract's stiff side: Refine and MaxStep on stiff problems, both directions, failures that
// include a singular iteration matrix. What all integrators share is tested with all seven.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

struct StiffMethod {
  const char* name;
  IntegratorFn solve;
  bool oneStep;  // run by the one-step driver, with fixed steps under loose tolerances
  // The first-step coefficient c of the iteration matrix I - c*h*J.
  double alphaPerStep;
};

const double ndfAlpha = 1 / 1.185;  // h / ((1 - kappa_1) gamma_1)

using Stiff = OverIntegrators<StiffMethod>;

// y' = A y with A = V diag(-1, -10, -1e3, -1e6) V^-1: y(t) = V diag(exp(lambda t)) V^-1 y0.
struct StiffLinear {
  Matrix V{{1, 0, 1, 0}, {1, 1, 0, 0}, {0, 1, 1, 1}, {0, 0, 1, -1}};
  Vector lambda = vec({-1, -10, -1e3, -1e6});
  Matrix A = V * lambda.asDiagonal() * V.inverse();
  Vector y0 = vec({1, 2, -1, 0.5});

  RateFn rate() const {
    return [A = A](double, const Vector& y, Vector& d) { d.noalias() = A * y; };
  }
  Vector exact(double t) const {
    const Vector decay = (lambda * t).array().exp();
    return V * decay.asDiagonal() * V.inverse() * y0;
  }
};

// Prothero-Robinson: y' = lambda (y - g) + g' has y = g for y(0) = g(0), whatever lambda.
struct ProtheroRobinson {
  double lambda;
  static double g(double t) { return 2 + std::sin(t); }
  static double gPrime(double t) { return std::cos(t); }
  RateFn rate() const {
    return [l = lambda](double t, const Vector& y, Vector& d) { d[0] = l * (y[0] - g(t)) + gPrime(t); };
  }
};

// Robertson's chemical kinetics: y1 + y2 + y3 stays 1; the values at t = 40 are published ones.
const RateFn robertson = [](double, const Vector& y, Vector& d) {
  d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  d[2] = 3e7 * y[1] * y[1];
  d[1] = -d[0] - d[2];
};
const Vector robertsonAt40 = vec({0.7158270687193941, 9.185534764557338e-06, 0.2841637457458413});

}  // namespace

TEST_P(Stiff, StiffLinearSystemFollowsItsMatrixExponentialInFewSteps) {
  const StiffLinear sys;
  for (double tol : {1e-4, 1e-7}) {
    Solution s = solve(sys.rate(), {0, 10}, sys.y0, tolerances(tol, tol * 1e-3));
    ASSERT_EQ(s.status, Status::Success) << s.message;
    EXPECT_EQ(s.t.back(), 10);
    EXPECT_LT(worstError(s, [&](double t) { return sys.exact(t); }), 100 * tol) << tol;
    // An explicit method would be held to steps below 3e-6 by the eigenvalue -1e6.
    EXPECT_LT(s.stats.steps, 5000) << tol;
    EXPECT_GE(s.stats.jacobians, 1);
    EXPECT_GE(s.stats.factorizations, 1);
    EXPECT_GE(s.stats.solves, s.stats.factorizations);
    EXPECT_GE(s.stats.rateEvals, 4 * s.stats.jacobians);  // Jacobian columns are counted
  }
}

TEST_P(Stiff, ProtheroRobinsonStaysOnItsSmoothSolutionAtEveryStepEnd) {
  const ProtheroRobinson pr{-1e6};
  Solution s = solve(pr.rate(), {0, 10}, vec({ProtheroRobinson::g(0)}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_LT(worstError(s, [](double t) { return vec({ProtheroRobinson::g(t)}); }), 3 * 1e-4);
  EXPECT_LT(s.stats.steps, 20000);
}

TEST_P(Stiff, RobertsonKineticsConservesMassAndReachesThePublishedState) {
  Solution s = solve(robertson, {0, 40}, vec({1, 0, 0}), tolerances(1e-6, 1e-10));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  for (std::size_t i = 0; i < s.t.size(); ++i) EXPECT_NEAR(s.y[i].sum(), 1.0, 1e-12) << s.t[i];
  const Vector& y = s.y.back();
  EXPECT_NEAR(y[0], robertsonAt40[0], 2e-5);
  EXPECT_NEAR(y[1], robertsonAt40[1], 2e-4 * robertsonAt40[1]);
  EXPECT_NEAR(y[2], robertsonAt40[2], 2e-5);
  EXPECT_LT(s.stats.steps, 5000);
}

TEST_P(Stiff, IntegratesBackwardsWhereThatDirectionIsTheStiffOne) {
  // With lambda = +1e6 the problem is stiff, and stable, towards smaller t.
  const ProtheroRobinson pr{1e6};
  Solution s = solve(pr.rate(), {5, -1}, vec({ProtheroRobinson::g(5)}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_EQ(s.t.front(), 5);
  EXPECT_EQ(s.t.back(), -1);
  for (std::size_t i = 1; i < s.t.size(); ++i) ASSERT_LT(s.t[i], s.t[i - 1]);
  EXPECT_LT(worstError(s, [](double t) { return vec({ProtheroRobinson::g(t)}); }), 3e-4);
}

TEST_P(Stiff, RefineGivesThatManyAccuratePointsPerStepAndMaxStepBoundsEveryStep) {
  const StiffLinear sys;
  for (int refine : {1, 4}) {
    Options o = tolerances(1e-6, 1e-9);
    o.refine = refine;
    o.maxStep = 0.25;
    Solution s = solve(sys.rate(), {0, 4}, sys.y0, o);
    ASSERT_EQ(s.status, Status::Success) << s.message;
    ASSERT_EQ(s.t.size(), 1 + static_cast<std::size_t>(refine) * s.stats.steps) << refine;
    EXPECT_EQ(s.pointCount, s.t.size());
    for (std::size_t i = refine; i < s.t.size(); i += refine) {
      EXPECT_LE(s.t[i] - s.t[i - refine], 0.25 * (1 + 1e-12));
      for (int j = 1; j < refine; ++j)
        EXPECT_NEAR(s.t[i - refine + j] - s.t[i - refine], j * (s.t[i] - s.t[i - refine]) / refine, 1e-12);
    }
    // The interpolants are as good as the step ends.
    EXPECT_LT(worstError(s, [&](double t) { return sys.exact(t); }), 1e-4) << refine;
  }
}

TEST_P(Stiff, FailsNamingItselfTheTimeAndTheCause) {
  const std::string prefix = std::string(GetParam().name) + " failed at t = ";
  // y' = y^2, y(0) = 1 has y = 1/(1 - t): it cannot pass t = 1.
  const RateFn blowUp = [](double, const Vector& y, Vector& d) { d[0] = y[0] * y[0]; };
  Solution s = solve(blowUp, {0, 2}, vec({1}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(s.status, Status::Failed);
  ASSERT_EQ(s.message.rfind(prefix, 0), 0u) << s.message;
  EXPECT_NEAR(std::stod(s.message.substr(prefix.size())), 1.0, 1e-2) << s.message;
  EXPECT_NE(s.message.find("step size"), std::string::npos) << s.message;

  const RateFn poisoned = [](double t, const Vector& y, Vector& d) {
    d[0] = t > 0.5 ? std::numeric_limits<double>::quiet_NaN() : -y[0];
  };
  Solution p = solve(poisoned, {0, 1}, vec({1}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(p.status, Status::Failed);
  ASSERT_EQ(p.message.rfind(prefix, 0), 0u) << p.message;
  const double reached = std::stod(p.message.substr(prefix.size()));
  EXPECT_LE(reached, 0.5) << p.message;
  EXPECT_GT(reached, 0.4) << p.message;
  EXPECT_NE(p.message.find("not finite"), std::string::npos) << p.message;

  // Finite at the initial state only: every Jacobian holds infinities, so every iteration
  // matrix is singular, however small the step.
  const RateFn cliff = [](double, const Vector& y, Vector& d) {
    d[0] = y[0] == 1.0 ? -1.0 : std::numeric_limits<double>::infinity();
  };
  Solution c = solve(cliff, {0, 1}, vec({1}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(c.status, Status::Failed);
  EXPECT_EQ(c.message, prefix + "0: the iteration matrix is singular");
}

TEST_P(Stiff, ASingularIterationMatrixHalvesTheStepAndTheRunGoesOn) {
  // J = diag(2, -1): the first iteration matrix I - c*h*J is singular for c*h = 1/2. Fixed
  // steps under loose tolerances, so nothing else rejects a step.
  const RateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = 2 * y[0];
    d[1] = -y[1];
  };
  const double singularStep = 0.5 / GetParam().alphaPerStep;
  Solution s = solve(f, {0, 3}, vec({1, 1}), fixedStep(singularStep));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_GE(s.stats.failedSteps, 1);
  EXPECT_NEAR(s.t[1], 0.5 * singularStep, 1e-12);
  EXPECT_TRUE(s.y.back().allFinite());

  Solution regular = solve(f, {0, 3}, vec({1, 1}), fixedStep(0.9 * singularStep));
  ASSERT_EQ(regular.status, Status::Success) << regular.message;
  EXPECT_EQ(regular.stats.failedSteps, 0);
  EXPECT_NEAR(regular.t[1], 0.9 * singularStep, 1e-12);
}

TEST_P(Stiff, ErrorFallsWithTheToleranceAtTheRateOfItsOrder) {
  // With the local error held to the tolerance, the global error of an order-p method goes as
  // about tol^(p/(p+1)): 2/3 for the second-order methods, towards 5/6 for the NDFs of up to
  // order 5. The slope is fitted over RelTol = AbsTol = 1e-4 to 1e-10.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = y[0] * std::cos(t); };  // y = exp(sin t)
  double sx = 0, sy = 0, sxx = 0, sxy = 0, tightest = 0;
  int n = 0;
  for (double tol = 1e-4; tol > 1e-11; tol /= 10, ++n) {
    Solution s = solve(f, {0, 6}, vec({1}), tolerances(tol, tol));
    ASSERT_EQ(s.status, Status::Success) << s.message;
    tightest = std::abs(s.y.back()[0] - std::exp(std::sin(6.0)));
    const double x = std::log10(tol), y = std::log10(tightest);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  EXPECT_GT(slope, 0.55);
  EXPECT_LT(slope, 1.1);
  EXPECT_LT(tightest, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Integrators, Stiff,
                         ::testing::Values(StiffMethod{"ode23s", &ode23s, true, 1 / (2 + std::numbers::sqrt2)},
                                           StiffMethod{"ode23t", &ode23t, true, 0.5},
                                           StiffMethod{"ode23tb", &ode23tb, true, (2 - std::numbers::sqrt2) / 2},
                                           StiffMethod{"ode15s", &ode15s, false, ndfAlpha}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The one-step methods are of order 2 at the step ends, and their interpolants too; fixed steps
// on a linear problem, whose Newton iteration is exact with the difference Jacobian.
TEST(StiffOneStep, ObservedOrderIsTwoAtStepEndsAndAtRefinePoints) {
  // y' = -2 y + exp(-t) cos t: y = exp(-t) (sin t + cos t) / 2 + exp(-2t) / 2 from y(0) = 1.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = -2 * y[0] + std::exp(-t) * std::cos(t); };
  auto exact = [](double t) { return std::exp(-t) * 0.5 * (std::sin(t) + std::cos(t)) + 0.5 * std::exp(-2 * t); };
  const std::pair<const char*, IntegratorFn> methods[] = {{"ode23s", &ode23s}, {"ode23t", &ode23t}, {"ode23tb", &ode23tb}};
  for (const auto& [name, method] : methods) {
    auto errors = [&](double h) {
      Solution s = method(f, {0, 3}, vec({1}), fixedStep(h, 2));
      EXPECT_EQ(s.status, Status::Success) << name;
      EXPECT_EQ(s.stats.failedSteps, 0) << name;
      double ends = 0, middles = 0;
      for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double e = std::abs(s.y[i][0] - exact(s.t[i]));
        (i % 2 == 0 ? ends : middles) = std::max(i % 2 == 0 ? ends : middles, e);
      }
      return std::pair{ends, middles};
    };
    const auto [end1, mid1] = errors(0.1);
    const auto [end2, mid2] = errors(0.05);
    EXPECT_NEAR(std::log2(end1 / end2), 2.0, 0.25) << name;
    EXPECT_GT(std::log2(mid1 / mid2), 1.8) << name;
  }
}

// The error estimates of the W-method and of TR-BDF2 are those of their published analyses:
// asymptotically the local error itself, so that holding it per step is all that step control
// does (and the global error of these order-2 methods falls as RelTol^(2/3)). The estimate of a
// first step of length h is read through the error test: the RelTol at which that step is just
// accepted (AbsTol negligible, |y| about 1). The trapezoidal rule's first step estimates from
// Euler's formula, to the safe side, and is left out.
TEST(StiffOneStep, ErrorEstimateOfAStepIsItsTrueLocalError) {
  // y' = -2 y + exp(-t) cos t: y = exp(-t) (sin t + cos t) / 2 + exp(-2t) / 2 from y(0) = 1.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = -2 * y[0] + std::exp(-t) * std::cos(t); };
  auto exact = [](double t) { return std::exp(-t) * 0.5 * (std::sin(t) + std::cos(t)) + 0.5 * std::exp(-2 * t); };
  for (const char* method : {"ode23s", "ode23tb"}) {
    for (double h : {0.02, 0.005}) {
      // The first step's end, and whether it was accepted at the first attempt.
      auto firstStep = [&](double relTol, Vector& y1) {
        Options o = tolerances(relTol, 1e-14);
        o.maxStep = h;
        o.initialStep = h;
        Stepper s(method, f, {0, 10 * h}, vec({1}), o);
        EXPECT_TRUE(s.step());
        y1 = s.y();
        return s.stats().failedSteps == 0;
      };
      double rejected = 1e-14, accepted = 1;
      Vector y1(1);
      for (int i = 0; i < 50; ++i) {
        const double middle = std::sqrt(rejected * accepted);
        (firstStep(middle, y1) ? accepted : rejected) = middle;
      }
      ASSERT_TRUE(firstStep(accepted, y1)) << method;
      const double localError = std::abs(y1[0] - exact(h)) / std::max(1.0, std::abs(y1[0]));
      EXPECT_NEAR(accepted / localError, 1.0, h == 0.02 ? 0.05 : 0.02) << method << " h = " << h;
    }
  }
}

TEST(StiffPolicy, Ode23sFormsAJacobianAtMostEveryStepWhileTheOthersReuseThemByConvergence) {
  for (const auto& [name, method] :
       {std::pair{"ode23s", &ode23s}, std::pair{"ode23t", &ode23t}, std::pair{"ode23tb", &ode23tb},
        std::pair{"ode15s", &ode15s}}) {
    Solution s = method(robertson, {0, 40}, vec({1, 0, 0}), tolerances(1e-6, 1e-10));
    ASSERT_EQ(s.status, Status::Success) << name << ": " << s.message;
    if (std::string(name) == "ode23s") {
      EXPECT_LE(s.stats.jacobians, s.stats.steps);  // at most one per step, kept through its retries
      EXPECT_EQ(s.stats.newtonIters, 0);
    } else {
      EXPECT_LE(10 * s.stats.jacobians, s.stats.steps) << name;
      EXPECT_LT(s.stats.factorizations, s.stats.steps + s.stats.failedSteps) << name;
      EXPECT_GE(s.stats.newtonIters, s.stats.steps) << name;
    }
  }
}

TEST(StiffPolicy, Ode23sKeepsOneJacobianAndFewFactorizationsWhereTheLinearModelIsExact) {
  // y' = A y with eigenvalues -1 and -1000: f changes over every step exactly as J (ynew - y)
  // says, so the first Jacobian serves the whole run, and a factorization serves every step
  // whose size stays near the one it was made for; the answer is still the exact one.
  Matrix A(2, 2);
  A << -1, 0, 999, -1000;
  const RateFn f = [&A](double, const Vector& y, Vector& d) { d.noalias() = A * y; };
  Solution s = ode23s(f, {0, 2}, vec({1, 0}), tolerances(1e-6, 1e-10));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  // The exact solution: y1 = e^-t, y2 = e^-t - e^-1000t, to the global error of a second-order
  // method at this RelTol (tens of times RelTol, with a new Jacobian every step too).
  EXPECT_NEAR(s.y.back()[0], std::exp(-2.0), 1e-4 * std::exp(-2.0));
  EXPECT_NEAR(s.y.back()[1], std::exp(-2.0), 1e-4 * std::exp(-2.0));
  EXPECT_EQ(s.stats.jacobians, 1 + s.stats.failedSteps);
  EXPECT_LT(2 * s.stats.factorizations, s.stats.steps);
}

TEST(StiffPolicy, Ode15sKeepsItsStepWhileNothingChangesAndRaisesTheOrderOnASmoothProblem) {
  // A smooth non-stiff solution: the NDF code climbs to a high order and so needs few steps.
  const RateFn f = [](double t, const Vector& y, Vector& d) { d[0] = y[0] * std::cos(t); };
  Solution s = ode15s(f, {0, 20}, vec({1}), tolerances(1e-9, 1e-12));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_NEAR(s.y.back()[0], std::exp(std::sin(20.0)), 1e-6);
  // A second-order method at this tolerance needs thousands of steps.
  Solution second = ode23tb(f, {0, 20}, vec({1}), tolerances(1e-9, 1e-12));
  EXPECT_LT(3 * s.stats.steps, second.stats.steps);
  // Quasi-constant step: far fewer factorizations than steps.
  EXPECT_LT(3 * s.stats.factorizations, s.stats.steps);
}
