/*
 * Turns the caller's inputs into a checked Problem and supplies the numerical rules and output
 * handling built on it. Errors are measured as a ratio for which 1 is the pass mark, and the step
 * controller turns that ratio into a factor for the next step or the retry. Output points are
 * first stored in the solution and then handed to the output function. The start call must come
 * first, because it sizes the work vector and stores the point that the finishing call reads back.
 */
#include "ode/integrator_core.hpp"

#include "ode/number_text.hpp"
#include "odesuite/sparsity.hpp"

#include <algorithm>
#include <limits>

namespace odesuite::detail {
namespace {

std::string quoted(double v) { return numberText(v, 17); }

[[noreturn]] void refuse(const char* method, const std::string& what) {
  throw InvalidOptions(std::string(method) + ": " + what);
}

void checkTolerance(const char* method, const char* name, double v) {
  // Written as a negated comparison so that NaN, for which v > 0 is false, is refused as well.
  if (!(v > 0) || !std::isfinite(v))
    refuse(method, std::string(name) + " must be a positive finite number, not " + quoted(v));
}

// The Jacobian options must fit together and fit the system; returns the factorization to use.
LinearAlgebra checkJacobianOptions(const char* method, const Options& opts, Index n) {
  if (opts.jacobian && opts.sparseJacobian) refuse(method, "both a dense and a sparse Jacobian function are given");
  const SparsityPattern* pattern = opts.jacobianPattern ? &*opts.jacobianPattern : nullptr;
  if (opts.sparseJacobian && !pattern) refuse(method, "a sparse Jacobian function needs the Jacobian's pattern");
  if (pattern && (pattern->rows() != n || pattern->cols() != n))
    refuse(method, "the Jacobian pattern is " + std::to_string(pattern->rows()) + " x " +
                       std::to_string(pattern->cols()) + " for " + std::to_string(n) + " equations");
  // Without a pattern an explicit request for sparse is refused, while any other setting falls
  // back to dense.
  if (!pattern) {
    if (opts.linearAlgebra == LinearAlgebra::Sparse) refuse(method, "a sparse factorization needs the Jacobian's pattern");
    return LinearAlgebra::Dense;
  }
  return chooseLinearAlgebra(opts.linearAlgebra, n, pattern->nonZeros());
}

}  // namespace

Problem checkInputs(const char* method, const RateFn& f, Span span, const Vector& y0, const Options& opts,
                    Stats& stats) {
  if (!f) refuse(method, "no rate function");
  checkTolerance(method, "RelTol", opts.relTol);
  checkTolerance(method, "AbsTol", opts.absTol);
  // Infinity passes, since it stands for no bound; zero, negative values and NaN do not.
  if (!(opts.maxStep > 0)) refuse(method, "MaxStep must be a positive number, not " + quoted(opts.maxStep));
  if (opts.refine < 1) refuse(method, "Refine must be a positive whole number, not " + std::to_string(opts.refine));
  if (!std::isfinite(span.t0) || !std::isfinite(span.tf))
    refuse(method, "the span [" + quoted(span.t0) + ", " + quoted(span.tf) + "] must have finite ends");
  // Equal ends would give no direction: the sign chosen below needs tf on one side of t0.
  if (span.t0 == span.tf) refuse(method, "the span [" + quoted(span.t0) + ", " + quoted(span.tf) + "] is empty");
  if (y0.size() == 0) refuse(method, "the initial state is empty");
  if (!y0.allFinite()) refuse(method, "the initial state holds values that are not finite");
  if (opts.initialStep && (!(*opts.initialStep > 0) || !std::isfinite(*opts.initialStep)))
    refuse(method, "InitialStep must be a positive finite number, not " + quoted(*opts.initialStep));
  for (std::size_t i = 0; i < opts.events.size(); ++i)
    if (!opts.events[i].g) refuse(method, "event " + std::to_string(i) + " has no function");

  const LinearAlgebra linearAlgebra = checkJacobianOptions(method, opts, y0.size());

  // Below about 100 machine epsilons the error test asks for more digits than a double holds.
  const double smallestRelTol = smallestRelTolInEpsilons * std::numeric_limits<double>::epsilon();
  // Too small a RelTol is raised rather than refused: 1e-16 becomes about 2.2e-14, and the flag in
  // stats tells the caller. AbsTol stays as given.
  double relTol = opts.relTol;
  if (relTol < smallestRelTol) {
    relTol = smallestRelTol;
    stats.relTolRaised = true;
  }
  // The values follow the order of Problem's fields. It borrows f, the Jacobian functions and the
  // pattern by address, so f and opts must outlive it.
  return Problem{f,
                 span.t0,
                 span.tf,
                 span.tf > span.t0 ? 1.0 : -1.0,
                 relTol,
                 opts.absTol,
                 opts.maxStep,
                 opts.refine,
                 opts.initialStep,
                 static_cast<std::size_t>(y0.size()),
                 opts.jacobian ? &opts.jacobian : nullptr,
                 opts.refine > 1 || opts.dense || !opts.events.empty(),
                 opts.sparseJacobian ? &opts.sparseJacobian : nullptr,
                 opts.jacobianPattern ? &*opts.jacobianPattern : nullptr,
                 linearAlgebra};
}

double errorRatio(const Vector& err, const Vector& y, const Vector& ynew, double relTol, double absTol) {
  // A component smaller than this threshold is judged absolutely and passes up to AbsTol. With
  // RelTol 1e-3 and AbsTol 1e-6 the threshold is 1e-3; an error of 2e-4 on a state of size 1 then
  // gives 2e-4 / 1e-3 = 0.2, a pass.
  const double threshold = absTol / relTol;
  double worst = 0;
  for (Eigen::Index i = 0; i < err.size(); ++i) {
    const double e = std::abs(err[i]) / errorScale(y[i], ynew[i], threshold);
    // NaN compares false with everything, so without this test the line below would skip it and
    // the step could pass.
    if (std::isnan(e)) return std::numeric_limits<double>::infinity();  // a later finite e must not hide it
    if (e > worst) worst = e;
  }
  return worst / relTol;
}

double initialStepSize(const Problem& p, const Vector& y0, const Vector& f0, int errorOrder) {
  const double span = std::abs(p.tf - p.t0);
  double h = std::min(p.maxStep, span);
  // The caller's first step is cut to MaxStep and the span but not raised to the smallest step;
  // the integration loop does that.
  if (p.initialStep) return std::min(*p.initialStep, h);
  const double threshold = p.absTol / p.relTol;
  double rh = 0;
  for (Eigen::Index i = 0; i < y0.size(); ++i)
    rh = std::max(rh, std::abs(f0[i]) / std::max(std::abs(y0[i]), threshold));
  // rh is the inverse of the wanted step. With error order 2 and RelTol 1e-3 the power is 0.1, so
  // a largest relative rate of 5 gives a step of 0.02 times the safety factor.
  rh /= controllerSafety * std::pow(p.relTol, 1.0 / (errorOrder + 1));
  // Testing the product avoids dividing by zero: when f is zero at the start, rh is 0 and h stays
  // at its upper bound.
  if (h * rh > 1) h = 1 / rh;
  return std::max(h, minimumStep(p.t0));
}

double StepController::afterAccept(double err, bool failedThisStep) const {
  // A step that needed a retry does not let the next one grow, however small its error came out.
  if (failedThisStep) return 1.0;
  if (err <= 0) return controllerLargestGrowth;
  // For error order 2 a ratio of 1/8 asks for a factor of 2, times the safety factor and capped at
  // the largest growth.
  return std::min(controllerLargestGrowth, controllerSafety * std::pow(err, -exponent_));
}

double StepController::afterReject(double err, int failuresThisStep) const {
  // After repeated failures, or with a ratio that is not finite, the estimate gives no usable
  // size, so a fixed shrink applies.
  if (failuresThisStep > 1 || !std::isfinite(err)) return controllerRepeatedFailureShrink;
  return std::max(controllerLargestShrink, controllerSafety * std::pow(err, -exponent_));
}

OutputPoints::OutputPoints(const RateFn& f, const Options& opts, Solution& sol, std::size_t n)
    : f_(f), out_(opts.output), keepMode_(opts.keep), rateAtPoints_(opts.rateAtOutputPoints), sol_(sol), n_(static_cast<Eigen::Index>(n)) {}

void OutputPoints::keep(double t, const Vector& y) {
  ++sol_.pointCount;
  // Unless all points are kept, the first point is appended and later ones overwrite it, so the
  // solution holds just the latest point while pointCount still counts them all.
  if (keepMode_ == Keep::AllPoints || sol_.t.empty()) {
    sol_.t.push_back(t);
    sol_.y.push_back(y);
  } else {
    sol_.t.back() = t;
    sol_.y.back() = y;
  }
  lastT_ = t;
}

void OutputPoints::evaluateAt(double t, const Vector& y) {
  if (!rateAtPoints_) return;
  ++sol_.stats.outputEvals;
  // The result is discarded. f_ is the plain rate function, so this call appears in outputEvals
  // and not in the integrator's own count.
  f_(t, y, scratch_);
}

bool OutputPoints::start(double t0, const Vector& y0) {
  scratch_.resize(n_);  // here rather than at construction: after the method's own work vectors
  keep(t0, y0);
  if (!out_) return true;
  evaluateAt(t0, y0);
  // The point was stored before this call, so it remains in the solution even when the function
  // asks to stop.
  return out_(t0, y0, OutputFlag::Init) == 0;
}

bool OutputPoints::point(double t, const Vector& y) {
  keep(t, y);
  if (!out_) return true;
  evaluateAt(t, y);
  return out_(t, y, OutputFlag::Point) == 0;
}

void OutputPoints::finish() {
  // Repeats the last stored point, which exists once start() has run.
  if (out_) out_(lastT_, sol_.y.back(), OutputFlag::Done);
}

std::string failureMessage(const char* method, double t, const std::string& cause) {
  return std::string(method) + " failed at t = " + numberText(t, 17) + ": " + cause;
}

}  // namespace odesuite::detail
