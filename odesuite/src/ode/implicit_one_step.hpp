// What the implicit one-step methods (ode23s, ode23t, ode23tb) share on top of the Newton
// machinery: the state of the trapezoidal family.
#pragma once

#include "ode/attempt_verdict.hpp"
#include "ode/one_step_driver.hpp"

namespace odesuite::detail {

// What the trapezoidal rule and TR-BDF2 share: both carry f at the step's start into the step,
// keep the Jacobian and factorizations from step to step, predict from the slopes of the last
// step, and remember the accepted step for their interpolants.
class TrapezoidalFamily {
 public:
  int errorOrder() const { return 2; }

  void start(double t0, const Vector& y0, Vector& f0) {
    f_(t0, y0, fn_);
    f0 = fn_;
    solver_.formJacobian(t0, y0, fn_);
  }

  Rejection rejection() const { return verdict_.rejection(); }

 protected:
  static constexpr double newtonTolerance = 0.2;

  // How the raw error estimate is judged. Filtering it through the iteration matrix leaves the
  // smooth components as they are and damps the stiff ones, whose slopes mostly carry the
  // iteration's error multiplied by J: right for a formula that damps stiff components itself
  // (TR-BDF2). The trapezoidal rule does not: what is left of a stiff component stays in its
  // solution, step after step, and its estimate must see it.
  enum class ErrorFilter { IterationMatrix, None };

  TrapezoidalFamily(const Problem& p, CountedRate f, Stats& stats, ErrorFilter filter)
      : p_(p), f_(f), solver_(p, f, stats, newtonTolerance), fn_(p.n), fprev_(p.n), fnew_(p.n), base_(p.n),
        err_(p.n), yold_(p.n), ynew_(p.n), filter_(filter) {
    solver_.reuseFactorizationWithin(factorizationShare);
    solver_.judgeComponents(ComponentTest::EveryComponent);
  }

  // y + H fn + H^2/(2 hprev) (fn - fprev): the state a length H past the step's start along the
  // line through the last two slopes (Euler's formula on the first step).
  void extrapolate(const Vector& y, double H, Vector& out) const {
    out.noalias() = y + H * fn_;
    if (havePrevious_) out += (H * H / (2 * hprev_)) * (fn_ - fprev_);
  }

  // Judges the attempt by the raw error estimate left in base_, filtered as the formula asks.
  // Keeps the step for the interpolant.
  double judge(const Vector& y, const Vector& ynew, double h) {
    if (filter_ == ErrorFilter::IterationMatrix)
      solver_.solveLinear(base_, err_);
    else
      err_ = base_;
    yold_ = y;
    ynew_ = ynew;
    h_ = h;
    return verdict_.stagesSolved(errorRatio(err_, y, ynew, p_.relTol, p_.absTol));
  }

  // The step was accepted: the slope at its end starts the next one.
  void moveOn() {
    fprev_.swap(fn_);
    fn_.swap(fnew_);
    hprev_ = h_;
    havePrevious_ = true;
    solver_.stepTaken();
  }

  const Problem& p_;
  CountedRate f_;
  ImplicitSolver solver_;
  AttemptVerdict verdict_;
  Vector fn_, fprev_, fnew_;  // slopes at the step's start, the previous start and the end
  Vector base_;               // a stage's known part, then the raw error estimate
  Vector err_, yold_, ynew_;
  double h_ = 0, hprev_ = 0;
  bool havePrevious_ = false;
  ErrorFilter filter_;
};

}  // namespace odesuite::detail
