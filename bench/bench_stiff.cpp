// Work against precision of the stiff integrators ode23s, ode23t, ode23tb and ode15s, with
// ode45 for comparison, at RelTol 1e-3 to 1e-8:
//  (a) the model over the shipped example's 240 h, light 0.05 for t mod 24 < 12 h and 0 else,
//      switching unannounced, MaxStep 1, AbsTol = RelTol * 1e-3 (the example's ratio). Error =
//      the largest relative error over the 83 final states (and the relative error of the whole
//      state in the 2-norm). Reference: classical RK4 with steps that land on every light switch,
//      checked by halving its step and against ode15s at RelTol 1e-12;
//  (b) Robertson's chemical kinetics over [0, 40], AbsTol = RelTol * 1e-6 (the middle component
//      stays near 1e-5). Reference: the published state at t = 40, checked against ode15s and
//      ode45 at RelTol 1e-12.
// Work: the method's own rate evaluations (Jacobian columns included), steps, Jacobians, LU
// factorizations and the time per run. Each configuration is one benchmark with counters;
// "WorkPrecisionTable" prints the whole table once; "Ode15sExample" times the example's own
// settings (RelTol 1e-6, AbsTol 1e-9, MaxStep 1, Refine 4) with an output function.
#include "bench/model_problem.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace odesuite;

