// The implicit machinery that ode23s, ode23t, ode23tb and ode15s share: the Jacobian, the
// iteration matrix I - alpha*J with its factorization (ode/iteration_system.hpp), and a simplified
// Newton iteration with a convergence-rate test for a stage of the form
//     z = base + alpha * f(t, z),
// which a trapezoidal, a backward-difference and an NDF stage all take. The Jacobian and the
// factorization are kept while the iteration converges well; they are renewed by rule (see
// ImplicitSolver::solveStage). Everything works on matrices and vectors sized once.
#pragma once

#include "ode/integrator_core.hpp"
#include "ode/iteration_system.hpp"

#include <cmath>
#include <functional>

namespace odesuite::detail {

// Which slope a solved stage hands back. The one implied by the stage's equation,
// (z - base)/alpha, costs nothing and serves formulas built on values alone (the NDFs); a
// formula that carries the slope into its next stage or step (the trapezoidal rule) needs f at
// the solution itself: an implied slope there would feed the iteration's error back multiplied
// by alpha*J, which for a stiff problem is large.
enum class Slope { Implied, Evaluated };

// How a stage solve ended.
enum class StageOutcome {
  Converged,
  NotConverged,  // the Newton iteration failed even with a Jacobian formed at the step's start
  Singular,      // the iteration matrix is singular even with a Jacobian formed at the step's start
  NotFinite,     // the rate function returned values that are not finite
};

// The cause of a failed stage in words, and the factor the step shrinks by for it.
const char* stageFailureCause(StageOutcome why);
double stageFailureShrink(StageOutcome why);

// How the Newton iteration's convergence test treats the components' own contraction rates.
enum class ComponentTest {
  // The norm of the corrections alone.
  NormOnly,
  // The norm, and whether some component has stalled (its own rate above the slowest the norm
  // may have, with corrections not negligible against the tolerance); a later first correction
  // is judged by the norm's rate: what the NDFs need. Without it ode15s accepted Van der Pol's
  // slow component stuck at its value before a fast jump, step after step with a Jacobian from
  // within the jump, and ended at RelTol 1e-4 with no correct digit reported as success;
  // EveryComponent mends that too, but iterates on the many components whose corrections
  // shrink a little more slowly than the norm's, at a cost in evaluations.
  StalledComponents,
  // Each component's remaining error bounded by its own rate too, and a later first correction
  // judged by the slowest component's rate. The trapezoidal rule and TR-BDF2 need it: without
  // it both accepted stages of Van der Pol's fast jumps thousands of tolerances from their
  // solution (checked by solving each accepted stage again to convergence by full Newton
  // iteration).
  EveryComponent,
};

// A stage as the iteration accepted it, for a diagnostic that checks it against its equation
// z = base + alpha*f(t, z): the step's start y (whose weights the error test uses), the guess the
// iteration began from, the accepted z, how many corrections it took and the tolerance it met.
struct AcceptedStage {
  double t;
  const Vector& base;
  double alpha;
  const Vector& y;
  const Vector& guess;
  const Vector& z;
  int corrections;
  double rate;       // the contraction rate the acceptance took: carried after one correction
  double tolerance;
};

// Has every ImplicitSolver on this thread hand each stage it accepts to `observer` (an empty
// function stops it). For diagnostics only: it costs nothing while unset.
void observeAcceptedStages(std::function<void(const AcceptedStage&)> observer);

// The components' own contraction rates in a Newton iteration: the slowest, and the largest
// remaining error one implies (theta/(1 - theta) times the component's last correction, in the
// units of the error test; infinite when a component shrinks more slowly than the norm may).
struct ComponentRates {
  double slowest = 0;
  double remainingError = 0;
};

class ImplicitSolver {
 public:
  // `newtonTolerance` bounds the estimated remaining error of the iteration, in units of the
  // error test (errorRatio): a value of 1 would be as large as the whole local error allowed.
  ImplicitSolver(const Problem& p, CountedRate f, Stats& stats, double newtonTolerance, int maxIterations = 4);

