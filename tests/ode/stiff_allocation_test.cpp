// The stiff integrators allocate nothing per step: their work vectors and matrices, the
// Jacobian, the factorization and the backward differences are sized once. Counted by wrapping
// malloc, which Eigen and the standard library both end up in.
#include "alloc_counter.hpp"
#include "explicit_problems.hpp"

#include <gtest/gtest.h>

using namespace odesuite;
using namespace odesuite::testing;

TEST(StiffAllocations, DoNotGrowWithTheNumberOfSteps) {
  if (!alloc_counter::available) GTEST_SKIP() << "the address sanitizer owns malloc";
  // A stiff linear pair with a nonlinear coupling, so that Newton iterates; MaxStep forces
  // many steps, Refine interpolated points, and an output function sees every point.
  const RateFn f = [](double t, const Vector& y, Vector& d) {
    d[0] = -1e4 * (y[0] - std::cos(t)) + y[1] * y[1];
    d[1] = -y[1] + 0.1 * y[0];
  };
  const std::pair<const char*, IntegratorFn> methods[] = {
      {"ode23s", &ode23s}, {"ode23t", &ode23t}, {"ode23tb", &ode23tb}, {"ode15s", &ode15s}};
  for (const auto& [name, method] : methods) {
    auto allocationsOver = [&, method = method](double tf, long& steps) {
      Options o = tolerances(1e-6, 1e-9);
      o.maxStep = 0.01;
      o.refine = 3;
      o.keep = Keep::LastPoint;
      double sink = 0;
      o.output = [&sink](double t, const Vector& y, OutputFlag) {
        sink += t + y[0];
        return 0;
      };
      Solution s;
      const long n = alloc_counter::during([&] { s = method(f, {0, tf}, vec({1, 0}), o); });
      EXPECT_EQ(s.status, Status::Success) << s.message;
      steps = s.stats.steps;
      return n;
    };
    long shortSteps = 0, longSteps = 0;
    const long shortRun = allocationsOver(1, shortSteps), longRun = allocationsOver(10, longSteps);
    ASSERT_GT(longSteps, 5 * shortSteps) << name;
    EXPECT_EQ(longRun, shortRun) << name << ": " << longRun - shortRun << " more allocations over "
                                 << longSteps - shortSteps << " more steps";
  }
}
