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
#include "ode/ndf.hpp"
#include "ode/newton.hpp"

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
// A factorization is kept while its alpha is within this share of the step's.
constexpr double factorizationShare = 0.3;
// Growth of the step at an order or step change, at most.
constexpr double largestGrowth = 10;
// A change of step pays when it grows the step by at least this factor.
constexpr double worthwhileGrowth = 1.2;
// Shrinks in a row for a singular iteration matrix before the run fails.
constexpr int singularShrinks = 3;

class Ndf {
 public:
  Ndf(const RateFn& f, Span span, const Vector& y0, const Options& opts, Solution& sol)
      : sol_(sol),
        p_(checkInputs(method, f, span, y0, opts, sol.stats)),
        f_(f, sol.stats.rateEvals),
        output_(f, opts, sol, p_.n),
        solver_(p_, f_, sol.stats, newtonShare / ndfErrorConstant(1)),
        y_(y0), ynew_(p_.n), fy_(p_.n), predicted_(p_.n), base_(p_.n), fz_(p_.n), d_(p_.n), yout_(p_.n), scratch_(p_.n),
        dif_(Matrix::Zero(p_.n, ndfMaxOrder + 2)), work_(p_.n, ndfMaxOrder + 2) {
    solver_.reuseFactorizationWithin(factorizationShare);
  }

  void run();

 private:
  enum class Attempt { Accepted, Retry, Failed };

  bool begin();
  Attempt attempt(double tnew);
  bool rejectAfterErrorTest(double err);
  bool rejectAfterConvergence(StageOutcome why);
  void acceptStep(double tnew);
  bool outputStep(double tnew);
  void chooseOrderAndStep();
  void changeStep(double newAbsh);
  template <class Difference>
  double errorOfOrder(int k, const Difference& difference);
  void fail(const std::string& cause);

  Solution& sol_;
  const Problem p_;
  CountedRate f_;
  OutputPoints output_;
  ImplicitSolver solver_;
  Vector y_, ynew_, fy_, predicted_, base_, fz_, d_, yout_, scratch_;
  Matrix dif_;   // column m-1 holds the m-th backward difference of y at spacing h
  Matrix work_;  // room for rescaling the differences
  double t_ = 0, absh_ = 0, h_ = 0, err_ = 0;
  int k_ = 1;
  int stepsAtThisStep_ = 0;  // accepted steps since the step size or order last changed
  int errorFailures_ = 0, singularInARow_ = 0;
};

bool Ndf::begin() {
  t_ = p_.t0;
  f_(t_, y_, fy_);
  if (!fy_.allFinite()) {
    fail("the rate function returned values that are not finite");
    return false;
  }
  if (!output_.start(t_, y_)) {
    sol_.status = Status::Stopped;
    return false;
  }
  solver_.formJacobian(t_, y_, fy_);
  absh_ = std::clamp(initialStepSize(p_, y_, fy_, 1), minimumStep(t_), std::max(minimumStep(t_), p_.maxStep));
  h_ = p_.direction * absh_;
  dif_.col(0) = h_ * fy_;
  return true;
}

void Ndf::run() {
  if (!begin()) return;
  for (;;) {
    const double hmin = minimumStep(t_);
    const double bounded = std::clamp(absh_, hmin, std::max(hmin, p_.maxStep));
    if (bounded != absh_) changeStep(bounded);
    const StepTowardsEnd towards =
        stepTowardsEnd(absh_, std::abs(p_.tf - t_), p_.maxStep, lastStepStretch * absh_);
    if (towards.absh != absh_) changeStep(towards.absh);
    const bool last = towards.last;
    const double tnew = last ? p_.tf : t_ + h_;

    const Attempt outcome = attempt(tnew);
    if (outcome == Attempt::Failed) return;
    if (outcome == Attempt::Retry) continue;
    acceptStep(tnew);
    if (!outputStep(tnew)) return;
    if (last) break;
    chooseOrderAndStep();
  }
  output_.finish();
}

Ndf::Attempt Ndf::attempt(double tnew) {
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
  if (solved != StageOutcome::Converged) return rejectAfterConvergence(solved) ? Attempt::Retry : Attempt::Failed;
  singularInARow_ = 0;
  d_ = ynew_ - predicted_;  // the (k+1)-st backward difference at tnew
  err_ = ndfErrorConstant(k_) * errorRatio(d_, y_, ynew_, p_.relTol, p_.absTol);
  if (err_ > 1) return rejectAfterErrorTest(err_) ? Attempt::Retry : Attempt::Failed;
  return Attempt::Accepted;
}

