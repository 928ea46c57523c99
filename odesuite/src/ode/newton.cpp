#include "ode/newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace odesuite::detail {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A contraction rate above this is too slow to be worth iterating on; at 1 and above the
// iteration diverges.
constexpr double slowestRate = 0.9;
// A rate carried over from an earlier solve is not trusted to be better than this: a first
// correction then counts as converged only when it is at most (1 - 0.05)/0.05 = 19 times the
// iteration's tolerance, itself a small share of the error test's.
constexpr double smallestCarriedRate = 0.05;
// Iterations beyond the usual number a solve may take when the norm has converged and only
// some components' own rates have not.
constexpr int laggingComponentIterations = 3;
// Where only stalled components are judged, one whose corrections are below this share of the
// tolerance is left alone: at a rate up to 0.999 its remaining error is within a tolerance,
// and a stalled component costs a new Jacobian (the model's many small components would pay
// for that often; Van der Pol's stuck one had corrections a fiftieth of the tolerance).
constexpr double smallestStalledCorrection = 1e-3;
// Each first-correction acceptance since the rate was last observed doubles the rate assumed;
// once it reaches this, the next solve must observe a rate again (iterate at least twice).
constexpr double unverifiedRateLimit = 0.5;
// A solve that converged at a rate above this with a Jacobian that has served at least as many
// solves as there are equations (a Jacobian by differences costs that many evaluations) has
// the next solve start from a new Jacobian: slow convergence costs an iteration in every solve.
constexpr double slowRateRenewsJacobian = 0.15;

thread_local std::function<void(const AcceptedStage&)> stageObserver;

}  // namespace

void observeAcceptedStages(std::function<void(const AcceptedStage&)> observer) { stageObserver = std::move(observer); }

const char* stageFailureCause(StageOutcome why) {
  switch (why) {
    case StageOutcome::Singular:
      return "the iteration matrix is singular";
    case StageOutcome::NotFinite:
      return "the rate function returned values that are not finite";
    default:
      return "the Newton iteration does not converge";
  }
}

double stageFailureShrink(StageOutcome why) {
  return why == StageOutcome::NotConverged ? notConvergedShrink : singularShrink;
}

ImplicitSolver::ImplicitSolver(const Problem& p, CountedRate f, Stats& stats, double newtonTolerance,
                               int maxIterations)
    : p_(p),
      f_(f),
      stats_(stats),
      tolerance_(newtonTolerance),
      maxIterations_(maxIterations),
      threshold_(Vector::Constant(static_cast<Eigen::Index>(p.n), p.absTol / p.relTol)),
      iteration_(p),
      residual_(p.n),
      delta_(p.n),
      guess_(p.n),
      fstart_(p.n),
      lastDelta_(p.n) {}

void ImplicitSolver::formJacobian(double t, const Vector& y, const Vector& fy) {
  stats_.rateEvals += iteration_.formJacobian(p_.f, t, y, fy, threshold_);
  ++stats_.jacobians;
  current_ = true;
  rate_ = 0;  // a rate belongs to the Jacobian it was observed with
  solvesSinceJacobian_ = 0;
  iteration_.invalidate();
}

bool ImplicitSolver::prepare(double alpha, double share) {
  if (iteration_.factoredNear(alpha, share)) return true;
  ++stats_.factorizations;
  return iteration_.factor(alpha);
}

void ImplicitSolver::solveLinear(const Vector& rhs, Vector& x) {
  ++stats_.solves;
  iteration_.solve(rhs, x);
}

double ImplicitSolver::carriedRate(double mismatchRate) const {
  if (!(rate_ > 0)) return 1;  // none observed with the present Jacobian: no first-iterate acceptance
  const double rate = std::max({rate_, smallestCarriedRate, mismatchRate}) * std::pow(2.0, unverified_);
  return rate < unverifiedRateLimit ? rate : 1;
}

