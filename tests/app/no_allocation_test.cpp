// The hot path of a run allocates nothing: the rate function over the process context after its
// first call, and ode45's steps with the program's output function recording into the tables
// (whose growth is the only allocation that may scale with the run).
#include "alloc_counter.hpp"
#include "context/context.hpp"
#include "context/readers.hpp"
#include "model/equations.hpp"
#include "solve/ode/odesuite.hpp"

#include <gtest/gtest.h>

namespace {

const std::string example = KELVOR_EXAMPLE_DIR;

void loadExampleContext() {
  kelvor::Context& ctx = kelvor::context();
  const std::vector<double> p = kelvor::readNumberStream(example + "/Params.txt");
  ctx.PARAM_VALS = Eigen::Map<const Eigen::VectorXd>(p.data(), static_cast<Eigen::Index>(p.size()));
  ctx.LD_DEF = kelvor::readLightSchedule(example + "/LD.txt");
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  ctx.OPREQUIRED = kelvor::readOutputCodes(example + "/kelvor_03.ops");
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
}

Eigen::VectorXd exampleState() {
  const std::vector<double> v = kelvor::readNumberStream(example + "/States.txt");
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

long allocationsOf(const std::function<void()>& work) {
  const long before = alloc_counter::allocations;
  work();
  return alloc_counter::allocations - before;
}

}  // namespace

TEST(NoAllocation, RateFunctionAllocatesNothingAfterItsFirstCall) {
  loadExampleContext();
  const Eigen::VectorXd y = exampleState();
  Eigen::VectorXd dydt(83);
  kelvor::equations(0, y, dydt);
  const long n = allocationsOf([&] {
    for (int i = 0; i < 1000; ++i) kelvor::equations(i * 0.7, y, dydt);  // across light switches
  });
  EXPECT_EQ(n, 0);
}

TEST(NoAllocation, Ode45StepsAllocateTheSameForOneDayAsForTen) {
  loadExampleContext();
  const Eigen::VectorXd y0 = exampleState();
  odesuite::Options opts;
  opts.relTol = 1e-6;
  opts.absTol = 1e-9;
  opts.maxStep = 1;
  opts.refine = 4;
  opts.keep = odesuite::Keep::LastPoint;
  long points = 0;
  opts.output = [&](double, const odesuite::Vector&, odesuite::OutputFlag) {
    ++points;
    return 0;
  };
  odesuite::Solution shortRun, longRun;
  odesuite::ode45(kelvor::equations, {0, 1}, y0, opts);  // the rate function's first call sizes its fields
  const long shortCount = allocationsOf([&] { shortRun = odesuite::ode45(kelvor::equations, {0, 24}, y0, opts); });
  const long longCount = allocationsOf([&] { longRun = odesuite::ode45(kelvor::equations, {0, 240}, y0, opts); });
  ASSERT_GT(longRun.stats.steps, 5 * shortRun.stats.steps);
  EXPECT_EQ(longCount, shortCount);
}
