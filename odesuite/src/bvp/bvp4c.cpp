// bvp4c: collocation with the three-stage Lobatto IIIa formula, fourth order, with a continuous
// piecewise cubic solution and control of its residual (Kierzenka & Shampine, ACM TOMS 27 (2001)
// 299-316). This file holds the outer loops: checking the input, Newton's method on one mesh,
// and the sequence of meshes.
#include "odesuite/bvp4c.hpp"

#include "bvp/block_solver.hpp"
#include "bvp/collocation.hpp"
#include "bvp/mesh.hpp"
#include "ode/number_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace odesuite {

namespace {

using bvp::BlockSolver;
using bvp::Collocation;
using bvp::Evaluation;
using bvp::Mesh;
using bvp::SolverFailure;

// Bounds that keep the run time finite whatever the problem.
constexpr int kMaxNewtonPerMesh = 40;
constexpr int kMaxJacobiansPerMesh = 8;
constexpr int kMaxMeshChanges = 60;
constexpr int kMaxThinningPasses = 12;
constexpr double kMergeShare = 0.1;
constexpr double kMinDamping = 1.0 / 1024;
// A factorization is kept for the next iteration while the corrections shrink at least this fast.
constexpr double kKeepFactorization = 0.2;
// A correction this small (scaled) cannot improve the values any further.
constexpr double kStagnation = 64 * std::numeric_limits<double>::epsilon();

enum class NewtonResult { Solved, Singular, Diverged };

std::string number(double v) { return detail::numberText(v, 3); }

class Newton {
 public:
  Newton(Collocation& col, BvpStats& stats) : col_(col), stats_(stats) {}

  // Solves the collocation equations on mesh x from the values Y, which it overwrites. On return
  // ev holds the evaluation at the final Y.
  NewtonResult solve(const Mesh& x, Matrix& Y, Evaluation& ev) {
    col_.evaluate(x, Y, ev);
    if (!ev.finite) {
      throw SolverFailure("the rate function or the boundary conditions are not finite at the values on a mesh of " +
                          std::to_string(x.size()) + " points");
    }
    jacobians_ = 0;
    bool factored = false;
    bool fresh = false;
    bool haveNext = false;
    for (int iteration = 0; iteration < kMaxNewtonPerMesh; ++iteration) {
      if (col_.equationsSolved(x, Y, ev)) return NewtonResult::Solved;
      if (!factored) {
        if (!refactor(x, Y, ev)) return jacobians_ > kMaxJacobiansPerMesh ? NewtonResult::Diverged : NewtonResult::Singular;
        factored = fresh = true;
        haveNext = false;
      }
      if (haveNext) {
        delta_.swap(next_);
      } else {
        correction(ev, delta_);
      }
      if (!delta_.allFinite()) return NewtonResult::Singular;
      double norm = col_.correctionNorm(delta_, Y);

      double lambda = 1;
      double nextNorm = std::numeric_limits<double>::infinity();
      for (;;) {
        trialY_ = Y + lambda * Eigen::Map<const Matrix>(delta_.data(), Y.rows(), Y.cols());
        col_.evaluate(x, trialY_, trial_);
        nextNorm = std::numeric_limits<double>::infinity();
        if (trial_.finite) {
          correction(trial_, next_);
          if (next_.allFinite()) nextNorm = col_.correctionNorm(next_, trialY_);
        }
        const bool solved = trial_.finite && col_.equationsSolved(x, trialY_, trial_);
        if (solved || nextNorm <= (1 - lambda / 2) * norm || norm <= kStagnation) break;
        if (!fresh) {
          // The kept factorization no longer serves: renew it at Y and start the step again.
          if (!refactor(x, Y, ev)) {
            return jacobians_ > kMaxJacobiansPerMesh ? NewtonResult::Diverged : NewtonResult::Singular;
          }
          fresh = true;
          correction(ev, delta_);
          if (!delta_.allFinite()) return NewtonResult::Singular;
          norm = col_.correctionNorm(delta_, Y);
          lambda = 1;
          continue;
        }
        lambda /= 2;
        if (lambda < kMinDamping) return NewtonResult::Diverged;
      }
      Y.swap(trialY_);
      std::swap(ev, trial_);
      ++stats_.newtonIterations;
      if (norm <= kStagnation) return ev.finite ? NewtonResult::Solved : NewtonResult::Diverged;
      // Keep the factorization while full steps contract well: the next correction is then the
      // one just computed at the new values.
      if (lambda == 1 && nextNorm <= kKeepFactorization * norm) {
        haveNext = true;
        fresh = false;
      } else {
        factored = false;
      }
    }
    return NewtonResult::Diverged;
  }