constexpr double tolerances[] = {1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
struct Method {
  const char* name;
  IntegratorFn solve;
};
constexpr Method methods[] = {
    {"ode15s", &ode15s}, {"ode23s", &ode23s}, {"ode23t", &ode23t}, {"ode23tb", &ode23tb}, {"ode45", &ode45}};

struct StiffProblem {
  const char* name;
  RateFn f;
  Span span;
  Vector y0;
  double maxStep;
  double absPerRel;
  Vector reference;
  std::string referenceNote;
};

Solution run(const StiffProblem& p, IntegratorFn method, double tol) {
  Options o;
  o.relTol = tol;
  o.absTol = tol * p.absPerRel;
  o.maxStep = p.maxStep;
  o.keep = Keep::LastPoint;
  return method(p.f, p.span, p.y0, o);
}

const kelvor::bench::ExampleModel& exampleModel() {
  static const kelvor::bench::ExampleModel m;
  return m;
}

const StiffProblem& modelProblem() {
  static const StiffProblem p = [] {
    const auto& m = exampleModel();
    const Vector coarse = m.rk4(240, 12 * 256), fine = m.rk4(240, 12 * 512);
    StiffProblem prob{"model, 240 h light-dark, MaxStep 1", m.rateFunction(), {0, 240}, m.y0, 1.0, 1e-3, fine, ""};
    const Solution tight = run(prob, &ode15s, 1e-12);
    char note[300];
    std::snprintf(note, sizeof note, "RK4 h = 1/512 h; against h = 1/256 h: %.1e; ode15s @1e-12 differs by %.1e",
                  kelvor::bench::maxRelativeDifference(coarse, fine),
                  kelvor::bench::maxRelativeDifference(tight.y.back(), fine));
    prob.referenceNote = note;
    return prob;
  }();
  return p;
}

const StiffProblem& robertsonProblem() {
  static const StiffProblem p = [] {
    const RateFn f = [](double, const Vector& y, Vector& d) {
      d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
      d[2] = 3e7 * y[1] * y[1];
      d[1] = -d[0] - d[2];
    };
    Vector y0(3), published(3);
    y0 << 1, 0, 0;
    published << 0.7158270687193941, 9.185534764557338e-06, 0.2841637457458413;
    StiffProblem prob{"Robertson, [0, 40]", f, {0, 40}, y0, std::numeric_limits<double>::infinity(), 1e-6,
                      published, ""};
    char note[300];
    std::snprintf(note, sizeof note, "published state at t = 40; ode15s @1e-12 differs by %.1e, ode45 @1e-12 by %.1e",
                  kelvor::bench::maxRelativeDifference(run(prob, &ode15s, 1e-12).y.back(), published),
                  kelvor::bench::maxRelativeDifference(run(prob, &ode45, 1e-12).y.back(), published));
    prob.referenceNote = note;
    return prob;
  }();
  return p;
}

struct Outcome {
  Stats stats;
  double maxRelError = 0, normRelError = 0, ms = 0;
  bool ok = true;
};

Outcome measure(const StiffProblem& p, const Method& m, double tol) {
  const auto begin = std::chrono::steady_clock::now();
  const Solution s = run(p, m.solve, tol);
  Outcome r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  r.stats = s.stats;
  r.ok = s.status == Status::Success;
  r.maxRelError = r.ok ? kelvor::bench::maxRelativeDifference(s.y.back(), p.reference) : std::nan("");
  r.normRelError = r.ok ? (s.y.back() - p.reference).norm() / p.reference.norm() : std::nan("");
  return r;
}

void workPrecision(benchmark::State& state, const StiffProblem& (*problem)(), Method m, double tol) {
  const StiffProblem& p = problem();
  Outcome r;
  for (auto _ : state) {
    r = measure(p, m, tol);
    benchmark::DoNotOptimize(r.stats.rateEvals);
  }
  state.counters["evals"] = static_cast<double>(r.stats.rateEvals);
  state.counters["steps"] = static_cast<double>(r.stats.steps);
  state.counters["jacobians"] = static_cast<double>(r.stats.jacobians);
  state.counters["LUs"] = static_cast<double>(r.stats.factorizations);
  state.counters["newton"] = static_cast<double>(r.stats.newtonIters);
  state.counters["newtonFails"] = static_cast<double>(r.stats.newtonFailures);
  // the console shows small counters poorly: the error goes out as its base-10 logarithm
  state.counters["log10err"] = std::log10(r.maxRelError);
}

void printTable(const StiffProblem& p) {
  std::printf("\n%s (reference: %s)\n", p.name, p.referenceNote.c_str());
  std::printf("  %-7s %-6s %10s %8s %6s %5s %6s %12s %12s %9s\n", "method", "RelTol", "rateEvals", "steps", "failed",
              "jacs", "LUs", "max rel err", "norm rel err", "time ms");
  for (const Method& m : methods)
    for (double tol : tolerances) {
      const Outcome r = measure(p, m, tol);
      std::printf("  %-7s %-6.0e %10ld %8ld %6ld %5ld %6ld %12.2e %12.2e %9.1f%s\n", m.name, tol, r.stats.rateEvals,
                  r.stats.steps, r.stats.failedSteps, r.stats.jacobians, r.stats.factorizations, r.maxRelError,
                  r.normRelError, r.ms, r.ok ? "" : "  FAILED");
    }
  std::fflush(stdout);
}

void workPrecisionTable(benchmark::State& state) {
  for (auto _ : state) {
    printTable(modelProblem());
    printTable(robertsonProblem());
  }
}

// ode15s with the example's own settings, its points handed to an output function as a run does.
void ode15sExample(benchmark::State& state) {
  const StiffProblem& p = modelProblem();
  Options o;
  o.relTol = 1e-6;
  o.absTol = 1e-9;
  o.maxStep = 1;
  o.refine = 4;
  o.keep = Keep::LastPoint;
  double sink = 0;
  o.output = [&](double t, const Vector& y, OutputFlag) {
    sink += t + y[0];
    return 0;
  };
  Solution s;
  for (auto _ : state) {
    s = ode15s(p.f, p.span, p.y0, o);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["evals"] = static_cast<double>(s.stats.rateEvals);
  state.counters["steps"] = static_cast<double>(s.stats.steps);
  state.counters["jacobians"] = static_cast<double>(s.stats.jacobians);
  state.counters["LUs"] = static_cast<double>(s.stats.factorizations);
  state.counters["log10err"] = std::log10(kelvor::bench::maxRelativeDifference(s.y.back(), p.reference));
}

const bool registered = [] {
  const std::pair<const char*, const StiffProblem& (*)()> problems[] = {{"model", &modelProblem},
                                                                       {"robertson", &robertsonProblem}};
  for (const auto& [label, problem] : problems)
    for (const Method& m : methods)
      for (double tol : tolerances) {
        char name[80];
        std::snprintf(name, sizeof name, "WorkPrecision/%s/%s/%.0e", label, m.name, tol);
        benchmark::RegisterBenchmark(name, workPrecision, problem, m, tol)->Unit(benchmark::kMillisecond);
      }
  benchmark::RegisterBenchmark("Ode15sExample", ode15sExample)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WorkPrecisionTable", workPrecisionTable)->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
