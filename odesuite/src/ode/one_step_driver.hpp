// The shared driver of the one-step methods: it chooses the first step, asks the method for a
// candidate and its error ratio, accepts or rejects it, controls the step size and lands exactly
// on the span's end; the accepted steps go to the integration's shared handling (output points,
// events, dense output).
//
// A method M is built from (const Problem&, CountedRate, Stats&) and provides:
//   int errorOrder() const;              order of its local error estimate
//   void start(double t0, const Vector& y0, Vector& f0);   f0 = f(t0, y0), counted
//   double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew);
//                                        the candidate at tnew = t + h and its error ratio
//                                        (<= 1 passes; +inf when it is unusable)
//   void accept();                       the last candidate was accepted
//   void interpolate(double s, Vector& out) const;   the state at t + s*h of the accepted step
//   auto keptStep() const;               the same interpolant as a callable piece(s, out) that
//                                        owns copies of what it reads (for the dense output)
// and, optionally (implicit methods),
//   Rejection rejection() const;         why the last attempt with a ratio above 1 failed
// A method without it has only error-test failures.
#pragma once

#include "ode/integration.hpp"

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

// The loop of a one-step method M.
template <class M>
class OneStepIntegration final : public Integration {
 public:
  OneStepIntegration(const char* name, const RateFn& f, Span span, const Vector& y0, const Options& opts)
      : Integration(name, f, span, y0, opts),
        method_(p_, CountedRate(f, sol_.stats.rateEvals), sol_.stats),
        control_(method_.errorOrder()),
        t_(p_.t0),
        y_(y0),
        ynew_(p_.n),
        f0_(p_.n) {}

 private:
  bool begin() override {
    method_.start(t_, y_, f0_);
    if (!f0_.allFinite()) return fail(t_, "the rate function returned values that are not finite", false);
    if (!startOutput(t_, y_)) return false;
    absh_ = std::min(initialStepSize(p_, y_, f0_, method_.errorOrder()), p_.maxStep);
    return true;
  }

  bool advance() override {
    const double hmin = minimumStep(t_);
    absh_ = std::clamp(absh_, hmin, std::max(hmin, p_.maxStep));
    const StepTowardsEnd towards = stepTowardsEnd(absh_, std::abs(p_.tf - t_), p_.maxStep, lastStepStretch * absh_);
    absh_ = towards.absh;
    bool last = towards.last;

    int failures = 0;  // error-test failures of this step
    bool rejected = false;
    double h, tnew, err;
    for (;;) {
      h = last ? p_.tf - t_ : p_.direction * absh_;
      tnew = last ? p_.tf : t_ + h;
      err = method_.attempt(t_, y_, h, tnew, ynew_);
      if (err <= 1) break;
      ++sol_.stats.failedSteps;
      rejected = true;
      const Rejection why = rejectionOf(method_);
      const bool errorTest = why.kind == Rejection::Kind::ErrorTest;
      if (errorTest) ++failures;
      if (why.kind == Rejection::Kind::Fatal || absh_ <= hmin)
        return fail(t_, why.kind == Rejection::Kind::Fatal ? why.cause
                        : !errorTest ? std::string("the step size fell below the smallest allowed: ") + why.cause
                        : std::isfinite(err)
                            ? "the step size fell below the smallest allowed without meeting the tolerances"
                            : "the rate function returned values that are not finite");
      absh_ = std::max(hmin, absh_ * (errorTest ? control_.afterReject(err, failures) : why.factor));
      last = false;
    }

    method_.accept();
    const double t = t_;
    stepAccepted(
        t, tnew, ynew_, last,
        [&](int j, double& tout, Vector& yout) {
          const double s = static_cast<double>(j) / p_.refine;
          method_.interpolate(s, yout);
          tout = t + s * h;
        },
        [&](double tq, Vector& out) { method_.interpolate((tq - t) / h, out); },
        [&] {
          return keepStep([t, h, piece = method_.keptStep()](double tq, Vector& out) { piece((tq - t) / h, out); });
        });
    t_ = tnew;
    y_.swap(ynew_);
    absh_ *= control_.afterAccept(err, rejected);
    return true;
  }

  double currentT() const override { return t_; }
  const Vector& currentY() const override { return y_; }

  M method_;
  const StepController control_;
  double t_;
  Vector y_, ynew_, f0_;
  double absh_ = 0;
};

template <class M>
std::unique_ptr<Integration> oneStepIntegration(const char* name, const RateFn& f, Span span, const Vector& y0,
                                                const Options& opts) {
  return std::make_unique<OneStepIntegration<M>>(name, f, span, y0, opts);
}

}  // namespace odesuite::detail
