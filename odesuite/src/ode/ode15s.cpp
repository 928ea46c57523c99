// ode15s: the numerical differentiation formulas (NDF) of orders 1 to 5, a variable-order
// code in backward differences with a quasi-constant step: the step changes only when that
// pays, and then the differences are rescaled to the new spacing. The NDF of order k adds
// kappa_k * gamma_k * (y - predictor) to the backward difference formula, which buys accuracy
// at orders 1 to 4 for little stability; order 5 is the BDF. The order is chosen from the error
// estimates of orders k - 1, k and k + 1. Each step is solved by simplified Newton with a
// Jacobian by differences kept while the iteration converges and a factorization kept while the
// step size and order stay. Output between the step's ends comes from the interpolating
// polynomial of the backward differences.
// Klopfenstein, RCA Review 32 (1971) 447-462; Shampine & Reichelt, SIAM J. Sci. Comput. 18 (1997) 1-22.
#include "ode/attempt_verdict.hpp"
#include "ode/ndf.hpp"

#include <algorithm>
#include <cmath>

namespace odesuite {
namespace detail {

DifferenceMap differenceRescaling(int k, double ratio) {
  // E(m, i): the Newton backward polynomial's weight of the m-th difference at t - i*ratio*h.
  DifferenceMap E(k + 1, k + 1);
  for (int i = 0; i <= k; ++i) {
    double w = 1;
    E(0, i) = 1;
    for (int m = 1; m <= k; ++m) {
      w *= (m - 1 - i * ratio) / m;
      E(m, i) = w;
    }
  }
  // The j-th difference at the new spacing: sum over i of (-1)^i binom(j, i) P(t - i*ratio*h).
  DifferenceMap C(k, k);
  for (int j = 1; j <= k; ++j)
    for (int m = 1; m <= k; ++m) {
      double s = 0, binom = 1;
      for (int i = 0; i <= j; ++i) {
        s += ((i % 2) ? -binom : binom) * E(m, i);
        binom = binom * (j - i) / (i + 1);
      }
      C(m - 1, j - 1) = s;
    }
  return C;
}

namespace {

const char* const method = "ode15s";

// Share of the error test's tolerance left to the Newton iteration's remaining error, before
// the error constant: the iteration's error enters the difference that the error estimate and
// the next steps' predictor are built from, so a larger share makes the step control erratic.
constexpr double newtonShare = 0.05;
// Growth of the step at an order or step change, at most.
constexpr double largestGrowth = 10;
// A change of step pays when it grows the step by at least this factor.
constexpr double worthwhileGrowth = 1.2;
// The safety factors of the step each order would allow, from its error estimate: the step of
// order k is divided by 1.2, that of order k - 1 by 1.3, that of order k + 1 by 1.4, which
// favours staying, then lowering (Shampine & Reichelt's order selection).
constexpr double safetyAtOrder = 1.2, safetyLower = 1.3, safetyHigher = 1.4;
// After the first error-test failure of a step: the same factors' inverses, as written in the
// published rule (1/1.2 and 1/1.3 rounded), and a shrink by at most 10; after repeated ones the
// step halves.
constexpr double retryAtOrder = 0.833, retryLower = 0.769, largestRetryShrink = 0.1, repeatedFailureShrink = 0.5;
// An error estimate of zero allows any step: this floor keeps its power finite.
constexpr double smallestEstimate = 1e-300;

class Ndf final : public Integration {
 public:
  Ndf(const RateFn& f, Span span, const Vector& y0, const Options& opts)
      : Integration(method, f, span, y0, opts),
        f_(f, sol_.stats.rateEvals),
        solver_(p_, f_, sol_.stats, newtonShare / ndfErrorConstant(1)),
        y_(y0), ynew_(p_.n), fy_(p_.n), predicted_(p_.n), base_(p_.n), fz_(p_.n), d_(p_.n), scratch_(p_.n),
        dif_(Matrix::Zero(p_.n, ndfMaxOrder + 2)), work_(p_.n, ndfMaxOrder + 2) {
    solver_.reuseFactorizationWithin(factorizationShare);
    solver_.judgeComponents(ComponentTest::StalledComponents);
  }

