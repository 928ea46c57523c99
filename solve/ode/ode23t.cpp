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
#include "solve/ode/implicit_one_step.hpp"

namespace odesuite {
namespace detail {
namespace {

class Trapezoidal {
 public:
  Trapezoidal(const Problem& p, CountedRate f, Stats& stats)
      : p_(p), f_(f), solver_(p, f, stats, newtonTolerance), fn_(p.n), fprev_(p.n), fnew_(p.n), base_(p.n),
        predicted_(p.n), err_(p.n), yold_(p.n), ynew_(p.n), slopeChange_(p.n) {
    solver_.reuseFactorizationWithin(factorizationShare);
  }

  int errorOrder() const { return 2; }

  void start(double t0, const Vector& y0, Vector& f0) {
    f_(t0, y0, fn_);
    f0 = fn_;
    solver_.formJacobian(t0, y0, fn_);
  }

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    predict(y, h);
    ynew = predicted_;
    const double alpha = h / 2;
    base_.noalias() = y + alpha * fn_;
    const StageOutcome outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);
    // Local errors: trapezoidal h^3 y'''/12, the predictor -h^2 (2h + 3 hprev) y'''/12, so the
    // first is h / (3 (h + hprev)) times their difference. The first step, predicted by Euler's formula,
    // overestimates and so stays on the safe side.
    // The estimate is filtered through the iteration matrix, which leaves the smooth components
    // as they are and damps the stiff ones, where the raw difference is mostly the iteration's
    // error magnified by the predictor's slopes.
    const double hprev = havePrevious_ ? hprev_ : h;
    base_.noalias() = (h / (3 * (h + hprev))) * (ynew - predicted_);
    solver_.solveLinear(base_, err_);
    yold_ = y;
    ynew_ = ynew;
    h_ = h;
    return verdict_.stagesSolved(errorRatio(err_, y, ynew, p_.relTol, p_.absTol));
  }

  void accept() {
    if (p_.refine > 1) slopeChange_.noalias() = fnew_ - fn_;
    fprev_.swap(fn_);
    fn_.swap(fnew_);
    hprev_ = h_;
    havePrevious_ = true;
    solver_.stepTaken();
  }

  // The state at t + s*h from the step's ends (ynew still holds the end while the driver asks).
  void interpolate(double s, Vector& out) const {
    out.noalias() = (1 - s) * yold_ + s * ynew_ + (h_ * s * (s - 1) / 2) * slopeChange_;
  }

  Rejection rejection() const { return verdict_.rejection(); }

 private:
  static constexpr double newtonTolerance = 0.2;
  // A factorization is kept while its alpha is within this share of the step's.
  static constexpr double factorizationShare = 0.3;

  // The state at t + h from the slope at t and the line through the last two slopes.
  void predict(const Vector& y, double h) {
    predicted_.noalias() = y + h * fn_;
    if (havePrevious_) predicted_ += (h * h / (2 * hprev_)) * (fn_ - fprev_);
  }

  const Problem& p_;
  CountedRate f_;
  ImplicitSolver solver_;
  AttemptVerdict verdict_;
  Vector fn_, fprev_, fnew_, base_, predicted_, err_, yold_, ynew_, slopeChange_;
  double h_ = 0, hprev_ = 0;
  bool havePrevious_ = false;
};

}  // namespace
}  // namespace detail

Solution ode23t(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Trapezoidal>("ode23t", f, span, y0, opts);
}

}  // namespace odesuite
