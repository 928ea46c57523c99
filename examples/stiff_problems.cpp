// Runs the stiff integrators on four classic stiff problems with published reference end
// states: Robertson's kinetics to t = 1e11, Van der Pol's oscillator with eps = 1e-6, the
// Oregonator and HIRES. Prints per run the outcome, the correct digits of the end state in the
// test sets' mixed measure, and the work.
//
//   build/examples/stiff_problems [RelTol]
#include "stiff_test_set.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace odesuite;
  const double relTol = argc > 1 ? std::atof(argv[1]) : 1e-6;
  if (!(relTol > 0)) {
    std::fprintf(stderr, "usage: %s [RelTol > 0]\n", argv[0]);
    return 2;
  }
  const char* methods[] = {"ode15s", "ode23s", "ode23tb", "ode23t"};
  for (const testset::StiffProblem& p : testset::allProblems()) {
    std::printf("%s over [%g, %g], RelTol %g, AbsTol %g\n", p.name, p.span.t0, p.span.tf, relTol,
                relTol * p.absPerRel);
    for (const char* name : methods) {
      const Solution s = findIntegrator(name)(p.f, p.span, p.y0, testset::testSetOptions(p, relTol));
      if (s.status != Status::Success) {
        std::printf("  %-8s %s\n", name, s.message.c_str());
        continue;
      }
      std::printf("  %-8s %5.2f digits  %7ld steps %6ld failed %8ld evaluations %5ld Jacobians\n", name,
                  testset::mixedDigits(s.y.back(), p.reference, p.absPerRel), s.stats.steps, s.stats.failedSteps,
                  s.stats.rateEvals, s.stats.jacobians);
    }
  }
  return 0;
}