  // The interpolating polynomial of the backward differences dif (columns 0..k-1) at y, at the
  // point s steps from it (s in (-1, 0) within the step that ended there).
  template <class Differences>
  static void fromDifferences(double s, const Vector& y, const Differences& dif, int k, Vector& out) {
    out = y;
    double w = 1;
    for (int m = 1; m <= k; ++m) {
      w *= (s + m - 1) / m;
      out += w * dif.col(m - 1);
    }
  }

 private:
  friend class Integration;
  bool advance() override { return advanceLoop(*this); }
  bool begin() override;
  double currentT() const override { return t_; }
  const Vector& currentY() const override { return y_; }
  double proposedStep() const override { return absh_; }
  void takeStepSize(double absh) override {
    if (absh != absh_) changeStep(absh);
  }
  const Rejection* attempt(double h, double tnew) override;
  void rejected(const Rejection& why, double hmin) override;
  void rejectAfterErrorTest(double err, double hmin);
  const Vector& accept(double tnew) override;
  void refinePoint(int j, double& tout, Vector& yout) override {
    // s in (-1, 0): the point's place in the step, from its end.
    const double s = static_cast<double>(j) / p_.refine - 1;
    fromDifferences(s, y_, dif_, k_, yout);
    tout = t_ + s * h_;
  }
  void interpolate(double t, Vector& out) override { fromDifferences((t - t_) / h_, y_, dif_, k_, out); }
  std::shared_ptr<const StepInterpolant> keepStep() const override {
    return detail::keepStep(
        [tnew = t_, h = h_, y = y_, dif = Matrix(dif_.leftCols(k_)), k = k_](double t, Vector& out) {
          fromDifferences((t - tnew) / h, y, dif, k, out);
        });
  }
  void moveOn() override { chooseOrderAndStep(); }
  void chooseOrderAndStep();
  void changeStep(double newAbsh);
  template <class Difference>
  double errorOfOrder(int k, const Difference& difference);

