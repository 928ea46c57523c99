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
  TrBdf2(const Problem& p, CountedRate f, Stats& stats)
      : TrapezoidalFamily(p, f, stats, ErrorFilter::IterationMatrix), fstage_(p.n), stage_(p.n), lastStart_(p.n), lastStage_(p.n) {}

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    const double alpha = gamma * h / 2;

    // Trapezoidal stage to t + gamma*h, from a guess on the last step's quadratic.
    predictStage(y, h);
    base_.noalias() = y + alpha * fn_;
    StageOutcome outcome = solver_.solveStage(t + gamma * h, base_, alpha, t, y, &fn_, Slope::Implied, stage_, fstage_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // Backward-difference stage to t + h, from a guess on the quadratic through the last step's
    // stage, the step's start and this stage.
    base_.noalias() = (stage_ - ((1 - gamma) * (1 - gamma)) * y) / (gamma * (2 - gamma));
    predictEnd(y, h, ynew);
    outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);

    // h^3 y''' from the second divided difference of the slopes at 0, gamma and 1.
    base_.noalias() = (2 * C * h) * (fn_ / gamma - fstage_ / (gamma * (1 - gamma)) + fnew_ / (1 - gamma));
    return judge(y, ynew, h);
  }

  void accept() {
    lastStart_ = yold_;
    lastStage_ = stage_;
    moveOn();
  }

  void interpolate(double s, Vector& out) const { quadratic(yold_, stage_, ynew_, s, out); }

  auto keptStep() const {
    return [start = yold_, stage = stage_, end = ynew_](double s, Vector& out) { quadratic(start, stage, end, s, out); };
  }

 private:
  // The quadratic through a step's start, stage and end, at t + s*h of that step.
  static void quadratic(const Vector& start, const Vector& stage, const Vector& end, double s, Vector& out) {
    const double atStart = (s - gamma) * (s - 1) / gamma, atStage = s * (s - 1) / (gamma * (gamma - 1)),
                 atEnd = s * (s - gamma) / (1 - gamma);
    out.noalias() = atStart * start + atStage * stage + atEnd * end;
  }

  // The guesses for the two stages come from values, never from slopes: on a stiff problem the
  // slope at a step's end carries the iteration's small error there multiplied by the large
  // eigenvalues, and a guess built on it lands far from the stage's solution, where the Newton
  // iteration with a Jacobian from some steps back cannot converge in its few iterations.
  void predictStage(const Vector& y, double h) {
    if (havePrevious_)
      quadratic(lastStart_, lastStage_, y, 1 + gamma * h / hprev_, stage_);
    else
      stage_.noalias() = y + (gamma * h) * fn_;
  }

  void predictEnd(const Vector& y, double h, Vector& ynew) const {
    if (!havePrevious_) {
      ynew.noalias() = y + (stage_ - y) / gamma;
      return;
    }
    // Lagrange weights on the nodes -(1 - gamma)*hprev, 0 and gamma*h, at h.
    const double a = -(1 - gamma) * hprev_, c = gamma * h;
    const double wLast = h * (h - c) / (a * (a - c)), wStart = (h - a) * (h - c) / (a * c),
                 wStage = (h - a) * h / ((c - a) * c);
    ynew.noalias() = wLast * lastStage_ + wStart * y + wStage * stage_;
  }

  Vector fstage_, stage_, lastStart_, lastStage_;
};

}  // namespace

std::unique_ptr<Integration> ode23tbIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<TrBdf2>("ode23tb", f, span, y0, opts);
}

}  // namespace detail

Solution ode23tb(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::TrBdf2>("ode23tb", f, span, y0, opts);
}

}  // namespace odesuite
