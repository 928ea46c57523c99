#include "solve/run_solver.hpp"

#include "context/failure.hpp"
#include "context/numbers.hpp"
#include "forcing/perturbations.hpp"
#include "solve/equations.hpp"
#include "solve/limit_cycle.hpp"
#include "odesuite/bvp4c.hpp"
#include "odesuite/odesuite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace kelvor {
namespace {

[[noreturn]] void refuseOption(const std::string& solver, const char* setting, const char* option,
                               const std::string& text, const char* rule) {
  throw Failure(solver + ": invalid option " + setting + " (" + option + ") = \"" + text + "\": " + option +
                " must be " + rule + ".");
}

// The settings' values as the library's options; a value that cannot be used is refused here,
// naming the setting and quoting it as it was written.
odesuite::Options integratorOptions(const std::string& solver, const IntegratorOptionSet& set) {
  auto positive = [](double v) { return v > 0; };
  if (!positive(set.RelTol) || std::isinf(set.RelTol))
    refuseOption(solver, "relt", "RelTol", set.reltText, "a positive finite number");
  if (!positive(set.AbsTol) || std::isinf(set.AbsTol))
    refuseOption(solver, "abst", "AbsTol", set.abstText, "a positive finite number");
  if (!positive(set.MaxStep))
    refuseOption(solver, "maxStep", "MaxStep", set.maxStepText, "a positive number (inf for no bound)");
  if (!positive(set.Refine) || set.Refine != std::floor(set.Refine))
    refuseOption(solver, "refine", "Refine", set.refineText, "a positive whole number");
  if (set.Refine > std::numeric_limits<int>::max())
    refuseOption(solver, "refine", "Refine", set.refineText,
                 ("at most " + std::to_string(std::numeric_limits<int>::max()) +
                  ", the largest whole number that kelvor_03 takes")
                     .c_str());
  odesuite::Options o;
  o.relTol = set.RelTol;
  o.absTol = set.AbsTol;
  o.maxStep = set.MaxStep;
  o.refine = static_cast<int>(set.Refine);
  o.output = set.OutputFcn;
  o.keep = odesuite::Keep::LastPoint;  // the rows go to the output function; keep memory flat
  return o;
}

// The output function records OUTPUT, LD_VAL, TEMP_VAL and P: they are set here from the point
// it is handed, before each call, in place of an evaluation of the rates there (the rates leave
// OUTPUT alone, so its quantities are computed only where they are recorded). A stop asked of
// the run ends the integration at the point recorded.
void recordOutputsOfEachPoint(Context& ctx, odesuite::Options& opts) {
  if (!opts.output) return;
  opts.rateAtOutputPoints = false;
  opts.output = [&ctx, record = std::move(opts.output)](double t, const Eigen::VectorXd& y,
                                                        odesuite::OutputFlag flag) {
    if (flag != odesuite::OutputFlag::Done) outputsAt(ctx, t, y);
    const int recorded = record(t, y, flag);
    return stopRequested(ctx) != 0 ? 1 : recorded;
  };
}

bool isKnownSolver(std::string_view id) {
  return id == odesuite::bvp4cId ||
         std::find(odesuite::integratorIds.begin(), odesuite::integratorIds.end(), id) != odesuite::integratorIds.end();
}

// The solvers' identifiers, the integrators' first and bvp4c last.
std::string knownSolverList() {
  std::string list;
  for (std::string_view id : odesuite::integratorIds) list += std::string(id) + ", ";
  return list + std::string(odesuite::bvp4cId);
}

odesuite::IntegratorFn integratorFor(const std::string& ODESolver) {
  if (!isKnownSolver(ODESolver)) {
    throw Failure("Unknown solver \"" + ODESolver + "\": the 'solver' setting in Settings.txt must be one of " +
                  knownSolverList() + " (written exactly so).");
  }
  odesuite::IntegratorFn fn = odesuite::findIntegrator(ODESolver);
  if (!fn) throw Failure("The solver \"" + ODESolver + "\" is not available in this build of kelvor_03.");
  return fn;
}

SpanResult integrateSpan(Context& ctx, const std::string& ODESolver, const IntegratorOptionSet& set, double t0, double t1,
                         const Eigen::VectorXd& y0) {
  odesuite::IntegratorFn integrator = integratorFor(ODESolver);
  odesuite::Options opts = integratorOptions(ODESolver, set);
  // The stiff methods take the model's exact Jacobian, in the compressed form of its pattern.
  model::RateJacobian jacobian;
  opts.jacobianPattern = jacobian.pattern();
  opts.sparseJacobian = [&ctx, &jacobian](double t, const Eigen::VectorXd& y, Eigen::SparseMatrix<double>& J) {
    equationsJacobian(ctx, jacobian, t, y, J);
  };
  if (!std::isfinite(t0) || !std::isfinite(t1) || t0 == t1)
    throw Failure(ODESolver + ": the time span from " + numberText(t0, 17) + " to " + numberText(t1, 17) +
                  " cannot be integrated: its ends must be finite and differ (the spans run from 0 to tmax, "
                  "cut at the state perturbation times).");
  recordOutputsOfEachPoint(ctx, opts);
  const odesuite::Solution sol = integrator(equationsOf(ctx), {t0, t1}, y0, opts);
  if (const int sig = stopRequested(ctx)) throw RunStopped(sig);
  if (sol.status == odesuite::Status::Failed) throw Failure(sol.message);
  return SpanResult{sol.pointCount, sol.y.back()};
}

}  // namespace

double runSolver(Context& ctx, const std::string& ODESolver, const OptionSet& options, const Eigen::MatrixXd& timespans,
                 Eigen::VectorXd StateValues) {
  double val = 0;
  for (Eigen::Index i = 0; i < timespans.rows(); ++i) {
    StateValues = state_t(ctx, StateValues, timespans(i, 0));
    SpanResult span;
    if (ODESolver == odesuite::bvp4cId) {
      span = limitCycleSearch(ctx, std::get<BoundaryValueOptionSet>(options));
    } else {
      integratorFor(ODESolver);  // an unknown identifier fails before the option set is read
      span = integrateSpan(ctx, ODESolver, std::get<IntegratorOptionSet>(options), timespans(i, 0), timespans(i, 1),
                           StateValues);
    }
    if (span.rows == 0)
      throw Failure("Time span " + std::to_string(i + 1) + " gave no output rows, so it has no last state to go on from.");
    StateValues = span.lastState;
    if (i > 0) val -= 1;
    val += static_cast<double>(span.rows);
  }
  return val;
}

}  // namespace kelvor
