// odesuite: the collocation solver for two-point boundary value problems
//
//     y'(x) = f(x, y),   bc(y(a), y(b)) = 0,   x in [a, b],  y of n components.
//
// Method: the three-stage Lobatto IIIa formula (Kierzenka & Shampine, ACM TOMS 27 (2001)
// 299-316). The solution is a continuous piecewise cubic that satisfies the equations at the ends
// and the middle of every mesh interval. The collocation equations of the whole mesh are solved
// by a damped Newton method whose linear systems are eliminated block by block (the Jacobian is
// almost block diagonal, with the boundary conditions coupling the first and last blocks). The
// residual of the continuous solution, r(x) = S'(x) - f(x, S(x)), is scaled componentwise by
// 1 / max(|f|, AbsTol/RelTol); on every interval its L2 norm (five-point Lobatto quadrature)
// must not exceed RelTol. The mesh is refined where that norm is large and coarsened where it is
// small, never beyond NMax points.
//
// The library knows nothing of any particular model. It reports its outcome in the result and
// never prints; an exception thrown by a callback propagates to the caller unchanged.
#pragma once

#include "odesuite/odesuite.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace odesuite {

// The right-hand side: writes f(x, y) into f, which arrives sized like y.
using BvpRateFn = std::function<void(double x, const Vector& y, Vector& f)>;
// The boundary conditions: writes the n residuals into res, which arrives sized n.
using BcFn = std::function<void(const Vector& ya, const Vector& yb, Vector& res)>;
// The Jacobians of the boundary conditions with respect to ya and yb; both arrive n x n.
using BcJacobianFn = std::function<void(const Vector& ya, const Vector& yb, Matrix& dBCdya, Matrix& dBCdyb)>;

struct BvpOptions {
  double relTol = 1e-3;
  double absTol = 1e-6;
  std::optional<std::size_t> nMax;  // unset: floor(10000 / n)
  BcJacobianFn bcJacobian;          // unset: finite differences of bc
  // Where f jumps inside an interval, the mesh gets two points around the jump, narrowed towards
  // it until the interval between them meets the tolerance, but never closer than this to each
  // other or to the interval's ends (0: down to roundoff). A caller that prints the mesh with a
  // fixed number of decimals keeps it distinct as printed with a few units of the last one.
  double minJumpBracket = 0;
};

enum class BvpStatus {
  Converged,  // the residual meets the tolerance on every interval
  Warning,    // a solution is returned but did not meet the tolerance; see warningId and message
  Error,      // no solution: invalid input, a singular Jacobian, or Newton's method failed
};

struct BvpStats {
  int newtonIterations = 0;  // Newton corrections applied, over all meshes
  int meshRefinements = 0;   // meshes changed after a solve whose residual was too large
  int jacobians = 0;         // global Jacobians formed (finite differences of f at every node)
  long rateEvals = 0;        // evaluations of f, Jacobian columns included
  long bcEvals = 0;          // evaluations of bc, finite-difference columns included
  double maxResidual = 0;    // largest interval residual of the returned solution
  std::size_t meshPoints = 0;
};

struct BvpSolution {
  std::vector<double> x;  // the final mesh
  Matrix y;               // n x M: column k is the solution at x[k]
  BvpStatus status = BvpStatus::Error;
  std::string warningId;  // set with status Warning, e.g. "odesuite:bvp4c:MaxMeshPoints"
  std::string message;    // why the status is Warning or Error; empty when Converged
  BvpStats stats;
};

// Warning identifiers.
inline constexpr const char* kBvpMaxMeshPoints = "odesuite:bvp4c:MaxMeshPoints";
inline constexpr const char* kBvpMaxRefinements = "odesuite:bvp4c:MaxRefinements";

// The solver's identifier, beside the integrators' (integratorIds), for a program that picks the
// library's methods by name.
inline constexpr std::string_view bvp4cId = "bvp4c";

// Solves the problem from the initial guess (xinit, yinit), where column k of yinit (n rows) is
// the guess at xinit[k]. The mesh must be monotone, increasing or decreasing, with at least two
// distinct points. A run of equal mesh points (where two pieces of a trajectory meet) counts as
// one point: the first of the run is kept with its column. A guess that does not fit, a value
// that is not finite, invalid options or more than NMax distinct points give status Error with a
// message; nothing is thrown except by the callbacks.
BvpSolution bvp4c(const BvpRateFn& f, const BcFn& bc, const std::vector<double>& xinit, const Matrix& yinit,
                  const BvpOptions& opts);

// Evaluates the continuous solution (the piecewise cubic) at x within the mesh, using f to get
// the slopes at the ends of the interval that holds x. Used to check a solution between points.
Vector bvpEvaluate(const BvpRateFn& f, const BvpSolution& sol, double x);

}  // namespace odesuite