bool Ndf::rejectAfterErrorTest(double err) {
  ++sol_.stats.failedSteps;
  ++errorFailures_;
  const double hmin = minimumStep(t_);
  if (absh_ <= hmin) {
    fail(std::isfinite(err) ? "the step size fell below the smallest allowed without meeting the tolerances"
                            : "the rate function returned values that are not finite");
    return false;
  }
  double newAbsh;
  if (errorFailures_ == 1 && std::isfinite(err)) {
    newAbsh = absh_ * std::max(0.1, 0.833 * std::pow(err, -1.0 / (k_ + 1)));
    if (k_ > 1) {
      // Would one order lower allow a longer step? Its error uses the k-th difference at tnew.
      const double errLower = errorOfOrder(k_ - 1, d_ + dif_.col(k_ - 1));
      const double lowerAbsh = absh_ * std::max(0.1, 0.769 * std::pow(errLower, -1.0 / k_));
      if (lowerAbsh > newAbsh) {
        --k_;
        newAbsh = lowerAbsh;
      }
    }
  } else {
    // Repeated failures: the step halves and the order falls, as at a discontinuity.
    newAbsh = 0.5 * absh_;
    if (k_ > 1) --k_;
  }
  changeStep(std::max(hmin, newAbsh));
  return true;
}

bool Ndf::rejectAfterConvergence(StageOutcome why) {
  ++sol_.stats.failedSteps;
  const char* cause = stageFailureCause(why);
  singularInARow_ = why == StageOutcome::Singular ? singularInARow_ + 1 : 0;
  if (singularInARow_ > singularShrinks) {
    fail(cause);
    return false;
  }
  const double hmin = minimumStep(t_);
  if (absh_ <= hmin) {
    fail(std::string("the step size fell below the smallest allowed: ") + cause);
    return false;
  }
  changeStep(std::max(hmin, absh_ * stageFailureShrink(why)));
  return true;
}

void Ndf::acceptStep(double tnew) {
  ++sol_.stats.steps;
  ++stepsAtThisStep_;
  errorFailures_ = 0;
  // Differences at tnew: the (k+2)-nd and (k+1)-st from the correction, the rest by summing.
  dif_.col(k_ + 1) = d_ - dif_.col(k_);
  dif_.col(k_) = d_;
  for (int m = k_ - 1; m >= 0; --m) dif_.col(m) += dif_.col(m + 1);
  t_ = tnew;
  y_.swap(ynew_);
  solver_.stepTaken();
}

bool Ndf::outputStep(double tnew) {
  for (int j = 1; j < p_.refine; ++j) {
    // s in (-1, 0): the point's place in the step, from its end.
    const double s = static_cast<double>(j) / p_.refine - 1;
    yout_ = y_;
    double w = 1;
    for (int m = 1; m <= k_; ++m) {
      w *= (s + m - 1) / m;
      yout_ += w * dif_.col(m - 1);
    }
    if (!output_.point(tnew + s * h_, yout_)) {
      sol_.status = Status::Stopped;
      return false;
    }
  }
  if (!output_.point(tnew, y_)) {
    sol_.status = Status::Stopped;
    return false;
  }
  return true;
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
  double best = absh_ / (1.2 * std::pow(std::max(err_, 1e-300), 1.0 / (k_ + 1)));
  int order = k_;
  if (k_ > 1) {
    const double lower = absh_ / (1.3 * std::pow(std::max(errorOfOrder(k_ - 1, dif_.col(k_ - 1)), 1e-300), 1.0 / k_));
    if (lower > best) {
      best = lower;
      order = k_ - 1;
    }
  }
  if (k_ < ndfMaxOrder) {
    const double higher =
        absh_ / (1.4 * std::pow(std::max(errorOfOrder(k_ + 1, dif_.col(k_ + 1)), 1e-300), 1.0 / (k_ + 2)));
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

void Ndf::fail(const std::string& cause) {
  sol_.status = Status::Failed;
  sol_.message = failureMessage(method, t_, cause);
  if (!sol_.t.empty()) output_.finish();
}

}  // namespace
}  // namespace detail

Solution ode15s(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  Solution sol;
  detail::Ndf(f, span, y0, opts, sol).run();
  return sol;
}

}  // namespace odesuite
