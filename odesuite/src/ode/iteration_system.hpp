// The Jacobian of a stiff method and its iteration matrix I - alpha*J, in the form the options
// chose: the Jacobian from the caller's dense or compressed function, or by differences, column
// by column or, with a pattern, one group of structurally orthogonal columns per evaluation; the
// iteration matrix factored densely (LU with partial pivoting) or by a sparse LU whose symbolic
// analysis is done once. Every form works in storage sized once.
#pragma once

#include "ode/integrator_core.hpp"
#include "ode/jacobian.hpp"
#include "ode/sparse_lu.hpp"
#include "odesuite/sparsity.hpp"

#include <Eigen/LU>

#include <cmath>
#include <memory>
#include <optional>

namespace odesuite::detail {

// I - alpha*J and its LU factorization with partial pivoting, in fixed work storage.
class IterationMatrix {
 public:
  explicit IterationMatrix(Eigen::Index n);
  // Factors I - alpha*J. False when the matrix is singular to working precision or holds values
  // that are not finite; the factorization is then unusable.
  bool factor(const Matrix& J, double alpha);
  void solve(const Vector& rhs, Vector& x) const { x.noalias() = lu_.solve(rhs); }
  // True when the factorization is usable and of alpha to within the relative share given.
  bool factoredNear(double alpha, double share) const {
    return usable_ && std::abs(alpha - alpha_) <= share * std::abs(alpha_);
  }
  void invalidate() { usable_ = false; }
  double alpha() const { return alpha_; }

 private:
  Matrix m_;
  Eigen::PartialPivLU<Matrix> lu_;
  double alpha_ = 0;
  bool usable_ = false;
};

class IterationSystem {
 public:
  explicit IterationSystem(const Problem& p);

  // J at (t, y), where fy = f(t, y). Returns the evaluations of f it made (none when the caller
  // gives the Jacobian). Throws InvalidOptions when the caller's function leaves a matrix of
  // another size or structure.
  long formJacobian(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold);

  // out = J x with the last Jacobian.
  void multiply(const Vector& x, Vector& out) const;

  // Factors I - alpha*J with the last Jacobian; false when that matrix is singular.
  bool factor(double alpha);
  // x = (I - alpha*J)^-1 rhs with the last factorization.
  void solve(const Vector& rhs, Vector& x) const;
  // True when the factorization is usable and of alpha to within the relative share given.
  bool factoredNear(double alpha, double share) const {
    return usable_ && std::abs(alpha - alpha_) <= share * std::abs(alpha_);
  }
  void invalidate() { usable_ = false; }
  double alpha() const { return alpha_; }
  bool sparse() const { return sparseLu_ != nullptr; }

 private:
  // Where the Jacobian comes from, and so whether it is held dense (J_) or compressed (Js_).
  enum class Source { CallerDense, CallerSparse, GroupedDifferences, Differences };
  static Source sourceOf(const Problem& p);
  bool compressed() const { return source_ == Source::CallerSparse || source_ == Source::GroupedDifferences; }
  void checkCallerMatrix() const;

  const Problem& p_;
  Source source_;
  std::optional<DifferenceJacobian> differences_;
  std::optional<GroupedDifferenceJacobian> grouped_;
  Matrix J_;         // the Jacobian when it comes dense, or a dense copy for a dense factorization
  SparseMatrix Js_;  // the Jacobian when it comes compressed
  std::optional<IterationMatrix> denseLu_;
  std::unique_ptr<SparseIterationMatrix> sparseLu_;
  double alpha_ = 0;
  bool usable_ = false;
};

}  // namespace odesuite::detail
