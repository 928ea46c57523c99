// ode23s: the modified Rosenbrock (2,3) W-method of Shampine and Reichelt, a second-order
// solution with a third-order companion for the error estimate, L-stable. One factorization of
// W = I - h*d*J serves the three stages, with T = df/dt by a difference. The second-order
// formula is a W-method: it keeps its order with any matrix in place of J, so J and T are kept
// from step to step while they still describe how f changes, and formed anew at the step's
// start when a step is rejected (the error test or a singular W) or when an accepted step shows
// them out of date: the change of f over the step, f(tnew, ynew) - f(t, y), departs from its
// linear prediction J (ynew - y) + h T by more than a share of itself. Output between the step's
// ends comes from the method's own second-order interpolant.
// Shampine & Reichelt, SIAM J. Sci. Comput. 18 (1997) 1-22.
#include "ode/implicit_one_step.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace odesuite {
namespace detail {
namespace {

const double d = 1 / (2 + std::numbers::sqrt2);
const double e32 = 6 + std::numbers::sqrt2;

class ModifiedRosenbrock {
 public:
  ModifiedRosenbrock(const Problem& p, CountedRate f, Stats& stats)
      : p_(p),
        f_(f),
        solver_(p, f, stats, 1.0),
        F0_(p.n), F1_(p.n), F2_(p.n), T_(p.n), k1_(p.n), k2_(p.n), k3_(p.n), rhs_(p.n), work_(p.n), yold_(p.n) {
    solver_.reuseFactorizationWithin(wShare);
  }

  int errorOrder() const { return 2; }

  void start(double t0, const Vector& y0, Vector& f0) {
    f_(t0, y0, F0_);
    f0 = F0_;
  }

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    if (!haveJacobian_ || ((rejectedSinceAccept_ || outOfDate_) && !solver_.jacobianCurrent())) {
      solver_.formJacobian(t, y, F0_);
      timeDerivative(t, y, h);
      haveJacobian_ = true;
      outOfDate_ = false;
    }
    rejectedSinceAccept_ = true;  // until accept() says otherwise
    if (!solver_.prepare(h * d)) return verdict_.stageFailed(StageOutcome::Singular);

    rhs_.noalias() = F0_ + (h * d) * T_;
    solver_.solveLinear(rhs_, k1_);

    work_.noalias() = y + (0.5 * h) * k1_;
    f_(t + 0.5 * h, work_, F1_);
    rhs_.noalias() = F1_ - k1_;
    solver_.solveLinear(rhs_, k2_);
    k2_ += k1_;

    ynew.noalias() = y + h * k2_;
    f_(tnew, ynew, F2_);
    rhs_.noalias() = F2_ - e32 * (k2_ - F1_) - 2.0 * (k1_ - F0_) + (h * d) * T_;
    solver_.solveLinear(rhs_, k3_);

    work_.noalias() = (h / 6) * (k1_ - 2.0 * k2_ + k3_);
    yold_ = y;
    h_ = h;
    return verdict_.stagesSolved(errorRatio(work_, y, ynew, p_.relTol, p_.absTol));
  }

  void accept() {
    outOfDate_ = linearPredictionMissed();
    F0_.swap(F2_);  // f at the new point starts the next step
    solver_.stepTaken();
    rejectedSinceAccept_ = false;
  }

  void interpolate(double s, Vector& out) const { interpolate(s, h_, yold_, k1_, k2_, out); }

  auto keptStep() const {
    return [h = h_, y = yold_, k1 = k1_, k2 = k2_](double s, Vector& out) { interpolate(s, h, y, k1, k2, out); };
  }

  Rejection rejection() const { return verdict_.rejection(); }

 private:
  static void interpolate(double s, double h, const Vector& y, const Vector& k1, const Vector& k2, Vector& out) {
    const double w1 = s * (1 - s) / (1 - 2 * d), w2 = s * (s - 2 * d) / (1 - 2 * d);
    out.noalias() = y + (h * w1) * k1 + (h * w2) * k2;
  }

  // After an accepted step (ynew - y = h k2, F2 = f at its end): whether f changed over it by
  // more than the linear model J (ynew - y) + h T allows.
  bool linearPredictionMissed() {
    rhs_.noalias() = h_ * k2_;
    solver_.multiplyJacobian(rhs_, work_);
    work_ += h_ * T_;
    rhs_.noalias() = F2_ - F0_;
    // In the error test's scale of each component, so that the small components count too.
    const double threshold = p_.absTol / p_.relTol;
    double change = 0, missed = 0;
    for (Eigen::Index i = 0; i < rhs_.size(); ++i) {
      const double w = 1 / errorScale(yold_[i], yold_[i] + h_ * k2_[i], threshold);
      change += (w * rhs_[i]) * (w * rhs_[i]);
      missed += (w * (rhs_[i] - work_[i])) * (w * (rhs_[i] - work_[i]));
    }
    return missed > linearModelShare * linearModelShare * change;
  }

  // T = df/dt at (t, y) by a forward difference in the direction of integration.
  void timeDerivative(double t, const Vector& y, double h) {
    const double wanted = std::copysign(std::sqrt(std::numeric_limits<double>::epsilon()) *
                                            std::max(std::abs(t), std::abs(h)),
                                        h);
    const double delta = (t + wanted) - t;
    f_(t + delta, y, work_);
    T_.noalias() = (work_ - F0_) / delta;
  }

  const Problem& p_;
  CountedRate f_;
  ImplicitSolver solver_;
  AttemptVerdict verdict_;
  Vector F0_, F1_, F2_, T_, k1_, k2_, k3_, rhs_, work_, yold_;
  // A factorization of I - h'*d*J serves a step of h while h' is within this share of h: it is
  // the W-method's matrix with (h'/h) J in place of J.
  static constexpr double wShare = 0.2;
  // The share of the change of f over a step that its linear prediction may miss.
  static constexpr double linearModelShare = 0.1;

  double h_ = 0;
  bool haveJacobian_ = false;
  bool rejectedSinceAccept_ = false;  // an attempt from this step's start was rejected
  bool outOfDate_ = false;            // the last step showed J and T out of date
};

}  // namespace

std::unique_ptr<Integration> ode23sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<ModifiedRosenbrock>("ode23s", f, span, y0, opts);
}

}  // namespace detail

Solution ode23s(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::ModifiedRosenbrock>("ode23s", f, span, y0, opts);
}

}  // namespace odesuite
