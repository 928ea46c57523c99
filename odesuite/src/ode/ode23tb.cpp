// ode23tb: TR-BDF2, an implicit Runge-Kutta formula of order 2, L-stable. A trapezoidal stage
// carries the solution from t to t + gamma*h, then the second-order backward difference formula
// through t, t + gamma*h and t + h finishes the step. With gamma = 2 - sqrt(2) both stages have
// the iteration matrix I - (gamma/2)*h*J, so one factorization serves the step. The local error
// is estimated from the three slopes of the step (an embedded third-order comparison, as Hosea
// and Shampine analyse it); output between the step's ends comes from the quadratic through
// the step's start, the stage and the step's end. It uses values only: slopes of a stiff
// problem carry its components' small errors multiplied by their large eigenvalues.
// Bank et al., IEEE Trans. CAD 4 (1985) 436-451; Hosea & Shampine, Appl. Numer. Math. 20 (1996) 21-37.
#include "ode/implicit_one_step.hpp"

#include <numbers>

namespace odesuite {
namespace detail {
namespace {

const double gamma = 2 - std::numbers::sqrt2;
// The local error of a step is C h^3 y'''.
const double C = std::numbers::sqrt2 / 2 - 2.0 / 3;

class TrBdf2 : public TrapezoidalFamily {
 public:
  TrBdf2(const Problem& p, CountedRate f, Stats& stats) : TrapezoidalFamily(p, f, stats), fstage_(p.n), stage_(p.n) {}

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    const double alpha = gamma * h / 2;

    // Trapezoidal stage to t + gamma*h, from a guess along the slopes of the last step.
    extrapolate(y, gamma * h, stage_);
    base_.noalias() = y + alpha * fn_;
    StageOutcome outcome = solver_.solveStage(t + gamma * h, base_, alpha, t, y, &fn_, Slope::Implied, stage_, fstage_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // Backward-difference stage to t + h, from a guess along the line through the two slopes.
    base_.noalias() = (stage_ - ((1 - gamma) * (1 - gamma)) * y) / (gamma * (2 - gamma));
    ynew.noalias() = y + h * fn_ + (h / (2 * gamma)) * (fstage_ - fn_);
    outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // h^3 y''' from the second divided difference of the slopes at 0, gamma and 1.
    base_.noalias() = (2 * C * h) * (fn_ / gamma - fstage_ / (gamma * (1 - gamma)) + fnew_ / (1 - gamma));
    return judge(y, ynew, h);
  }

  void accept() { moveOn(); }

  void interpolate(double s, Vector& out) const {
    const double atStart = (s - gamma) * (s - 1) / gamma, atStage = s * (s - 1) / (gamma * (gamma - 1)),
                 atEnd = s * (s - gamma) / (1 - gamma);
    out.noalias() = atStart * yold_ + atStage * stage_ + atEnd * ynew_;
  }

 private:
  Vector fstage_, stage_;
};

}  // namespace
}  // namespace detail

Solution ode23tb(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::TrBdf2>("ode23tb", f, span, y0, opts);
}

}  // namespace odesuite
