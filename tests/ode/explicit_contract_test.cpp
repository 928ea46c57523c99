// The explicit integrators (ode45, ode23, ode113) against exact solutions and conservation
// laws, and their side of the contract: Refine, MaxStep, both directions, failures, the RelTol
// floor. What all integrators share is tested with all seven.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using ExplicitMethod = OverIntegrators<>;

// From (1, 0) the solution is (cos t, -sin t), which is what the tests below compare against.
const RateFn harmonic = [](double, const Vector& y, Vector& d) {
  d[0] = y[1];
  d[1] = -y[0];
};

}  // namespace

TEST_P(ExplicitMethod, LinearSystemFollowsItsMatrixExponential) {
  const LinearSystem sys;
  // The absolute tolerance is a thousandth of the relative one, so a RelTol of 1e-5 runs with
  // AbsTol 1e-8 and the relative part governs until a component falls below about 1e-3.
  for (double tol : {1e-5, 1e-9}) {
    Solution s = solve(sys.rate(), {0, 6}, sys.y0, tolerances(tol, tol * 1e-3));
    ASSERT_EQ(s.status, Status::Success) << s.message;
    EXPECT_EQ(s.t.back(), 6);
    double worst = 0;
    for (std::size_t i = 0; i < s.t.size(); ++i) worst = std::max(worst, maxAbsDifference(s.y[i], sys.exact(s.t[i])));
    // the global error stays within a small multiple of the local tolerance
    EXPECT_LT(worst, 30 * tol) << tol;
    // The lower bound ties the error to the tolerance from the other side: at 1e-5 the worst error
    // has to exceed 1e-9, which a run that ignored RelTol and took needlessly tiny steps could
    // miss.
    EXPECT_GT(worst, 1e-4 * tol) << "suspiciously exact at " << tol;
  }
}

