// ode23t: the trapezoidal rule with variable step, second order, A-stable without damping.
// Each step solves its implicit equation by simplified Newton from a predictor that integrates
// the slopes extrapolated from the step before (the variable-step second-order Adams-Bashforth
// formula); the difference between the two gives the local error estimate (Milne's device),
// since both are second order with known error constants. Output between the step's ends comes
// from the free interpolant: the quadratic that integrates the line through the slopes at the
// step's ends, which the trapezoidal rule itself is the end value of; written as the line
// through the step's ends plus h/2 s (s - 1) times the change of slope, so that it meets the
// step's ends exactly. Where h times an eigenvalue is large the undamped stiff components of
// the trapezoidal solution show in the slopes, and between the step's ends this interpolant is
// then much less accurate than at them.
// Shampine, Reichelt & Kierzenka, SIAM Review 41 (1999) 538-552.
#include "ode/implicit_one_step.hpp"

namespace odesuite {
namespace detail {
namespace {

class Trapezoidal : public TrapezoidalFamily {
 public:
  Trapezoidal(const Problem& p, CountedRate f, Stats& stats)
      : TrapezoidalFamily(p, f, stats), predicted_(p.n), slopeChange_(p.n) {}

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    extrapolate(y, h, predicted_);
    ynew = predicted_;
    const double alpha = h / 2;
    base_.noalias() = y + alpha * fn_;
    const StageOutcome outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);
    // Local errors: trapezoidal h^3 y'''/12, the predictor -h^2 (2h + 3 hprev) y'''/12, so the
    // first is h / (3 (h + hprev)) times their difference. The first step, predicted by Euler's
    // formula, overestimates and so stays on the safe side.
    const double hprev = havePrevious_ ? hprev_ : h;
    base_.noalias() = (h / (3 * (h + hprev))) * (ynew - predicted_);
    return judge(y, ynew, h);
  }

  void accept() {
    if (p_.refine > 1) slopeChange_.noalias() = fnew_ - fn_;
    moveOn();
  }

  // The state at t + s*h from the step's ends.
  void interpolate(double s, Vector& out) const {
    out.noalias() = (1 - s) * yold_ + s * ynew_ + (h_ * s * (s - 1) / 2) * slopeChange_;
  }

 private:
  Vector predicted_, slopeChange_;
};

}  // namespace
}  // namespace detail

Solution ode23t(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Trapezoidal>("ode23t", f, span, y0, opts);
}

}  // namespace odesuite
