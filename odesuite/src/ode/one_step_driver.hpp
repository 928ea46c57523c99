// The shared driver of the one-step methods: it chooses the first step, asks the method for a
// candidate and its error ratio, accepts or rejects it, controls the step size, lands exactly on
// the span's end and hands the output points (interpolated ones for Refine, then the step's end)
// to the output function.
//
// A method M is built from (const Problem&, CountedRate, Stats&) and provides:
//   int errorOrder() const;              order of its local error estimate
//   void start(double t0, const Vector& y0, Vector& f0);   f0 = f(t0, y0), counted
//   double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew);
//                                        the candidate at tnew = t + h and its error ratio
//                                        (<= 1 passes; +inf when it is unusable)
//   void accept();                       the last candidate was accepted
//   void interpolate(double s, Vector& out) const;   the state at t + s*h of the accepted step
// and, optionally (implicit methods),
//   Rejection rejection() const;         why the last attempt with a ratio above 1 failed
// A method without it has only error-test failures.
#pragma once

#include "ode/integrator_core.hpp"

#include <algorithm>
#include <cmath>

namespace odesuite::detail {

// Why an attempt failed. A convergence failure (the Newton iteration, a singular iteration
// matrix) shrinks the step by the method's factor without counting as an error-test failure,
// though it too is a rejected step and holds the step from growing; a fatal one ends the run.
struct Rejection {
  enum class Kind { ErrorTest, Convergence, Fatal };
  Kind kind = Kind::ErrorTest;
  double factor = 0.5;          // Convergence: the retry's step is this fraction of the last
  const char* cause = nullptr;  // Convergence, Fatal: what went wrong
};

template <class M>
Rejection rejectionOf(const M& method) {
  if constexpr (requires { method.rejection(); })
    return method.rejection();
  else
    return Rejection{};
}

template <class M>
Solution integrateOneStep(const char* name, const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  Solution sol;
  const Problem p = checkInputs(name, f, span, y0, opts, sol.stats);
  M method(p, CountedRate(f, sol.stats.rateEvals), sol.stats);
  OutputPoints output(f, opts, sol, p.n);
  const StepController control(method.errorOrder());

  double t = p.t0;
  Vector y = y0, ynew(p.n), f0(p.n), yout(p.n);
  method.start(t, y, f0);
  if (!f0.allFinite()) {
    sol.status = Status::Failed;
    sol.message = failureMessage(name, t, "the rate function returned values that are not finite");
    return sol;
  }
  if (!output.start(t, y)) {
    sol.status = Status::Stopped;
    return sol;
  }
  double absh = std::min(initialStepSize(p, y, f0, method.errorOrder()), p.maxStep);

  bool done = false;
  while (!done) {
    const double hmin = minimumStep(t);
    absh = std::clamp(absh, hmin, std::max(hmin, p.maxStep));
    const StepTowardsEnd towards = stepTowardsEnd(absh, std::abs(p.tf - t), p.maxStep, lastStepStretch * absh);
    absh = towards.absh;
    bool last = towards.last;

    int failures = 0;  // error-test failures of this step
    bool rejected = false;
    double h, tnew, err;
    for (;;) {
      h = last ? p.tf - t : p.direction * absh;
      tnew = last ? p.tf : t + h;
      err = method.attempt(t, y, h, tnew, ynew);
      if (err <= 1) break;
      ++sol.stats.failedSteps;
      rejected = true;
      const Rejection why = rejectionOf(method);
      const bool errorTest = why.kind == Rejection::Kind::ErrorTest;
      if (errorTest) ++failures;
      if (why.kind == Rejection::Kind::Fatal || absh <= hmin) {
        sol.status = Status::Failed;
        sol.message = failureMessage(
            name, t,
            why.kind == Rejection::Kind::Fatal ? why.cause
            : !errorTest ? std::string("the step size fell below the smallest allowed: ") + why.cause
            : std::isfinite(err) ? "the step size fell below the smallest allowed without meeting the tolerances"
                                 : "the rate function returned values that are not finite");
        output.finish();
        return sol;
      }
      absh = std::max(hmin, absh * (errorTest ? control.afterReject(err, failures) : why.factor));
      last = false;
    }

    ++sol.stats.steps;
    method.accept();
    for (int j = 1; j < p.refine; ++j) {
      const double s = static_cast<double>(j) / p.refine;
      method.interpolate(s, yout);
      if (!output.point(t + s * h, yout)) {
        sol.status = Status::Stopped;
        return sol;
      }
    }
    t = tnew;
    y.swap(ynew);
    if (!output.point(t, y)) {
      sol.status = Status::Stopped;
      return sol;
    }
    done = last;
    absh *= control.afterAccept(err, rejected);
  }
  output.finish();
  return sol;
}

}  // namespace odesuite::detail
