// A Jacobian given by the caller: the stiff methods use it in place of the one by differences,
// reach the same answer within the tolerance, and spend fewer evaluations of f for it.
#include "examples/stiff_test_set.hpp"
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using StiffMethodWithJacobian = OverIntegrators<>;

// Robertson's reaction, its Jacobian by hand and its state at t = 40 as the stiff test sets give it.
const RateFn robertson = testset::robertson().f;
const JacobianFn robertsonJacobian = [](double, const Vector& y, Matrix& J) {
  J << -0.04, 1e4 * y[2], 1e4 * y[1],  //
      0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1],  //
      0, 6e7 * y[1], 0;
};
const Vector robertsonAt40 = vec({0.7158270687193941, 9.185534764557e-6, 0.2841637457458413});

}  // namespace

TEST_P(StiffMethodWithJacobian, GivesTheDifferenceAnswerWithinTheToleranceForFewerEvaluations) {
  Options o = tolerances(1e-6, 1e-10);
  const Solution byDifferences = solve(robertson, {0, 40}, vec({1, 0, 0}), o);
  long calls = 0;
  o.jacobian = [&calls](double t, const Vector& y, Matrix& J) {
    ++calls;
    robertsonJacobian(t, y, J);
  };
  const Solution given = solve(robertson, {0, 40}, vec({1, 0, 0}), o);
  ASSERT_EQ(byDifferences.status, Status::Success) << byDifferences.message;
  ASSERT_EQ(given.status, Status::Success) << given.message;
  EXPECT_EQ(calls, given.stats.jacobians);
  EXPECT_GT(calls, 0);
  // Each component within 100 times its tolerance of the published state, and of each other.
  for (Eigen::Index i = 0; i < 3; ++i) {
    const double allowed = 100 * (o.relTol * robertsonAt40[i] + o.absTol);
    EXPECT_NEAR(given.y.back()[i], robertsonAt40[i], allowed) << "component " << i;
    EXPECT_NEAR(given.y.back()[i], byDifferences.y.back()[i], allowed) << "component " << i;
  }
  // A Jacobian by differences costs 3 evaluations or more, which the given one saves.
  EXPECT_LT(given.stats.rateEvals, byDifferences.stats.rateEvals);
}

TEST_P(StiffMethodWithJacobian, RefusesAJacobianOfTheWrongSize) {
  Options o = tolerances(1e-6, 1e-10);
  o.jacobian = [](double, const Vector&, Matrix& J) { J = Matrix::Zero(2, 3); };
  EXPECT_THROW(solve(robertson, {0, 40}, vec({1, 0, 0}), o), InvalidOptions);
}

INSTANTIATE_TEST_SUITE_P(Integrators, StiffMethodWithJacobian,
                         ::testing::Values(Method{"ode23s", &ode23s}, Method{"ode23t", &ode23t},
                                           Method{"ode23tb", &ode23tb}, Method{"ode15s", &ode15s}),
                         methodName);
