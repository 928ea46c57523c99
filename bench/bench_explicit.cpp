// Work against precision of the explicit integrators ode45, ode23 and ode113 at RelTol 1e-3 to
// 1e-10, AbsTol = RelTol * 1e-3 (the ratio of the shipped example's settings), on
//  (a) the Kepler orbit, eccentricity 0.5, over 10 periods: the exact solution is the start;
//      error = the largest absolute error of the final state (the orbit's scale is 1);
//  (b) the model over the shipped example's 240 h, light 0.05 for t mod 24 < 12 h and 0 else,
//      MaxStep 1: error = the largest relative error over the 83 final states. Its reference is
//      classical RK4 at a fixed step that lands on every light switch (each half day solved with
//      its own light value), checked by halving that step, and cross-checked by ode45 at RelTol
//      1e-13 and ode113 at 1e-12.
// Work is the method's own rate evaluations (Stats::rateEvals) and the time per run.
//
// Each configuration is one benchmark with counters; "WorkPrecisionTable" prints the whole
// table once.
#include "model/rates.hpp"
#include "odesuite/odesuite.hpp"
#include "tests/ode/explicit_problems.hpp"

#include "model_problem.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace odesuite;

constexpr double tolerances[] = {1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10};
struct Method {
  const char* name;
  IntegratorFn solve;
};
constexpr Method methods[] = {{"ode45", &ode45}, {"ode23", &ode23}, {"ode113", &ode113}};

struct TestProblem {
  const char* name;
  RateFn f;
  Span span;
  Vector y0;
  double maxStep;
  Vector reference;   // the final state
  bool relativeError;  // relative per component, else absolute
  std::string referenceNote;
};

double finalError(const TestProblem& p, const Vector& y) {
  const Vector diff = (y - p.reference).cwiseAbs();
  return p.relativeError ? diff.cwiseQuotient(p.reference.cwiseAbs()).maxCoeff() : diff.maxCoeff();
}

// ---- (a) the Kepler orbit

const TestProblem& kepler() {
  static const TestProblem p = [] {
    const testing::Kepler orbit{0.5};
    const Vector start = orbit.start();
    return TestProblem{"Kepler e=0.5, 10 periods", testing::Kepler::rates, {0, 10 * testing::Kepler::period},
                       start, std::numeric_limits<double>::infinity(), start, false, "exact: the start"};
  }();
  return p;
}

// ---- (b) the model over the example's 240 h

const kelvor::bench::ExampleModel& model() {
  static const kelvor::bench::ExampleModel m;
  return m;
}

const TestProblem& modelProblem() {
  static const TestProblem p = [] {
    const kelvor::bench::ExampleModel& m = model();
    const double tf = 240;
    const Vector coarse = m.rk4(tf, 12 * 256), fine = m.rk4(tf, 12 * 512);
    TestProblem prob{"model, 240 h light-dark, MaxStep 1",
                     m.rateFunction(),
                     {0, tf},
                     m.y0,
                     1.0,
                     fine,
                     true,
                     ""};
    // Richardson: the finer RK4 is off by about |fine - coarse| / 15.
    char note[400];
    auto tight = [&](IntegratorFn method, double tol) {
      Options o;
      o.relTol = tol;
      o.absTol = tol * 1e-3;
      o.maxStep = 1;
      o.keep = Keep::LastPoint;
      return method(prob.f, prob.span, prob.y0, o);
    };
    // ode113 cannot meet 1e-13 across the light switches: the step would have to be shorter
    // than the smallest one allowed at t = 48.
    const Solution s113 = tight(&ode113, 1e-12), s45 = tight(&ode45, 1e-13);
    std::snprintf(note, sizeof note,
                  "RK4 h = 1/512 h, est. error %.1e (h vs h/2: %.1e); ode113 @1e-12 differs by %.1e, ode45 @1e-13 by %.1e",
                  kelvor::bench::maxRelativeDifference(coarse, fine) / 15, kelvor::bench::maxRelativeDifference(coarse, fine), kelvor::bench::maxRelativeDifference(s113.y.back(), fine),
                  kelvor::bench::maxRelativeDifference(s45.y.back(), fine));
    prob.referenceNote = note;
    return prob;
  }();
  return p;
}

// ---- the runs

struct Outcome {
  long evals = 0, steps = 0, failed = 0;
  double error = 0;
  bool ok = true;
};

Outcome runOnce(const TestProblem& p, const Method& m, double tol) {
  Options o;
  o.relTol = tol;
  o.absTol = tol * 1e-3;
  o.maxStep = p.maxStep;
  o.keep = Keep::LastPoint;
  const Solution s = m.solve(p.f, p.span, p.y0, o);
  Outcome r;
  r.evals = s.stats.rateEvals;
  r.steps = s.stats.steps;
  r.failed = s.stats.failedSteps;
  r.ok = s.status == Status::Success;
  r.error = r.ok ? finalError(p, s.y.back()) : std::nan("");
  return r;
}

void workPrecision(benchmark::State& state, const TestProblem& (*problem)(), Method m, double tol) {
  const TestProblem& p = problem();
  Outcome r;
  for (auto _ : state) {
    r = runOnce(p, m, tol);
    benchmark::DoNotOptimize(r.evals);
  }
  state.counters["evals"] = static_cast<double>(r.evals);
  state.counters["steps"] = static_cast<double>(r.steps);
  // the console shows small counters poorly: the error goes out as its base-10 logarithm
  state.counters["log10err"] = std::log10(r.error);
}

void printTable(const TestProblem& p) {
  std::printf("\n%s (reference: %s)\n", p.name, p.referenceNote.c_str());
  std::printf("  %-7s %-7s %10s %9s %7s %11s %10s\n", "method", "RelTol", "rateEvals", "steps", "failed",
              p.relativeError ? "max rel err" : "max abs err", "time ms");
  for (const Method& m : methods)
    for (double tol : tolerances) {
      const auto begin = std::chrono::steady_clock::now();
      const Outcome r = runOnce(p, m, tol);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      std::printf("  %-7s %-7.0e %10ld %9ld %7ld %11.2e %10.2f%s\n", m.name, tol, r.evals, r.steps, r.failed, r.error,
                  ms, r.ok ? "" : "  FAILED");
    }
  std::fflush(stdout);
}

void workPrecisionTable(benchmark::State& state) {
  for (auto _ : state) {
    printTable(kepler());
    printTable(modelProblem());
  }
}

const bool registered = [] {
  const std::pair<const char*, const TestProblem& (*)()> problems[] = {{"kepler", &kepler}, {"model", &modelProblem}};
  for (const auto& [label, problem] : problems)
    for (const Method& m : methods)
      for (double tol : tolerances) {
        char name[80];
        std::snprintf(name, sizeof name, "WorkPrecision/%s/%s/%.0e", label, m.name, tol);
        benchmark::RegisterBenchmark(name, workPrecision, problem, m, tol)->Unit(benchmark::kMillisecond);
      }
  benchmark::RegisterBenchmark("WorkPrecisionTable", workPrecisionTable)->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