  // J at (t, y), where fy = f(t, y): the caller's Jacobian function when there is one, else by
  // differences, whose evaluations count as rate evaluations.
  void formJacobian(double t, const Vector& y, const Vector& fy);
  // True while the Jacobian belongs to the present step's start.
  bool jacobianCurrent() const { return current_; }
  // The integration moved on: the Jacobian is now an older one, kept for reuse.
  void stepTaken() { current_ = false; }

  // Lets the iteration go on with a factorization whose alpha is within this relative share of
  // the one asked for (the iteration still solves the right equation, only a little slower):
  // a factorization costs as much as hundreds of evaluations. 0, the default, asks for exact ones.
  void reuseFactorizationWithin(double share) { alphaShare_ = share; }

  // Makes the held factorization that of I - alpha*J (or near enough, see above), factoring
  // only when alpha or the Jacobian changed. False when that matrix is singular.
  bool prepare(double alpha) { return prepare(alpha, alphaShare_); }
  // x = (I - alpha*J)^-1 rhs with the factorization prepared last.
  void solveLinear(const Vector& rhs, Vector& x);
  // out = J x with the Jacobian held.
  void multiplyJacobian(const Vector& x, Vector& out) const { iteration_.multiply(x, out); }

  // Simplified Newton for z = base + alpha*f(t, z) from the guess in z, with a prepared
  // factorization for alpha. The error weights are those of the step from y. On success z is the
  // solution and fz its slope, of the kind asked for.
  bool newton(double t, const Vector& base, double alpha, const Vector& y, Slope slope, Vector& z, Vector& fz);

  // One stage of a step from (tn, yn): prepares the factorization, iterates, and when the
  // iteration fails or the matrix is singular with an older Jacobian, forms a new one at
  // (tn, yn) and tries once more from the same guess. After a solve that converged slowly with
  // an older Jacobian it forms the new one at (tn, yn) first. fn = f(tn, yn), or nullptr when the
  // method does not have it: it is then evaluated if a Jacobian must be formed.
  StageOutcome solveStage(double t, const Vector& base, double alpha, double tn, const Vector& yn, const Vector* fn,
                          Slope slope, Vector& z, Vector& fz);

  // How far the convergence test looks past the norm of the corrections (see ComponentTest).
  void judgeComponents(ComponentTest test) { componentTest_ = test; }

  // Sets the bound on the iteration's remaining error (a method whose error constant changes
  // with its order moves it along).
  void setNewtonTolerance(double tolerance) { tolerance_ = tolerance; }

 private:
  bool prepare(double alpha, double share);
  // J at the step's start (tn, yn); evaluates fn there first when the caller has none.
  void formJacobianAtStart(double tn, const Vector& yn, const Vector*& fn);
  // The contraction rate a first correction is judged by: the last one observed with this
  // Jacobian, made larger by the factorization's mismatch and by each unchecked acceptance
  // since; 1 when none may be assumed.
  double carriedRate(double mismatchRate) const;
  // Each component's rate from its last two corrections, where neither is at round-off level.
  ComponentRates componentRates(const Vector& y, const Vector& z) const;
  bool converged(double t, const Vector& base, double alpha, Slope slope, const Vector& z, Vector& fz);
  // converged(), after showing the accepted stage to the observer, if one is set.
  bool accepted(double t, const Vector& base, double alpha, const Vector& y, Slope slope, const Vector& z, Vector& fz,
                int corrections, double rate);

  const Problem& p_;
  CountedRate f_;
  Stats& stats_;
  double tolerance_;
  int maxIterations_;
  Vector threshold_;
  IterationSystem iteration_;
  Vector residual_, delta_, guess_, fstart_;
  Vector lastDelta_;  // the iteration's previous correction
  Vector observedGuess_;  // the guess of the present solve, kept only for an observer
  double alphaShare_ = 0;
  double rate_ = 0;     // the contraction rate last observed with this Jacobian, 0 when none
  int unverified_ = 0;  // solves since then that were accepted after their first correction
  bool sawNonFinite_ = false;  // the last iteration met values that are not finite
  bool current_ = false;
  ComponentTest componentTest_ = ComponentTest::NormOnly;
  bool renewJacobian_ = false;     // the last solve converged slowly: renew before the next one
  long solvesSinceJacobian_ = 0;
};

}  // namespace odesuite::detail