TEST_P(ExplicitMethod, TimeDependentRotationMatchesItsSolutionAtEveryRefinePoint) {
  Options o = tolerances(1e-8, 1e-11);
  // Refine 4 puts three interpolated points inside each step, so the loop below measures the
  // interpolant as well as the steps' ends.
  o.refine = 4;
  Solution s = solve(chirp, {0, 5}, vec({1, 0}), o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  double worst = 0;
  for (std::size_t i = 0; i < s.t.size(); ++i) worst = std::max(worst, maxAbsDifference(s.y[i], chirpExact(s.t[i])));
  EXPECT_LT(worst, 1e-6);
}

TEST_P(ExplicitMethod, KeplerOrbitKeepsEnergyAndAngularMomentumAndReturnsAfterWholePeriods) {
  const Kepler orbit{0.5};
  const Vector y0 = orbit.start();
  const int periods = 5;
  for (double tol : {1e-6, 1e-10}) {
    Options o = tolerances(tol, tol * 1e-3);
    o.refine = 3;
    Solution s = solve(Kepler::rates, {0, periods * Kepler::period}, y0, o);
    ASSERT_EQ(s.status, Status::Success) << s.message;
    // Both are constant along the exact orbit. With e = 0.5 the start is (0.5, 0, 0, sqrt 3),
    // giving energy 1.5 - 2 = -0.5 and angular momentum 0.5 sqrt 3.
    const double e0 = Kepler::energy(y0), l0 = Kepler::angularMomentum(y0);
    double energyDrift = 0, momentumDrift = 0, worst = 0;
    for (std::size_t i = 0; i < s.t.size(); ++i) {
      energyDrift = std::max(energyDrift, std::abs(Kepler::energy(s.y[i]) - e0));
      momentumDrift = std::max(momentumDrift, std::abs(Kepler::angularMomentum(s.y[i]) - l0));
      worst = std::max(worst, maxAbsDifference(s.y[i], orbit.exact(s.t[i])));
    }
    // Local errors of size tol accumulate over the ~100 steps per period and the orbit's shear.
    EXPECT_LT(energyDrift, 200 * periods * tol) << tol;
    EXPECT_LT(momentumDrift, 200 * periods * tol) << tol;
    // After whole periods the exact state is y0 again, so this check does not depend on the Newton
    // iteration in exact(). The bound is ten times that of the invariants, because a small energy
    // error changes the period and the phase error keeps growing: 1e-2 at tol 1e-6.
    EXPECT_LT(maxAbsDifference(s.y.back(), y0), 2000 * periods * tol) << tol;
    EXPECT_LT(worst, 2000 * periods * tol) << tol;
  }
}

TEST_P(ExplicitMethod, IntegratesBackwardsOnTheOrbit) {
  // From the apocentre at t = pi back to the pericentre at t = 0.
  const Kepler orbit{0.5};
  // A span whose end lies before its start is what selects the backward direction; no option is
  // set for it.
  Solution s = solve(Kepler::rates, {Kepler::period / 2, 0}, orbit.exact(Kepler::period / 2), tolerances(1e-9, 1e-12));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_EQ(s.t.front(), Kepler::period / 2);
  EXPECT_EQ(s.t.back(), 0);
  for (std::size_t i = 1; i < s.t.size(); ++i) EXPECT_LT(s.t[i], s.t[i - 1]);
  EXPECT_LT(maxAbsDifference(s.y.back(), orbit.start()), 1e-7);
}

TEST_P(ExplicitMethod, RefineGivesThatManyPointsPerStepAndMaxStepBoundsEveryStep) {
  for (int refine : {1, 4, 7}) {
    // An infinite MaxStep leaves the step size to the error control, while 0.3 caps it.
    for (double maxStep : {0.3, std::numeric_limits<double>::infinity()}) {
      Options o = tolerances(1e-6, 1e-9);
      o.refine = refine;
      o.maxStep = maxStep;
      Solution s = solve(harmonic, {0, 10}, vec({1, 0}), o);
      ASSERT_EQ(s.status, Status::Success) << s.message;
      // One point for the start, then refine points per accepted step: 10 steps at refine 7 give
      // 71 points.
      EXPECT_EQ(s.t.size(), 1 + static_cast<std::size_t>(refine) * s.stats.steps) << refine;
      EXPECT_EQ(s.t.back(), 10);
      // Given that count, every refine-th index is a step's end, so i - refine is the end of the
      // step before.
      for (std::size_t i = refine; i < s.t.size(); i += refine) {
        const double h = s.t[i] - s.t[i - refine];
        // The step is recovered by subtracting two rounded times, hence the slack of 1e-12.
        EXPECT_LE(h, maxStep * (1 + 1e-12));
        // Points inside a step are evenly spaced: at refine 4 they lie at h/4, h/2 and 3h/4. At
        // refine 1 the loop has nothing to check.
        for (int j = 1; j < refine; ++j) EXPECT_NEAR(s.t[i - refine + j] - s.t[i - refine], j * h / refine, 1e-12);
      }
      for (std::size_t i = 0; i < s.t.size(); ++i) {
        EXPECT_NEAR(s.y[i][0], std::cos(s.t[i]), 1e-4) << s.t[i];
        EXPECT_NEAR(s.y[i][1], -std::sin(s.t[i]), 1e-4) << s.t[i];
      }
    }
  }
}

TEST_P(ExplicitMethod, FailsNamingItselfTheTimeAndTheCause) {
  const std::string prefix = std::string(GetParam().name) + " failed at t = ";
  // y' = y^2, y(0) = 1 has y = 1/(1 - t): it cannot pass t = 1.
  const RateFn blowUp = [](double, const Vector& y, Vector& d) { d[0] = y[0] * y[0]; };
  Solution s = solve(blowUp, {0, 2}, vec({1}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(s.status, Status::Failed);
  // Searching backwards from position 0 can match only there, so a result of 0 means the message
  // starts with the prefix. It is an ASSERT because the next line cuts the prefix off and parses
  // the time behind it, and std::stod throws when it finds no number.
  ASSERT_EQ(s.message.rfind(prefix, 0), 0u) << s.message;
  EXPECT_NEAR(std::stod(s.message.substr(prefix.size())), 1.0, 1e-3) << s.message;
  EXPECT_NE(s.message.find("step size"), std::string::npos) << s.message;

  // Past t = 0.5 the first of two components turns NaN, the second stays finite.
  const RateFn poisoned = [](double t, const Vector&, Vector& d) {
    // NaN compares false with everything, so an error norm built on plain maxima can lose it
    // behind the finite second component.
    d[0] = t > 0.5 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
    d[1] = 1.0;
  };
  Solution p = solve(poisoned, {0, 1}, vec({0, 0}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(p.status, Status::Failed);
  ASSERT_EQ(p.message.rfind(prefix, 0), 0u) << p.message;
  EXPECT_NEAR(std::stod(p.message.substr(prefix.size())), 0.5, 1e-3) << p.message;
  EXPECT_NE(p.message.find("not finite"), std::string::npos) << p.message;
  // No state computed from the NaN rate may be among the points kept before the failure.
  for (const Vector& y : p.y) EXPECT_TRUE(y.allFinite());

  // Here the very first evaluation is already NaN, so the failure has to be reported at the start
  // time itself.
  const RateFn nanAtStart = [](double, const Vector&, Vector& d) { d[0] = std::numeric_limits<double>::quiet_NaN(); };
  Solution q = solve(nanAtStart, {0, 1}, vec({0}), tolerances(1e-6, 1e-9));
  ASSERT_EQ(q.status, Status::Failed);
  EXPECT_EQ(q.message.rfind(std::string(GetParam().name) + " failed at t = 0", 0), 0u) << q.message;
}

TEST_P(ExplicitMethod, TinyRelTolIsRaisedRecordedAndStillMet) {
  // 1e-20 is far below the spacing of doubles near 1, about 2.2e-16, so no step could meet it. The
  // run must still succeed, with the raise recorded in the stats.
  Solution s = solve(harmonic, {0, 1}, vec({1, 0}), tolerances(1e-20, 1e-20));
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_TRUE(s.stats.relTolRaised);
  EXPECT_NEAR(s.y.back()[0], std::cos(1.0), 1e-12);
  EXPECT_NEAR(s.y.back()[1], -std::sin(1.0), 1e-12);
}

// Each test above runs once per method listed here, and the lambda makes the method's name the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Integrators, ExplicitMethod,
                         ::testing::Values(Method{"ode45", &ode45}, Method{"ode23", &ode23}, Method{"ode113", &ode113}),
                         [](const auto& instance) { return std::string(instance.param.name); });
