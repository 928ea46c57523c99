// ode23tb: TR-BDF2, an implicit Runge-Kutta formula of order 2, L-stable. A trapezoidal stage
// carries the solution from t to t + gamma*h, then the second-order backward difference formula
// through t, t + gamma*h and t + h finishes the step. With gamma = 2 - sqrt(2) both stages have
// the iteration matrix I - (gamma/2)*h*J, so one factorization serves the step. The local error
// is estimated from the three slopes of the step (an embedded third-order comparison, as Hosea
// and Shampine analyse it); output between the step's ends comes from the quadratic through
// the step's start, the stage and the step's end. It uses values only: slopes of a stiff
// problem carry its components' small errors multiplied by their large eigenvalues.
// Bank et al., IEEE Trans. CAD 4 (1985) 436-451; Hosea & Shampine, Appl. Numer. Math. 20 (1996) 21-37.
#include "solve/ode/implicit_one_step.hpp"

#include <numbers>

namespace odesuite {
namespace detail {
namespace {

const double gamma = 2 - std::numbers::sqrt2;
// The local error of a step is C h^3 y'''.
const double C = std::numbers::sqrt2 / 2 - 2.0 / 3;

class TrBdf2 {
 public:
  TrBdf2(const Problem& p, CountedRate f, Stats& stats)
      : p_(p), f_(f), solver_(p, f, stats, newtonTolerance), fn_(p.n), fprev_(p.n), fstage_(p.n), fnew_(p.n),
        stage_(p.n), base_(p.n), err_(p.n), yold_(p.n), ynew_(p.n) {
    solver_.reuseFactorizationWithin(factorizationShare);
  }

  int errorOrder() const { return 2; }

  void start(double t0, const Vector& y0, Vector& f0) {
    f_(t0, y0, fn_);
    f0 = fn_;
    solver_.formJacobian(t0, y0, fn_);
  }

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    const double alpha = gamma * h / 2;

    // Trapezoidal stage to t + gamma*h, from a guess along the slopes of the last step.
    stage_.noalias() = y + (gamma * h) * fn_;
    if (havePrevious_) stage_ += ((gamma * h) * (gamma * h) / (2 * hprev_)) * (fn_ - fprev_);
    base_.noalias() = y + alpha * fn_;
    StageOutcome outcome = solver_.solveStage(t + gamma * h, base_, alpha, t, y, &fn_, Slope::Implied, stage_, fstage_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // Backward-difference stage to t + h, from a guess along the line through the two slopes.
    base_.noalias() = (stage_ - ((1 - gamma) * (1 - gamma)) * y) / (gamma * (2 - gamma));
    ynew.noalias() = y + h * fn_ + (h / (2 * gamma)) * (fstage_ - fn_);
    outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // h^3 y''' from the second divided difference of the slopes at 0, gamma and 1, filtered
    // through the iteration matrix: that leaves the smooth components as they are and damps the
    // stiff ones, whose slopes mostly carry the iteration's error multiplied by J.
    base_.noalias() = (2 * C * h) * (fn_ / gamma - fstage_ / (gamma * (1 - gamma)) + fnew_ / (1 - gamma));
    solver_.solveLinear(base_, err_);
    yold_ = y;
    ynew_ = ynew;
    h_ = h;
    return verdict_.stagesSolved(errorRatio(err_, y, ynew, p_.relTol, p_.absTol));
  }

  void accept() {
    fprev_.swap(fn_);
    fn_ = fnew_;
    hprev_ = h_;
    havePrevious_ = true;
    solver_.stepTaken();
  }

  void interpolate(double s, Vector& out) const {
    const double atStart = (s - gamma) * (s - 1) / gamma, atStage = s * (s - 1) / (gamma * (gamma - 1)),
                 atEnd = s * (s - gamma) / (1 - gamma);
    out.noalias() = atStart * yold_ + atStage * stage_ + atEnd * ynew_;
  }

  Rejection rejection() const { return verdict_.rejection(); }

 private:
  static constexpr double newtonTolerance = 0.2;
  // A factorization is kept while its alpha is within this share of the step's.
  static constexpr double factorizationShare = 0.3;

  const Problem& p_;
  CountedRate f_;
  ImplicitSolver solver_;
  AttemptVerdict verdict_;
  Vector fn_, fprev_, fstage_, fnew_, stage_, base_, err_, yold_, ynew_;
  double h_ = 0, hprev_ = 0;
  bool havePrevious_ = false;
};

}  // namespace
}  // namespace detail

Solution ode23tb(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::TrBdf2>("ode23tb", f, span, y0, opts);
}

}  // namespace odesuite
