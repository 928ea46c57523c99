// The limit-cycle search of the shipped example, in process: the collocation solver on the
// model's 83 states from a one-day seed of an entrained ode45 run under the example's 12:12
// light-dark schedule, for seeds of different numbers of points. Counters report the Newton
// iterations, Jacobians, mesh changes, final mesh size and rate evaluations of one search.
// A second benchmark times the block elimination alone for n = 83.
#include "context/context.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "bvp/block_solver.hpp"
#include "odesuite/bvp4c.hpp"
#include "solve/limit_cycle.hpp"
#include "odesuite/odesuite.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using odesuite::Matrix;
using odesuite::Vector;

Eigen::VectorXd toVector(const std::vector<double>& v) { return Eigen::Map<const Eigen::VectorXd>(v.data(), v.size()); }

// The context of the benchmarks' runs, filled once as a run of the shipped example fills it.
kelvor::Context& benchContext() {
  static kelvor::Context ctx;
  return ctx;
}

void loadExample() {
  static bool loaded = false;
  if (loaded) return;
  const std::string dir = KELVOR_EXAMPLE_DIR;
  kelvor::Context& ctx = benchContext();
  ctx.OPREQUIRED = kelvor::readOutputCodes(dir + "/kelvor_03.ops");
  ctx.PARAM_VALS = toVector(kelvor::readNumberStream(dir + "/Params.txt"));
  ctx.LD_DEF = kelvor::readLightSchedule(dir + "/LD.txt");
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  ctx.HAS_TEMP = 0;
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(static_cast<Eigen::Index>(ctx.OPREQUIRED.size()));
  loaded = true;
}

odesuite::Options tight() {
  odesuite::Options o;
  o.relTol = 1e-8;
  o.absTol = 1e-10;
  o.keep = odesuite::Keep::LastPoint;
  return o;
}

// One day of the entrained orbit sampled at `points` equally spaced times: ten days from the
// example's initial state, then the day piece by piece.
struct Seed {
  std::vector<double> x;
  Matrix y;
};

Seed daySeed(int points) {
  loadExample();
  Vector state = toVector(kelvor::readNumberStream(std::string(KELVOR_EXAMPLE_DIR) + "/States.txt"));
  state = odesuite::ode45(kelvor::equationsOf(benchContext()), {0, 240}, state, tight()).y.back();
  Seed seed;
  seed.y.resize(state.size(), points);
  for (int k = 0; k < points; ++k) {
    const double t = 24.0 * k / (points - 1);
    if (k > 0) state = odesuite::ode45(kelvor::equationsOf(benchContext()), {seed.x.back(), t}, state, tight()).y.back();
    seed.x.push_back(t);
    seed.y.col(k) = state;
  }
  return seed;
}

// The seed as the program reads it back from Time.txt and Data.txt: printed with "%f".
void printed(Seed& seed) {
  auto round6 = [](double v) { return std::round(v * 1e6) / 1e6; };
  for (double& t : seed.x) t = round6(t);
  seed.y = seed.y.unaryExpr(round6);
}

// Arguments: the number of seed points, and 1 for a seed printed with six decimals.
void BM_LimitCycleSearch(benchmark::State& state) {
  Seed seed = daySeed(static_cast<int>(state.range(0)));
  if (state.range(1) != 0) printed(seed);
  odesuite::BvpOptions o;
  o.nMax = 5000;
  o.bcJacobian = kelvor::bcjac;
  odesuite::BvpSolution sol;
  for (auto _ : state) {
    sol = odesuite::bvp4c(kelvor::equationsOf(benchContext()), kelvor::bc, seed.x, seed.y, o);
    benchmark::DoNotOptimize(sol.y.data());
  }
  if (sol.status != odesuite::BvpStatus::Converged) state.SkipWithError(sol.message.c_str());
  state.counters["newton"] = sol.stats.newtonIterations;
  state.counters["jacobians"] = sol.stats.jacobians;
  state.counters["meshChanges"] = sol.stats.meshRefinements;
  state.counters["meshPoints"] = static_cast<double>(sol.stats.meshPoints);
  state.counters["rateEvals"] = static_cast<double>(sol.stats.rateEvals);
  state.counters["maxResidual"] = sol.stats.maxResidual;
}
BENCHMARK(BM_LimitCycleSearch)
    ->ArgsProduct({{100, 200, 400, 800, 1500}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_BlockElimination(benchmark::State& state) {
  const Eigen::Index n = 83;
  const auto intervals = static_cast<std::size_t>(state.range(0));
  const Matrix S = -Matrix::Identity(n, n) + 0.01 * Matrix::Random(n, n);
  const Matrix R = Matrix::Identity(n, n) + 0.01 * Matrix::Random(n, n);
  const Matrix I = Matrix::Identity(n, n);
  odesuite::bvp::BlockSolver solver;
  Vector rhs = Vector::Ones(n * static_cast<Eigen::Index>(intervals + 1));
  for (auto _ : state) {
    solver.begin(I, -I, intervals);
    for (std::size_t i = 0; i < intervals; ++i) solver.addInterval(S, R);
    benchmark::DoNotOptimize(solver.finish());
    solver.solve(rhs);
  }
}
BENCHMARK(BM_BlockElimination)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
