// The stepping interface: an integration taken a step at a time reaches the same final state,
// with the same work, as the one call; its end can be moved and it goes on to the new one.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <string>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using StepperOfEveryIntegrator = OverIntegrators<>;

}  // namespace

// The one-call solve runs first as the reference. The stepper then gets the same problem and
// options, so time, state and work counts can be compared with exact equality instead of a
// tolerance.
TEST_P(StepperOfEveryIntegrator, SteppingToTheEndGivesTheStateAndWorkOfOneCall) {
  const LinearSystem problem;
  const Options o = tolerances(1e-6, 1e-9);
  const Solution once = solve(problem.rate(), {0, 5}, problem.y0, o);
  ASSERT_EQ(once.status, Status::Success) << once.message;

  Stepper stepper(GetParam().name, problem.rate(), {0, 5}, problem.y0, o);
  EXPECT_EQ(stepper.t(), 0.0);
  EXPECT_EQ(stepper.y(), problem.y0);
  long steps = 0;
  double previous = 0;
  // The loop body runs after each step that was taken, including the one that lands on the end, so
  // the local count must match the stepper's own.
  while (stepper.step()) {
    ++steps;
    EXPECT_GT(stepper.t(), previous);
    EXPECT_EQ(stepper.stats().steps, steps);
    previous = stepper.t();
  }
  EXPECT_TRUE(stepper.finished());
  // A further call at the end returns false and must leave the status, time and state as they
  // were, which the next checks read.
  EXPECT_FALSE(stepper.step());
  EXPECT_EQ(stepper.status(), Status::Success);
  EXPECT_EQ(stepper.t(), 5.0);
  EXPECT_EQ(stepper.y(), once.y.back());
  EXPECT_EQ(stepper.stats().steps, once.stats.steps);
  EXPECT_EQ(stepper.stats().rateEvals, once.stats.rateEvals);
  EXPECT_EQ(stepper.solution().t, once.t);
  // Looser than the 1e-6 relative tolerance, because that bounds the error of one step and errors
  // build up over the interval.
  EXPECT_LT(maxAbsDifference(stepper.y(), problem.exact(5)), 1e-4);
}

TEST_P(StepperOfEveryIntegrator, GoesOnToAMovedEndAndMeetsTheExactSolutionThere) {
  const LinearSystem problem;
  Stepper stepper(GetParam().name, problem.rate(), {0, 1}, problem.y0, tolerances(1e-7, 1e-10));
  while (stepper.step()) {
  }
  EXPECT_EQ(stepper.t(), 1.0);
  // Moving the end reopens a finished integration: it continues from t = 1 and does not restart at
  // 0.
  stepper.setEnd(4);
  EXPECT_FALSE(stepper.finished());
  while (stepper.step()) {
  }
  ASSERT_EQ(stepper.status(), Status::Success) << stepper.message();
  EXPECT_EQ(stepper.t(), 4.0);
  EXPECT_LT(maxAbsDifference(stepper.y(), problem.exact(4)), 1e-5);
  // An end behind the present time is refused; one nearer than the old end is taken.
  EXPECT_THROW(stepper.setEnd(3), InvalidOptions);
  stepper.setEnd(6);
  ASSERT_TRUE(stepper.step());
  // The new end depends on the step just taken, so it is read back from the stepper and must be
  // hit exactly.
  stepper.setEnd(stepper.t() + 0.5);
  const double end = stepper.end();
  while (stepper.step()) {
  }
  EXPECT_EQ(stepper.t(), end);
  EXPECT_LT(maxAbsDifference(stepper.y(), problem.exact(end)), 1e-5);
}

TEST_P(StepperOfEveryIntegrator, StopsAtATerminalEventWithTheEventsState) {
  const RateFn decay = [](double, const Vector& y, Vector& d) { d[0] = -y[0]; };
  Options o = tolerances(1e-10, 1e-13);
  // With y = exp(-t) the event function falls from 0.75 through zero at t = ln 4, about 1.386,
  // well before the end at 5.
  o.events = {{[](double, const Vector& y) { return y[0] - 0.25; }, Direction::Falling, true}};
  Stepper stepper(GetParam().name, decay, {0, 5}, vec({1}), o);
  while (stepper.step()) {
  }
  ASSERT_EQ(stepper.status(), Status::Terminal) << stepper.message();
  EXPECT_NEAR(stepper.t(), 2 * std::numbers::ln2, 1e-6);
  EXPECT_NEAR(stepper.y()[0], 0.25, 1e-7);
  // Time 6 lies ahead, yet a run stopped by a terminal event cannot be extended, unlike one that
  // reached its end.
  EXPECT_THROW(stepper.setEnd(6), InvalidOptions);
}

TEST(Stepper, RefusesAnUnknownMethodAndUnusableOptions) {
  const LinearSystem problem;
  EXPECT_THROW(Stepper("ode99", problem.rate(), {0, 1}, problem.y0, Options{}), InvalidOptions);
  // A valid method name leaves the negative relative tolerance, and below the empty interval, as
  // the cause of the throw.
  EXPECT_THROW(Stepper("ode45", problem.rate(), {0, 1}, problem.y0, tolerances(-1, 1e-6)), InvalidOptions);
  EXPECT_THROW(Stepper("ode45", problem.rate(), {1, 1}, problem.y0, Options{}), InvalidOptions);
}

INSTANTIATE_TEST_SUITE_P(Integrators, StepperOfEveryIntegrator, everyIntegrator(), methodName);