  CountedRate f_;
  ImplicitSolver solver_;
  Vector y_, ynew_, fy_, predicted_, base_, fz_, d_, scratch_;
  Matrix dif_;   // column m-1 holds the m-th backward difference of y at spacing h
  Matrix work_;  // room for rescaling the differences
  double t_ = 0, absh_ = 0, h_ = 0, err_ = 0;
  int k_ = 1;
  int stepsAtThisStep_ = 0;  // accepted steps since the step size or order last changed
  int errorFailures_ = 0;
  AttemptVerdict verdict_;
  Rejection why_;
};

bool Ndf::begin() {
  t_ = p_.t0;
  f_(t_, y_, fy_);
  if (!fy_.allFinite()) return fail(t_, notFiniteCause, false);
  if (!startOutput(t_, y_)) return false;
  solver_.formJacobian(t_, y_, fy_);
  absh_ = std::clamp(initialStepSize(p_, y_, fy_, 1), minimumStep(t_), std::max(minimumStep(t_), p_.maxStep));
  h_ = p_.direction * absh_;
  dif_.col(0) = h_ * fy_;
  return true;
}

const Rejection* Ndf::attempt(double, double tnew) {
  const double gk = ndfGamma(k_), kappaGamma = (1 - ndfKappa[k_]) * gk;
  const double alpha = h_ / kappaGamma;
  // Predictor: the interpolating polynomial of the differences, extrapolated to tnew.
  predicted_ = y_;
  base_.setZero();
  for (int m = 1; m <= k_; ++m) {
    predicted_ += dif_.col(m - 1);
    base_ += (ndfGamma(m) / kappaGamma) * dif_.col(m - 1);
  }
  // (1 - kappa) gamma_k (z - predictor) + sum gamma_m dif_m = h f(tnew, z), as z = base + alpha f.
  base_ = predicted_ - base_;
  ynew_ = predicted_;
  solver_.setNewtonTolerance(newtonShare / ndfErrorConstant(k_));
  const StageOutcome solved = solver_.solveStage(tnew, base_, alpha, t_, y_, nullptr, Slope::Implied, ynew_, fz_);
  if (solved != StageOutcome::Converged) {
    verdict_.stageFailed(solved);
    why_ = verdict_.rejection();
    return &why_;
  }
  d_ = ynew_ - predicted_;  // the (k+1)-st backward difference at tnew
  err_ = verdict_.stagesSolved(ndfErrorConstant(k_) * errorRatio(d_, y_, ynew_, p_.relTol, p_.absTol));
  if (err_ <= 1) return nullptr;
  why_ = Rejection{Rejection::Kind::ErrorTest, err_};
  return &why_;
}

void Ndf::rejected(const Rejection& why, double hmin) {
  if (why.kind == Rejection::Kind::ErrorTest)
    rejectAfterErrorTest(why.err, hmin);
  else
    changeStep(std::max(hmin, absh_ * why.factor));
}

void Ndf::rejectAfterErrorTest(double err, double hmin) {
  ++errorFailures_;
  double newAbsh;
  if (errorFailures_ == 1 && std::isfinite(err)) {
    newAbsh = absh_ * std::max(largestRetryShrink, retryAtOrder * std::pow(err, -1.0 / (k_ + 1)));
    if (k_ > 1) {
      // Would one order lower allow a longer step? Its error uses the k-th difference at tnew.
      const double errLower = errorOfOrder(k_ - 1, d_ + dif_.col(k_ - 1));
      const double lowerAbsh = absh_ * std::max(largestRetryShrink, retryLower * std::pow(errLower, -1.0 / k_));
      if (lowerAbsh > newAbsh) {
        --k_;
        newAbsh = lowerAbsh;
      }
    }
  } else {
    // Repeated failures: the step halves and the order falls, as at a discontinuity.
    newAbsh = repeatedFailureShrink * absh_;
    if (k_ > 1) --k_;
  }
  changeStep(std::max(hmin, newAbsh));
}

const Vector& Ndf::accept(double tnew) {
  ++stepsAtThisStep_;
  errorFailures_ = 0;
  // Differences at tnew: the (k+2)-nd and (k+1)-st from the correction, the rest by summing.
  dif_.col(k_ + 1) = d_ - dif_.col(k_);
  dif_.col(k_) = d_;
  for (int m = k_ - 1; m >= 0; --m) dif_.col(m) += dif_.col(m + 1);
  t_ = tnew;
  y_.swap(ynew_);
  solver_.stepTaken();
  return y_;
}

template <class Difference>
double Ndf::errorOfOrder(int k, const Difference& difference) {
  scratch_ = difference;  // into a work vector: the error norm takes a whole vector
  return ndfErrorConstant(k) * errorRatio(scratch_, y_, y_, p_.relTol, p_.absTol);
}

void Ndf::chooseOrderAndStep() {
  // Quasi-constant step: consider a change only after k + 2 steps at this step size and order,
  // when the differences up to order k + 2 belong to the present spacing.
  if (stepsAtThisStep_ < k_ + 2) return;
  double best = absh_ / (safetyAtOrder * std::pow(std::max(err_, smallestEstimate), 1.0 / (k_ + 1)));
  int order = k_;
  if (k_ > 1) {
    const double errLower = std::max(errorOfOrder(k_ - 1, dif_.col(k_ - 1)), smallestEstimate);
    const double lower = absh_ / (safetyLower * std::pow(errLower, 1.0 / k_));
    if (lower > best) {
      best = lower;
      order = k_ - 1;
    }
  }
  if (k_ < ndfMaxOrder) {
    const double errHigher = std::max(errorOfOrder(k_ + 1, dif_.col(k_ + 1)), smallestEstimate);
    const double higher = absh_ / (safetyHigher * std::pow(errHigher, 1.0 / (k_ + 2)));
    if (higher > best) {
      best = higher;
      order = k_ + 1;
    }
  }
  if (best < worthwhileGrowth * absh_) return;
  k_ = order;
  changeStep(std::min(best, largestGrowth * absh_));
}

void Ndf::changeStep(double newAbsh) {
  const DifferenceMap C = differenceRescaling(k_, newAbsh / absh_);
  work_.leftCols(k_).noalias() = dif_.leftCols(k_) * C;
  dif_.leftCols(k_) = work_.leftCols(k_);
  absh_ = newAbsh;
  h_ = p_.direction * absh_;
  stepsAtThisStep_ = 0;
}

}  // namespace

std::unique_ptr<Integration> ode15sIntegration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return std::make_unique<Ndf>(f, span, y0, opts);
}

}  // namespace detail

Solution ode15s(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  detail::Ndf run(f, span, y0, opts);
  return detail::runToEnd(run);
}

}  // namespace odesuite
