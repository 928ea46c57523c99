// The discrete problem of the collocation method on one mesh: the collocation residual, its
// Jacobian (eliminated as it is formed), the Newton measures and the residual of the continuous
// solution. Internal to the solver.
#pragma once

#include "odesuite/bvp4c.hpp"
#include "bvp/block_solver.hpp"
#include "ode/jacobian.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace odesuite::bvp {

// A failure of the solver itself (bad input, singular Jacobian, no convergence). It becomes
// status Error; exceptions of the callbacks pass through untouched.
class SolverFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Mesh = std::vector<double>;

// What one evaluation of the collocation equations at the values Y leaves: f at the mesh points,
// the midpoint values of the cubic and f there, and the stacked residual [bc; Phi_0; ...].
struct Evaluation {
  Matrix F;    // n x N
  Matrix Ym;   // n x (N - 1)
  Matrix Fm;   // n x (N - 1)
  Vector phi;  // n N
  bool finite = true;
};

// The samples across an interval with which a jump of f is searched for: a bracket starts as one
// of these cells, so an interval shorter than this many times the smallest bracket gets none.
inline constexpr int kJumpSamples = 8;

class Collocation {
 public:
  Collocation(const BvpRateFn& f, const BcFn& bc, const BcJacobianFn& bcJacobian, Eigen::Index n, double relTol,
              double absTol, BvpStats& stats);

  Eigen::Index size() const { return n_; }
  double relTol() const { return relTol_; }

  // f(x, y) into out, counted and checked for size.
  void rate(double x, const Vector& y, Vector& out);

  // Evaluates the collocation equations at Y on the mesh.
  void evaluate(const Mesh& x, const Matrix& Y, Evaluation& ev);

  // True when the equations hold closely enough that the Newton error is a small part of the
  // residual allowed: the midpoint residual (1.5 Phi_i / h_i, scaled) weighted as in the residual
  // norm is below a tenth of RelTol on every interval, and the boundary residuals are small.
  bool equationsSolved(const Mesh& x, const Matrix& Y, const Evaluation& ev) const;

  // Forms the Jacobian at Y by the integrators' finite differences of f (a column lost in
  // round-off is formed again with a larger increment) and factors it into the solver.
  // False when it is singular.
  bool factorJacobian(const Mesh& x, const Matrix& Y, const Evaluation& ev, BlockSolver& solver);

  // The max norm of a correction (stacked like the unknowns) scaled by 1/max(|y|, AbsTol/RelTol).
  double correctionNorm(const Vector& d, const Matrix& Y) const;

  // The residual norm of the continuous solution on every interval (needs ev at Y).
  Vector intervalResiduals(const Mesh& x, const Matrix& Y, const Evaluation& ev);

  // Where f jumps inside interval i, the residual of the cubic jumps at that very point, whatever
  // the cubic. Bisection on the scaled residual finds such a jump; the result is a bracket
  // [left, right] narrow enough that the interval it makes meets the tolerance, but not narrower
  // than minWidth, or nothing when the residual varies smoothly.
  std::optional<std::pair<double, double>> jumpBracket(const Mesh& x, const Matrix& Y, const Evaluation& ev,
                                                       Eigen::Index i, double minWidth = 0);

 private:
  void rateJacobian(double x, const Vector& y, const Vector& fy, Matrix& J);
  void boundaryJacobians(const Vector& ya, const Vector& yb, Matrix& Ba, Matrix& Bb);
  void boundary(const Vector& ya, const Vector& yb, Vector& res);
  double scaled(double r, double f) const;
  // The scaled residual of the cubic of an interval at fraction s, into out.
  void scaledResidualAt(double x0, double h, double s, const Vector& y0, const Vector& y1, const Vector& f0,
                        const Vector& f1, Vector& out);

  const BvpRateFn& f_;
  const BcFn& bc_;
  const BcJacobianFn& bcJacobian_;
  Eigen::Index n_;
  double relTol_;
  double absTol_;
  double threshold_;    // AbsTol / RelTol: the floor of the scale of y and of f
  Vector thresholds_;   // the same for every component, as the difference Jacobians take it
  BvpStats& stats_;
  RateFn countedRate_;  // f through rate(): counted and checked for size
  // Difference Jacobians of f and of the boundary conditions at either end; each keeps the
  // increments its columns needed for the next time.
  detail::DifferenceJacobian rateDifferences_, yaDifferences_, ybDifferences_;
  // Work storage, sized once per problem.
  Vector y_, fy_, ya_, yb_, g_, slope_;
  Matrix Jl_, Jr_, Jm_, S_, R_, Ba_, Bb_;
};

// The cubic of interval [x0, x1] that interpolates y and f at both ends, at fraction s of the
// interval: value and derivative (with respect to x).
void hermite(double h, double s, const Vector& y0, const Vector& y1, const Vector& f0, const Vector& f1,
             Vector& value, Vector* slope);

}  // namespace odesuite::bvp