 private:
  bool refactor(const Mesh& x, const Matrix& Y, const Evaluation& ev) {
    if (++jacobians_ > kMaxJacobiansPerMesh) return false;
    return col_.factorJacobian(x, Y, ev, solver_);
  }
  void correction(const Evaluation& ev, Vector& d) {
    d = -ev.phi;
    solver_.solve(d);
  }

  Collocation& col_;
  BvpStats& stats_;
  BlockSolver solver_;
  int jacobians_ = 0;
  Vector delta_, next_;
  Matrix trialY_;
  Evaluation trial_;
};

void checkOptions(const BvpOptions& opts) {
  if (!(opts.relTol > 0) || !std::isfinite(opts.relTol)) {
    throw SolverFailure("RelTol must be a positive finite number, not " + number(opts.relTol));
  }
  if (!(opts.absTol > 0) || !std::isfinite(opts.absTol)) {
    throw SolverFailure("AbsTol must be a positive finite number, not " + number(opts.absTol));
  }
  if (opts.nMax && *opts.nMax < 2) throw SolverFailure("NMax must be at least 2, not " + std::to_string(*opts.nMax));
  if (!(opts.minJumpBracket >= 0) || !std::isfinite(opts.minJumpBracket)) {
    throw SolverFailure("MinJumpBracket must be a finite number of at least 0, not " + number(opts.minJumpBracket));
  }
}

void record(BvpSolution& sol, const Mesh& x, const Matrix& Y, double maxResidual) {
  sol.x = x;
  sol.y = Y;
  sol.stats.maxResidual = maxResidual;
  sol.stats.meshPoints = x.size();
}

// The mesh points (and their columns) at the given positions.
void selectPoints(const Mesh& x, const Matrix& Y, const std::vector<std::size_t>& at, Mesh& xs, Matrix& Ys) {
  xs.resize(at.size());
  Ys.resize(Y.rows(), static_cast<Eigen::Index>(at.size()));
  for (std::size_t j = 0; j < at.size(); ++j) {
    xs[j] = x[at[j]];
    Ys.col(static_cast<Eigen::Index>(j)) = Y.col(static_cast<Eigen::Index>(at[j]));
  }
}

// Where the guess already satisfies the equations well, the mesh is thinned before the first
// solve: a guess sampled densely from a trajectory needs far fewer points. Each pass tries to
// merge the intervals in pairs and keeps a merge when the guess's residual on the merged interval
// is below a tenth of RelTol, or no larger than on the two intervals it replaces. The merged
// residual is measured, not predicted: rounding noise in a dense guess (values printed to a few
// decimals) makes a residual that grows as the intervals shrink, and merging then helps.
void thinGuess(Collocation& col, Mesh& x, Matrix& Y, Evaluation& ev) {
  for (int pass = 0; pass < kMaxThinningPasses && x.size() > 2; ++pass) {
    col.evaluate(x, Y, ev);
    const Vector pieces = col.intervalResiduals(x, Y, ev);
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < x.size(); k += 2) kept.push_back(k);
    if (kept.back() != x.size() - 1) kept.push_back(x.size() - 1);
    Mesh pairs;
    Matrix pairsY;
    selectPoints(x, Y, kept, pairs, pairsY);
    col.evaluate(pairs, pairsY, ev);
    if (!ev.finite) return;
    const Vector merged = col.intervalResiduals(pairs, pairsY, ev);
    std::vector<std::size_t> next{0};
    for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
      if (kept[j + 1] - kept[j] == 2) {  // a pair; the last interval may stand alone
        const auto left = static_cast<Eigen::Index>(kept[j]);
        const double allowed = std::max(kMergeShare * col.relTol(), std::max(pieces(left), pieces(left + 1)));
        if (merged(static_cast<Eigen::Index>(j)) > allowed) next.push_back(kept[j] + 1);
      }
      next.push_back(kept[j + 1]);
    }
    if (next.size() == x.size()) return;
    Mesh thinned;
    Matrix thinnedY;
    selectPoints(x, Y, next, thinned, thinnedY);
    x.swap(thinned);
    Y.swap(thinnedY);
  }
}

