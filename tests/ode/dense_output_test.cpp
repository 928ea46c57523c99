// Dense output: the solution kept step by step with each method's own interpolant, evaluated
// afterwards at any time of the span, against the exact solution; at the steps' ends it is the
// solution itself.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using DenseOutputOfEveryIntegrator = OverIntegrators<>;

// The largest error over the span, relative to the solution's size there, at many times that
// fall between the steps' ends.
using Exact = std::function<Vector(double)>;

// The largest error of the dense output over the span, at many times that fall between the
// steps' ends.
double worstBetweenSteps(const Solution& s, const Exact& exact, Span span) {
  double worst = 0;
  const int samples = 997;
  for (int i = 0; i <= samples; ++i) {
    const double t = span.t0 + (span.tf - span.t0) * i / samples;
    worst = std::max(worst, maxAbsDifference(s.dense(t), exact(t)));
  }
  return worst;
}

}  // namespace

TEST_P(DenseOutputOfEveryIntegrator, MatchesTheExactSolutionBetweenTheStepsToTheTolerance) {
  const LinearSystem linear;
  struct Row {
    const char* problem;
    RateFn f;
    Exact exact;
    Span span;
  };
  const Row rows[] = {
      {"three decays", linear.rate(), [&linear](double t) { return linear.exact(t); }, {0, 6}},
      {"a rotation that speeds up, backwards", chirp, chirpExact, {4, 0}},
  };
  for (const Row& row : rows)
    for (const double relTol : {1e-4, 1e-7}) {
      Options o = tolerances(relTol, relTol * 1e-3);
      o.dense = true;
      const Solution s = solve(row.f, row.span, row.exact(row.span.t0), o);
      ASSERT_EQ(s.status, Status::Success) << s.message;
      EXPECT_EQ(s.dense.tBegin(), row.span.t0);
      EXPECT_EQ(s.dense.tEnd(), row.span.tf);
      // Between the steps' ends the interpolant is as close to the exact solution as the ends
      // are, give or take its own error at the tolerance; the ends meet the tolerance as the
      // method's global error does, within 500 RelTol here (the second-order methods at 1e-7;
      // the solutions are of size 1).
      const double atEnds = worstError(s, row.exact);
      EXPECT_LT(atEnds, 500 * relTol) << row.problem << " at RelTol " << relTol;
      EXPECT_LT(worstBetweenSteps(s, row.exact, row.span), 3 * atEnds + relTol)
          << row.problem << " at RelTol " << relTol;
    }
}

TEST_P(DenseOutputOfEveryIntegrator, IsTheSolutionAtEveryStepsEnd) {
  Options o = tolerances(1e-6, 1e-9);
  o.dense = true;
  const Solution s = solve(chirp, {0, 4}, chirpExact(0), o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  ASSERT_GT(s.t.size(), 10u);
  for (std::size_t i = 0; i < s.t.size(); ++i)
    EXPECT_LT(maxAbsDifference(s.dense(s.t[i]), s.y[i]), 1e-12) << "at the end of step " << i;
}

TEST_P(DenseOutputOfEveryIntegrator, RefusesTimesOutsideTheSpanAndIsEmptyUnlessAskedFor) {
  Options o = tolerances(1e-5, 1e-8);
  const Solution plain = solve(chirp, {0, 1}, chirpExact(0), o);
  EXPECT_TRUE(plain.dense.empty());
  EXPECT_THROW(plain.dense(0.5), std::out_of_range);
  o.dense = true;
  const Solution s = solve(chirp, {0, 1}, chirpExact(0), o);
  EXPECT_THROW(s.dense(-0.01), std::out_of_range);
  EXPECT_THROW(s.dense(1.01), std::out_of_range);
  EXPECT_NO_THROW(s.dense(1.0));
}

INSTANTIATE_TEST_SUITE_P(Integrators, DenseOutputOfEveryIntegrator, everyIntegrator(), methodName);
