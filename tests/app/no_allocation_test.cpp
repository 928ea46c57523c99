// The hot path of a run allocates nothing: the rate function over a run's context after its
// first call, and ode45's steps with the program's output function recording into the tables
// (whose growth is the only allocation that may scale with the run).
#include "alloc_counter.hpp"
#include "example_case.hpp"
#include "context/context.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "odesuite/odesuite.hpp"

#include <gtest/gtest.h>

namespace {

using kelvor::testing::exampleState;
using kelvor::testing::loadExampleContext;

template <class Work>
long allocationsOf(Work&& work) {
  return alloc_counter::during(work);
}

}  // namespace

TEST(NoAllocation, RateFunctionAndOutputsAllocateNothingAfterTheirFirstCall) {
  if (!alloc_counter::available) GTEST_SKIP() << "the address sanitizer owns malloc";
  kelvor::Context ctx;
  loadExampleContext(ctx);
  const Eigen::VectorXd y = exampleState();
  Eigen::VectorXd dydt(83);
  kelvor::equations(ctx, 0, y, dydt);
  kelvor::outputsAt(ctx, 0, y);
  const long n = allocationsOf([&] {
    for (int i = 0; i < 1000; ++i) {  // across light switches
      kelvor::equations(ctx, i * 0.7, y, dydt);
      kelvor::outputsAt(ctx, i * 0.7, y);
    }
  });
  EXPECT_EQ(n, 0);
}

TEST(NoAllocation, Ode45StepsAllocateTheSameForOneDayAsForTen) {
  if (!alloc_counter::available) GTEST_SKIP() << "the address sanitizer owns malloc";
  kelvor::Context ctx;
  loadExampleContext(ctx);
  const odesuite::RateFn rates = kelvor::equationsOf(ctx);
  const Eigen::VectorXd y0 = exampleState();
  odesuite::Options opts = kelvor::testing::exampleOptions();
  long points = 0;
  opts.output = [&](double, const odesuite::Vector&, odesuite::OutputFlag) {
    ++points;
    return 0;
  };
  odesuite::Solution shortRun, longRun;
  odesuite::ode45(rates, {0, 1}, y0, opts);  // the rate function's first call sizes its fields
  const long shortCount = allocationsOf([&] { shortRun = odesuite::ode45(rates, {0, 24}, y0, opts); });
  const long longCount = allocationsOf([&] { longRun = odesuite::ode45(rates, {0, 240}, y0, opts); });
  ASSERT_GT(longRun.stats.steps, 5 * shortRun.stats.steps);
  EXPECT_EQ(longCount, shortCount);
}
