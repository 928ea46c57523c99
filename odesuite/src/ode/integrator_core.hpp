// What every integrator shares: checking the inputs, the counted rate function, the error norm,
// the initial step, the step-size controller of the one-step methods and the output points.
// Internal to the solver library.
#pragma once

#include "ode/shared_constants.hpp"
#include "odesuite/odesuite.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace odesuite::detail {

// The inputs of one integration after they have been checked.
struct Problem {
  const RateFn& f;
  double t0;
  double tf;
  double direction;  // +1 forwards, -1 backwards
  double relTol;
  double absTol;
  double maxStep;  // absolute value; infinite when unbounded
  int refine;
  std::optional<double> initialStep;
  std::size_t n;
  const JacobianFn* jacobian;  // the caller's, or nullptr: then by differences
  // Whether the methods must keep what their interpolant needs at every step, not only for
  // Refine points: for the dense output and for locating events.
  bool interpolates;
  const SparseJacobianFn* sparseJacobian;  // the caller's compressed one, or nullptr
  const SparsityPattern* pattern;          // the Jacobian's, or nullptr when not known
  LinearAlgebra linearAlgebra;             // Dense or Sparse: the choice made for this system
};

// Refuses unusable options, span or initial state (InvalidOptions naming the method and the
// option), raises a RelTol below the smallest usable value (recorded in stats).
Problem checkInputs(const char* method, const RateFn& f, Span span, const Vector& y0, const Options& opts,
                    Stats& stats);

// The smallest step allowed at time t: about 16 units in the last place of t.
inline double minimumStep(double t) {
  const double a = std::abs(t);
  return smallestStepInUlps * (std::nextafter(a, INFINITY) - a);
}

// The next step towards the span's end, `remaining` away, when the method asks for `absh`
// (already within MaxStep). Lands on the end when that is within reach, or when a step of absh
// would leave less than `sliver` to go and the whole rest is within MaxStep; when MaxStep forbids
// taking that rest in one step, halves it instead, so that no step passes MaxStep and none is a
// sliver.
struct StepTowardsEnd {
  double absh;
  bool last;
};
inline StepTowardsEnd stepTowardsEnd(double absh, double remaining, double maxStep, double sliver) {
  if (remaining <= absh) return {remaining, true};
  if (remaining - absh >= sliver) return {absh, false};
  if (remaining <= maxStep) return {remaining, true};
  return {remaining / 2, false};
}

// The rate function with its evaluations counted.
class CountedRate {
 public:
  CountedRate(const RateFn& f, long& counter) : f_(f), counter_(counter) {}
  void operator()(double t, const Vector& y, Vector& dydt) const {
    ++counter_;
    f_(t, y, dydt);
  }

 private:
  const RateFn& f_;
  long& counter_;
};

// The error test's scale of one component: max(|y|, |ynew|, absTol/relTol).
inline double errorScale(double y, double ynew, double threshold) {
  return std::max({std::abs(y), std::abs(ynew), threshold});
}

// The mixed error test in the max norm: max_i |err_i| / max(|y_i|, |ynew_i|, absTol/relTol),
// divided by relTol, so that a value <= 1 passes. Non-finite entries give +inf.
double errorRatio(const Vector& err, const Vector& y, const Vector& ynew, double relTol, double absTol);

// A first step from the size of f at the start relative to the state and the tolerance, bounded
// by the largest step and the span. `errorOrder` is the order of the local error estimate.
double initialStepSize(const Problem& p, const Vector& y0, const Vector& f0, int errorOrder);

// Step-size control of the one-step methods (the numbers: shared_constants.hpp).
class StepController {
 public:
  explicit StepController(int errorOrder) : exponent_(1.0 / (errorOrder + 1)) {}
  // Factor for the next step after an accepted one with error ratio err.
  double afterAccept(double err, bool failedThisStep) const;
  // Factor for the retry after a rejected one.
  double afterReject(double err, int failuresThisStep) const;

 private:
  double exponent_;
};

// Hands the output points to the output function and keeps them in the solution. Right before
// each call it evaluates f at the point (unless Options::rateAtOutputPoints is off), so that
// whatever the rate function records belongs to the point handed on (counted as outputEvals).
class OutputPoints {
 public:
  OutputPoints(const RateFn& f, const Options& opts, Solution& sol, std::size_t n);
  // Returns false when the output function asked to stop.
  bool start(double t0, const Vector& y0);
  bool point(double t, const Vector& y);
  void finish();

 private:
  void keep(double t, const Vector& y);
  void evaluateAt(double t, const Vector& y);
  const RateFn& f_;
  const OutputFn& out_;
  Keep keepMode_;
  bool rateAtPoints_;
  Solution& sol_;
  Eigen::Index n_;
  Vector scratch_;
  double lastT_ = 0;
};

// The failure message of a method that cannot go on.
std::string failureMessage(const char* method, double t, const std::string& cause);

}  // namespace odesuite::detail