// The residuals that steer the mesh. An interval that holds a jump of f and is already too short
// to bracket it minWidth wide is as resolved as the caller allows: its residual counts as just
// meeting the tolerance, so that it is neither split nor merged, and the rest of the mesh decides.
Vector settleNarrowJumps(Collocation& col, const Mesh& x, const Matrix& Y, const Evaluation& ev,
                         const Vector& residuals, double minWidth) {
  Vector controlled = residuals;
  if (minWidth <= 0) return controlled;
  for (Eigen::Index i = 0; i < residuals.size(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (residuals(i) <= col.relTol() || std::abs(x[k + 1] - x[k]) >= bvp::kJumpSamples * minWidth) continue;
    if (col.jumpBracket(x, Y, ev, i).has_value()) controlled(i) = col.relTol();
  }
  return controlled;
}

void solveProblem(const BvpRateFn& f, const BcFn& bc, const std::vector<double>& xinit, const Matrix& yinit,
                  const BvpOptions& opts, BvpSolution& sol) {
  checkOptions(opts);
  Mesh x;
  Matrix Y;
  bvp::prepareGuess(xinit, yinit, x, Y);
  const Eigen::Index n = Y.rows();
  const std::size_t nMax = opts.nMax.value_or(static_cast<std::size_t>(10000 / n));
  if (x.size() > nMax) {
    throw SolverFailure("the initial mesh has " + std::to_string(x.size()) + " distinct points, more than NMax = " +
                        std::to_string(nMax));
  }
  // Below about a hundred units of roundoff the residual cannot be resolved.
  const double relTol = std::max(opts.relTol, 100 * std::numeric_limits<double>::epsilon());
  Collocation col(f, bc, opts.bcJacobian, n, relTol, opts.absTol, sol.stats);
  Evaluation ev;

  col.evaluate(x, Y, ev);
  if (!ev.finite) throw SolverFailure("the rate function or the boundary conditions are not finite at the initial guess");
  thinGuess(col, x, Y, ev);

  Newton newton(col, sol.stats);
  for (int change = 0;; ++change) {
    switch (newton.solve(x, Y, ev)) {
      case NewtonResult::Singular:
        throw SolverFailure("unable to solve the collocation equations: the Jacobian is singular on a mesh of " +
                            std::to_string(x.size()) + " points");
      case NewtonResult::Diverged:
        throw SolverFailure("unable to solve the collocation equations: Newton's method did not converge on a mesh of " +
                            std::to_string(x.size()) + " points");
      case NewtonResult::Solved:
        break;
    }
    const Vector residuals = col.intervalResiduals(x, Y, ev);
    const double maxResidual = residuals.maxCoeff();
    record(sol, x, Y, maxResidual);
    const Vector controlled = settleNarrowJumps(col, x, Y, ev, residuals, opts.minJumpBracket);
    if (controlled.maxCoeff() <= relTol) {
      sol.status = BvpStatus::Converged;
      return;
    }
    if (change == kMaxMeshChanges) {
      sol.status = BvpStatus::Warning;
      sol.warningId = kBvpMaxRefinements;
      sol.message = "the tolerance was not met after " + std::to_string(kMaxMeshChanges) +
                    " changes of the mesh; the largest residual is " + number(maxResidual);
      return;
    }
    bvp::JumpBrackets jumps(x.size() - 1);
    for (Eigen::Index i = 0; i < controlled.size(); ++i) {
      if (controlled(i) > relTol) jumps[static_cast<std::size_t>(i)] = col.jumpBracket(x, Y, ev, i, opts.minJumpBracket);
    }
    const Mesh next = bvp::nextMesh(x, controlled, relTol, true, true, jumps);
    if (next.size() > nMax) {
      sol.status = BvpStatus::Warning;
      sol.warningId = kBvpMaxMeshPoints;
      sol.message = "the tolerance cannot be met within NMax = " + std::to_string(nMax) +
                    " mesh points; the largest residual is " + number(maxResidual) + " on a mesh of " +
                    std::to_string(x.size()) + " points";
      return;
    }
    Y = bvp::carryOver(x, Y, ev.F, next);
    x = next;
    ++sol.stats.meshRefinements;
  }
}

}  // namespace

BvpSolution bvp4c(const BvpRateFn& f, const BcFn& bc, const std::vector<double>& xinit, const Matrix& yinit,
                  const BvpOptions& opts) {
  BvpSolution sol;
  try {
    solveProblem(f, bc, xinit, yinit, opts, sol);
  } catch (const SolverFailure& failure) {
    sol.status = BvpStatus::Error;
    sol.warningId.clear();
    sol.message = failure.what();
  }
  return sol;
}

Vector bvpEvaluate(const BvpRateFn& f, const BvpSolution& sol, double x) {
  const std::size_t M = sol.x.size();
  if (M < 2) throw std::invalid_argument("bvpEvaluate: the solution has no mesh");
  const double direction = sol.x.back() > sol.x.front() ? 1.0 : -1.0;
  std::size_t i = 0;
  while (i + 2 < M && (x - sol.x[i + 1]) * direction > 0) ++i;
  const auto left = static_cast<Eigen::Index>(i);
  Vector y0 = sol.y.col(left), y1 = sol.y.col(left + 1);
  Vector f0(y0.size()), f1(y1.size()), value;
  f(sol.x[i], y0, f0);
  f(sol.x[i + 1], y1, f1);
  const double h = sol.x[i + 1] - sol.x[i];
  bvp::hermite(h, (x - sol.x[i]) / h, y0, y1, f0, f1, value, nullptr);
  return value;
}

}  // namespace odesuite