bool ImplicitSolver::newton(double t, const Vector& base, double alpha, const Vector& y, Slope slope, Vector& z,
                            Vector& fz) {
  // With a factorization for a nearby alpha' the stiff components of each correction come out
  // alpha'/alpha times too large; the scaling that balances them against the smooth ones, which
  // come out right, leaves both with the rate |alpha - alpha'| / (alpha + alpha').
  const double ratio = alpha / iteration_.alpha();
  const double scaling = 2 / (1 + ratio);
  const double mismatchRate = std::abs(1 - ratio) / (1 + ratio);
  // The convergence test of Hairer & Wanner (Solving ODEs II, IV.8): with the observed rate
  // theta = |dz_m| / |dz_m-1|, the remaining error is about theta/(1 - theta) |dz_m|, which must
  // be within the tolerance. A single correction proves nothing about the rate: it counts as
  // converged only under a rate observed in a recent solve with this Jacobian, trusted less with
  // every unchecked acceptance, so that every few solves observe the rate again.
  const double firstRate = carriedRate(mismatchRate);
  double previous = 0;
  sawNonFinite_ = false;
  if (stageObserver) observedGuess_ = z;
  int iterations = maxIterations_;
  for (int m = 0; m < iterations; ++m) {
    f_(t, z, fz);
    ++stats_.newtonIters;
    residual_.noalias() = base + alpha * fz - z;
    if (!residual_.allFinite()) {
      sawNonFinite_ = true;
      break;
    }
    solveLinear(residual_, delta_);
    if (scaling != 1) delta_ *= scaling;
    z += delta_;
    const double size = errorRatio(delta_, y, z, p_.relTol, p_.absTol);
    if (!std::isfinite(size)) {
      sawNonFinite_ = true;
      break;
    }
    // A correction at the level of round-off: nothing more to gain.
    if (size * p_.relTol <= 10 * eps) return accepted(t, base, alpha, y, slope, z, fz, m + 1, 0);
    if (m == 0) {
      if (firstRate < 1 && size * firstRate / (1 - firstRate) <= tolerance_) {
        ++unverified_;
        return accepted(t, base, alpha, y, slope, z, fz, 1, firstRate);
      }
    } else {
      const double rate = size / previous;
      if (rate > slowestRate) break;
      // Stop early when even the iterations left cannot reach the tolerance at this rate.
      if (size * std::pow(rate, maxIterations_ - m) / (1 - rate) > tolerance_) break;
      const ComponentRates components =
          componentTest_ == ComponentTest::NormOnly ? ComponentRates{rate, 0} : componentRates(y, z);
      const bool normConverged = size * rate / (1 - rate) <= tolerance_;
      // Where only small components lag, their corrections are mostly the transient of their
      // coupling to the large ones, which settles in an iteration or two: cheaper than a new
      // Jacobian.
      if (normConverged && components.remainingError > tolerance_)
        iterations = std::max(iterations, std::min(m + 2, maxIterations_ + laggingComponentIterations));
      if (normConverged && components.remainingError <= tolerance_) {
        // Converged, but slowly with a Jacobian that has served a while: the next solve starts
        // from a new one, once that costs less than the iterations it saves.
        if (rate > slowRateRenewsJacobian && solvesSinceJacobian_ >= static_cast<long>(p_.n)) renewJacobian_ = true;
        // The rate a later first correction is judged by is the slowest component's (with
        // stalled components only judged, the norm's: the components that do contract
        // contract at about its rate).
        rate_ = componentTest_ == ComponentTest::EveryComponent ? std::max(rate, components.slowest) : rate;
        unverified_ = 0;
        return accepted(t, base, alpha, y, slope, z, fz, m + 1, rate);
      }
    }
    previous = size;
    if (componentTest_ != ComponentTest::NormOnly) lastDelta_ = delta_;
  }
  // The rate seen, if any, belongs to a failed solve: the next one observes its own.
  rate_ = 0;
  ++stats_.newtonFailures;
  return false;
}

ComponentRates ImplicitSolver::componentRates(const Vector& y, const Vector& z) const {
  // The rate in the norm follows the component with the largest corrections. A component whose
  // corrections are smaller can barely shrink beneath it: with a Jacobian from where the
  // problem's coupling was different, its corrections come out far too small and stall, while
  // the norm contracts with the large ones (Van der Pol's slow component in a fast jump: its
  // corrections a fiftieth of the tolerance and shrinking by 0.03 %, thousands of tolerances
  // from its root). Its own rate shows it. Only corrections at the level of round-off say
  // nothing.
  const double threshold = p_.absTol / p_.relTol;
  const double floor = 100 * eps / p_.relTol;
  const bool everyComponent = componentTest_ == ComponentTest::EveryComponent;
  ComponentRates r;
  for (Eigen::Index i = 0; i < delta_.size(); ++i) {
    const double weight = 1 / (p_.relTol * errorScale(y[i], z[i], threshold));
    const double last = std::abs(lastDelta_[i]) * weight, size = std::abs(delta_[i]) * weight;
    if (last <= floor || size <= floor) continue;
    const double rate = size / last;
    r.slowest = std::max(r.slowest, rate);
    // Near 1 the ratio of two corrections says little of how near: one that shrank by 0.15 %
    // was still shrinking by 0.0004 %, fifteen error-test units from its root. As for the norm,
    // a component this slow has not converged.
    if (rate > slowestRate && (everyComponent || size > smallestStalledCorrection * tolerance_))
      r.remainingError = std::numeric_limits<double>::infinity();
    else if (everyComponent)
      r.remainingError = std::max(r.remainingError, size * rate / (1 - rate));
  }
  return r;
}

bool ImplicitSolver::accepted(double t, const Vector& base, double alpha, const Vector& y, Slope slope,
                              const Vector& z, Vector& fz, int corrections, double rate) {
  if (stageObserver) stageObserver({t, base, alpha, y, observedGuess_, z, corrections, rate, tolerance_});
  return converged(t, base, alpha, slope, z, fz);
}

bool ImplicitSolver::converged(double t, const Vector& base, double alpha, Slope slope, const Vector& z, Vector& fz) {
  if (slope == Slope::Evaluated)
    f_(t, z, fz);
  else
    fz.noalias() = (z - base) / alpha;
  return true;
}

void ImplicitSolver::formJacobianAtStart(double tn, const Vector& yn, const Vector*& fn) {
  if (!fn) {
    f_(tn, yn, fstart_);
    fn = &fstart_;
  }
  formJacobian(tn, yn, *fn);
}

StageOutcome ImplicitSolver::solveStage(double t, const Vector& base, double alpha, double tn, const Vector& yn,
                                        const Vector* fn, Slope slope, Vector& z, Vector& fz) {
  guess_ = z;
  ++solvesSinceJacobian_;
  double share = alphaShare_;
  if (renewJacobian_ && !current_) {
    renewJacobian_ = false;
    formJacobianAtStart(tn, yn, fn);
  }
  for (;;) {
    const bool factored = prepare(alpha, share);
    if (factored && newton(t, base, alpha, yn, slope, z, fz)) return StageOutcome::Converged;
    if (factored && sawNonFinite_) return StageOutcome::NotFinite;  // no Jacobian mends that
    z = guess_;
    if (factored && share > 0 && !iteration_.factoredNear(alpha, 0)) {
      share = 0;  // first a factorization for this very alpha
      continue;
    }
    if (current_) return factored ? StageOutcome::NotConverged : StageOutcome::Singular;
    formJacobianAtStart(tn, yn, fn);
  }
}

}  // namespace odesuite::detail
