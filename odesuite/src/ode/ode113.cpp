// ode113: variable-step, variable-order Adams-Bashforth-Moulton in PECE form, predictor orders 1
// to 12 with the corrector one order higher (local extrapolation), so orders up to 13, in the
// modified divided differences of Shampine & Gordon's DE/STEP (adams_pece.hpp). It starts at
// order 1 with a small step, follows the published order and step rules, and interpolates the
// Refine points from the Adams polynomial of each step (as their INTRP does).
// Shampine & Gordon, Computer Solution of Ordinary Differential Equations (Freeman, 1975).
//
// The driver bounds every step by MaxStep and lands the last one exactly on the span's end; a
// step shortened for either reason is simply a change of step size to the method.
#include "ode/adams_pece.hpp"

#include <cmath>

namespace odesuite {
namespace {

constexpr const char* name = "ode113";

Solution failed(Solution& sol, double t, const char* cause) {
  sol.status = Status::Failed;
  sol.message = detail::failureMessage(name, t, cause);
  return std::move(sol);
}

}  // namespace

Solution ode113(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  using namespace detail;
  Solution sol;
  const Problem p = checkInputs(name, f, span, y0, opts, sol.stats);
  AdamsPece method(p, CountedRate(f, sol.stats.rateEvals));
  OutputPoints output(f, opts, sol, p.n);
  if (!method.start(p.t0, y0)) return failed(sol, p.t0, "the rate function returned values that are not finite");
  if (!output.start(p.t0, y0)) {
    sol.status = Status::Stopped;
    return sol;
  }

  Vector yout(p.n);
  double proposed = method.firstStep();
  for (;;) {
    const double t = method.t();
    const double hmin = minimumStep(t);
    // land on the end rather than leave a remainder shorter than the smallest step
    const StepTowardsEnd towards =
        stepTowardsEnd(std::clamp(std::abs(proposed), hmin, std::max(hmin, p.maxStep)), std::abs(p.tf - t),
                       p.maxStep, minimumStep(p.tf));
    const bool last = towards.last;
    const double h = last ? p.tf - t : p.direction * towards.absh;
    if (!method.attempt(h, last ? p.tf : t + h)) {
      ++sol.stats.failedSteps;
      if (std::abs(h) <= hmin) {
        output.finish();
        return failed(sol, t,
                      method.rejectedNonFinite()
                          ? "the rate function returned values that are not finite"
                          : "the step size fell below the smallest allowed without meeting the tolerances");
      }
      proposed = method.proposedStep();
      continue;
    }

    ++sol.stats.steps;
    for (int j = 1; j < p.refine; ++j) {
      const double tout = t + (static_cast<double>(j) / p.refine) * h;
      method.interpolate(tout, yout);
      if (!output.point(tout, yout)) {
        sol.status = Status::Stopped;
        return sol;
      }
    }
    if (!output.point(method.t(), method.y())) {
      sol.status = Status::Stopped;
      return sol;
    }
    if (last) break;
    proposed = method.proposedStep();
  }
  output.finish();
  return sol;
}

}  // namespace odesuite
