// The cost of the program's pieces on the shipped example: one evaluation of the rate function
// (schedules and parameter lookup included), a 10-day ode45 integration with its counts, and the
// whole process (read, integrate, record and write the outputs) as the controlling program sees it.
#include "tests/example_case.hpp"
#include "context/context.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "odesuite/odesuite.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using kelvor::testing::exampleState;
using kelvor::testing::loadExampleContext;

namespace fs = std::filesystem;

void RateFunctionOneEvaluation(benchmark::State& state) {
  kelvor::Context ctx;
  loadExampleContext(ctx);
  const Eigen::VectorXd y = exampleState();
  Eigen::VectorXd dydt(83);
  double t = 0;
  for (auto _ : state) {
    kelvor::equations(ctx, t, y, dydt);
    benchmark::DoNotOptimize(dydt.data());
    t += 1e-3;
  }
}
BENCHMARK(RateFunctionOneEvaluation);

void Ode45TenDaysOfTheExample(benchmark::State& state) {
  kelvor::Context ctx;
  loadExampleContext(ctx);
  const Eigen::VectorXd y0 = exampleState();
  odesuite::Options opts = kelvor::testing::exampleOptions();
  odesuite::Solution sol;
  for (auto _ : state) {
    sol = odesuite::ode45(kelvor::equationsOf(ctx), {0, 240}, y0, opts);
    benchmark::DoNotOptimize(sol.y.back().data());
  }
  state.counters["steps"] = static_cast<double>(sol.stats.steps);
  state.counters["failed"] = static_cast<double>(sol.stats.failedSteps);
  state.counters["evals"] = static_cast<double>(sol.stats.rateEvals);
  state.counters["points"] = static_cast<double>(sol.pointCount);
}
BENCHMARK(Ode45TenDaysOfTheExample)->Unit(benchmark::kMillisecond);

// The whole process in a scratch copy of the example: reading, integrating, recording four rows
// a step and writing Time.txt, Data.txt and LD.txt.
void WholeProcessTenDaysOfTheExample(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "kelvor_bench_run";
  const std::string command = "cd '" + dir.string() + "' && '" KELVOR_BINARY "' kelvor_03 240";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::copy(KELVOR_EXAMPLE_DIR, dir);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("the run failed");
  }
  state.counters["Data.txt bytes"] = static_cast<double>(fs::file_size(dir / "Data.txt"));
  fs::remove_all(dir);
}
BENCHMARK(WholeProcessTenDaysOfTheExample)->Unit(benchmark::kMillisecond);

}  // namespace
