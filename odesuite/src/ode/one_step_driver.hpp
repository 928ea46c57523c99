// The one-step methods in the integration loop: the first step, the candidate and its error
// ratio from the method, and the step-size controller after each acceptance and rejection.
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

template <class M>
Rejection rejectionOf(const M& method, double err) {
  if constexpr (requires { method.rejection(); }) {
    Rejection why = method.rejection();
    why.err = err;
    return why;
  } else {
    return Rejection{Rejection::Kind::ErrorTest, err};
  }
}

// A one-step method M in the integration loop, with the step-size controller of the one-step
// methods.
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
  friend class Integration;
  bool advance() override { return advanceLoop(*this); }

  bool begin() override {
    method_.start(t_, y_, f0_);
    if (!f0_.allFinite()) return fail(t_, notFiniteCause, false);
    if (!startOutput(t_, y_)) return false;
    absh_ = std::min(initialStepSize(p_, y_, f0_, method_.errorOrder()), p_.maxStep);
    return true;
  }

  double currentT() const override { return t_; }
  const Vector& currentY() const override { return y_; }
  double proposedStep() const override { return absh_; }
  void takeStepSize(double absh) override { absh_ = absh; }

  const Rejection* attempt(double h, double tnew) override {
    h_ = h;
    tnew_ = tnew;
    err_ = method_.attempt(t_, y_, h, tnew, ynew_);
    if (err_ <= 1) return nullptr;
    why_ = rejectionOf(method_, err_);
    return &why_;
  }

  void rejected(const Rejection& why, double hmin) override {
    rejectedThisStep_ = true;
    const bool errorTest = why.kind == Rejection::Kind::ErrorTest;
    if (errorTest) ++errorFailures_;
    absh_ = std::max(hmin, absh_ * (errorTest ? control_.afterReject(why.err, errorFailures_) : why.factor));
  }

  const Vector& accept(double) override {
    method_.accept();
    return ynew_;
  }

  void refinePoint(int j, double& tout, Vector& yout) override {
    const double s = static_cast<double>(j) / p_.refine;
    method_.interpolate(s, yout);
    tout = t_ + s * h_;
  }
  void interpolate(double t, Vector& out) override { method_.interpolate((t - t_) / h_, out); }
  std::shared_ptr<const StepInterpolant> keepStep() const override {
    return detail::keepStep(
        [t = t_, h = h_, piece = method_.keptStep()](double tq, Vector& out) { piece((tq - t) / h, out); });
  }

  void moveOn() override {
    t_ = tnew_;
    y_.swap(ynew_);
    absh_ *= control_.afterAccept(err_, rejectedThisStep_);
    errorFailures_ = 0;
    rejectedThisStep_ = false;
  }

  M method_;
  const StepController control_;
  double t_;
  Vector y_, ynew_, f0_;
  double absh_ = 0, h_ = 0, tnew_ = 0, err_ = 0;
  Rejection why_;
  int errorFailures_ = 0;  // error-test failures of this step
  bool rejectedThisStep_ = false;
};

// The one-call integrator of M: its integration, on the stack, run to the end.
template <class M>
Solution integrateOneStep(const char* name, const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  OneStepIntegration<M> run(name, f, span, y0, opts);
  return runToEnd(run);
}

template <class M>
std::unique_ptr<Integration> oneStepIntegration(const char* name, const RateFn& f, Span span, const Vector& y0,
                                                const Options& opts) {
  return std::make_unique<OneStepIntegration<M>>(name, f, span, y0, opts);
}

}  // namespace odesuite::detail
