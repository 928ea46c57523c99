// ode23t: the trapezoidal rule with variable step, second order, A-stable without damping.
// Each step solves its implicit equation by simplified Newton from a predictor that extrapolates
// the quadratic through the last three states; the difference between the two gives the local
// error estimate (Milne's device), since both are second order with known error constants.
// Output between the step's ends comes from the free interpolant: the quadratic that integrates
// the line through the slopes at the step's ends, which the trapezoidal rule itself is the end
// value of; written as the line through the step's ends plus h/2 s (s - 1) times the change of
// slope, so that it meets the step's ends exactly. Where h times an eigenvalue is large the
// undamped stiff components of the trapezoidal solution show in the slopes, and between the
// step's ends this interpolant is then much less accurate than at them.
// What is left of a stiff component flips its sign every step and never dies out. Where the
// error test holds it only by the absolute tolerance, in a component no larger than that, it
// can be as large as the component itself, and a nonlinear rate rectifies it into a drift of
// the slow solution (Robertson's y2 at RelTol 1e-3: y2^2, and with it the rate of the third
// reaction, a fifth too large, until y1 turns negative and the solution blows up). The run
// fails, saying so, once such an oscillation has lasted for many steps.
// Shampine, Reichelt & Kierzenka, SIAM Review 41 (1999) 538-552.
#include "ode/implicit_one_step.hpp"

#include <string>

namespace odesuite {
namespace detail {
namespace {

class Trapezoidal : public TrapezoidalFamily {
 public:
  Trapezoidal(const Problem& p, CountedRate f, Stats& stats)
      : TrapezoidalFamily(p, f, stats, ErrorFilter::None), predicted_(p.n), slopeChange_(p.n), back1_(p.n),
        back2_(p.n), lastChange_(Vector::Zero(p.n)), flips_(Counts::Zero(p.n)), candidateFlips_(p.n) {}

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    const double predictorError = predict(y, h);
    ynew = predicted_;
    const double alpha = h / 2;
    base_.noalias() = y + alpha * fn_;
    const StageOutcome outcome = solver_.solveStage(tnew, base_, alpha, t, y, &fn_, Slope::Evaluated, ynew, fnew_);
    if (outcome != StageOutcome::Converged) return verdict_.stageFailed(outcome);
    // Local errors, as multiples of the third derivative: trapezoidal -h^3/12, the predictor's
    // predictorError; the first is the share -h^3/12 / (-h^3/12 - predictorError) of the
    // difference of the two solutions.
    const double trapezoidal = -h * h * h / 12;
    base_.noalias() = (trapezoidal / (trapezoidal - predictorError)) * (ynew - predicted_);
    const double err = judge(y, ynew, h);
    if (err <= 1 && oscillationPersists(y, ynew)) return verdict_.cannotGoOn(oscillationCause_.c_str());
    return err;
  }

  void accept() {
    if (p_.interpolates) slopeChange_.noalias() = fnew_ - fn_;
    back2_.swap(back1_);
    back1_ = yold_;
    h2_ = hprev_;
    lastChange_ = ynew_ - yold_;
    flips_.swap(candidateFlips_);
    ++steps_;
    moveOn();
  }

  // The state at t + s*h from the step's ends.
  void interpolate(double s, Vector& out) const { interpolate(s, h_, yold_, ynew_, slopeChange_, out); }

  auto keptStep() const {
    return [h = h_, y = yold_, ynew = ynew_, change = slopeChange_](double s, Vector& out) {
      interpolate(s, h, y, ynew, change, out);
    };
  }

 private:
  static void interpolate(double s, double h, const Vector& y, const Vector& ynew, const Vector& slopeChange,
                          Vector& out) {
    out.noalias() = (1 - s) * y + s * ynew + (h * s * (s - 1) / 2) * slopeChange;
  }

  using Counts = Eigen::VectorXi;

  // An oscillation counts in a component while its change flips sign from step to step with a
  // swing of at least this share of the component, above this share of the absolute tolerance
  // (below it, round-off); the run fails once one has counted for this many steps in a row. A
  // solution the steps resolve changes sign far less often.
  static constexpr double swingShare = 0.1;
  static constexpr double roundOffShare = 0.01;
  static constexpr int persistentFlips = 30;

  // Counts the candidate's flips into candidateFlips_; true when one has lasted too long.
  bool oscillationPersists(const Vector& y, const Vector& ynew) {
    for (Eigen::Index i = 0; i < y.size(); ++i) {
      const double change = ynew[i] - y[i], swing = std::abs(change) / 2;
      const bool flip = change * lastChange_[i] < 0 && swing > roundOffShare * p_.absTol &&
                        swing > swingShare * std::max(std::abs(y[i]), std::abs(ynew[i]));
      candidateFlips_[i] = flip ? flips_[i] + 1 : 0;
      if (candidateFlips_[i] >= persistentFlips) {
        oscillationCause_ = "the trapezoidal rule's undamped stiff oscillation in component " + std::to_string(i + 1) +
                            " has swung by more than a tenth of the component for " + std::to_string(persistentFlips) +
                            " steps in a row, held only by AbsTol: the result would not be reliable; a smaller "
                            "AbsTol or an L-stable method (ode23tb, ode15s) suits this problem";
        return true;
      }
    }
    return false;
  }

  // Fills predicted_ with a guess at t + h and returns its local error as a multiple of the
  // third derivative (for the first step, of the second). From the third step on it extrapolates
  // the quadratic through the last three states, never the slopes: the trapezoidal rule does not
  // damp stiff components, and the slopes carry what is left of them multiplied by the large
  // eigenvalues, so a guess along them lands far from the solution, the iteration fails and the
  // error estimate is swamped. The first step takes Euler's formula, whose larger error makes
  // the estimate overstate, to the safe side; the second the Adams-Bashforth one.
  double predict(const Vector& y, double h) {
    if (steps_ < 2) {
      extrapolate(y, h, predicted_);
      return steps_ == 0 ? -h * h * h : h * h * (2 * h + 3 * hprev_) / 12;
    }
    const double h1 = hprev_, h2 = h2_;
    // Lagrange weights on the nodes 0, -h1 and -(h1 + h2), at h.
    const double w0 = (h + h1) * (h + h1 + h2) / (h1 * (h1 + h2)), w1 = -h * (h + h1 + h2) / (h1 * h2),
                 w2 = h * (h + h1) / ((h1 + h2) * h2);
    predicted_.noalias() = w0 * y + w1 * back1_ + w2 * back2_;
    return h * (h + h1) * (h + h1 + h2) / 6;
  }

  Vector predicted_, slopeChange_;
  Vector back1_, back2_;  // the states one and two steps back
  Vector lastChange_;     // the change the last step made
  Counts flips_, candidateFlips_;  // steps in a row each component's oscillation has counted
  std::string oscillationCause_;
  double h2_ = 0;         // the step before the last
  long steps_ = 0;
};

}  // namespace

std::unique_ptr<Integration> ode23tIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<Trapezoidal>("ode23t", f, span, y0, opts);
}

}  // namespace detail

Solution ode23t(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Trapezoidal>("ode23t", f, span, y0, opts);
}

}  // namespace odesuite
