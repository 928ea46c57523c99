/*
 * Holds a stiff method's Jacobian and factors the iteration matrix built from it. The Jacobian's
 * source and the kind of factorization are chosen separately at construction, so a compressed
 * Jacobian may feed a dense LU and a dense one a sparse LU. The calls go in order: form the
 * Jacobian, factor for a given alpha, then solve as often as needed. A new Jacobian makes the old
 * factorization count as unusable.
 */
#include "ode/iteration_system.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace odesuite::detail {

IterationMatrix::IterationMatrix(Eigen::Index n) : m_(n, n), lu_(n) {}

bool IterationMatrix::factor(const Matrix& J, double alpha) {
  // Builds I - alpha*J in place: for one equation with J = -100 and alpha = 0.01 the entry becomes
  // 1 + 1 = 2.
  m_.noalias() = -alpha * J;
  m_.diagonal().array() += 1.0;
  lu_.compute(m_);
  alpha_ = alpha;
  // With partial pivoting a singular matrix shows as a pivot that is zero or negligible next to
  // the largest one.
  const Matrix& lu = lu_.matrixLU();
  double largest = 0, smallest = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < lu.rows(); ++i) {
    const double pivot = std::abs(lu(i, i));
    // Checked for each pivot because std::max and std::min, called in this order, would drop a NaN
    // and let the matrix pass.
    if (!std::isfinite(pivot)) {
      usable_ = false;
      return false;
    }
    largest = std::max(largest, pivot);
    smallest = std::min(smallest, pivot);
  }
  // The bound grows with the size: for 100 equations the smallest pivot must exceed about 2.2e-14
  // of the largest.
  usable_ = largest > 0 && smallest > static_cast<double>(lu.rows()) * std::numeric_limits<double>::epsilon() * largest;
  return usable_;
}

IterationSystem::Source IterationSystem::sourceOf(const Problem& p) {
  if (p.jacobian) return Source::CallerDense;
  if (p.sparseJacobian) return Source::CallerSparse;
  return p.pattern ? Source::GroupedDifferences : Source::Differences;
}

IterationSystem::IterationSystem(const Problem& p) : p_(p), source_(sourceOf(p)) {
  const auto n = static_cast<Eigen::Index>(p.n);
  if (source_ == Source::Differences) differences_.emplace(n);
  if (source_ == Source::GroupedDifferences) grouped_.emplace(*p.pattern);
  if (compressed()) Js_ = p.pattern->matrix();
  // A pattern exists here, because checkInputs settles on Sparse only when one was given.
  if (p.linearAlgebra == LinearAlgebra::Sparse)
    sparseLu_ = std::make_unique<SparseIterationMatrix>(*p.pattern);
  else
    denseLu_.emplace(n);
  // The dense n x n storage is skipped when a compressed Jacobian goes straight to the sparse LU.
  if (!compressed() || denseLu_) J_.resize(n, n);
}

void IterationSystem::checkCallerMatrix() const {
  const auto n = static_cast<Eigen::Index>(p_.n);
  // A matrix of another size would be factored past its end, one of another structure read at
  // the wrong places.
  if (source_ == Source::CallerDense && (J_.rows() != n || J_.cols() != n))
    throw InvalidOptions("the Jacobian function left a " + std::to_string(J_.rows()) + " x " +
                         std::to_string(J_.cols()) + " matrix for " + std::to_string(n) + " equations");
  if (source_ == Source::CallerSparse && !p_.pattern->isStructureOf(Js_))
    throw InvalidOptions("the sparse Jacobian function left a matrix whose structure is not the Jacobian pattern's");
}

long IterationSystem::formJacobian(const RateFn& f, double t, const Vector& y, const Vector& fy,
                                   const Vector& threshold) {
  long evaluations = 0;
  switch (source_) {
    case Source::CallerDense:
      (*p_.jacobian)(t, y, J_);
      break;
    case Source::CallerSparse:
      (*p_.sparseJacobian)(t, y, Js_);
      break;
    case Source::GroupedDifferences:
      evaluations = grouped_->compute(f, t, y, fy, threshold, Js_);
      break;
    case Source::Differences:
      evaluations = differences_->compute(f, t, y, fy, threshold, J_);
      break;
  }
  checkCallerMatrix();
  // The dense LU reads J_, so a compressed Jacobian is expanded into it first.
  if (compressed() && denseLu_) J_ = Js_;
  // The factors still belong to the previous Jacobian; factoredNear() reports false until factor()
  // runs again.
  usable_ = false;
  return evaluations;
}

void IterationSystem::multiply(const Vector& x, Vector& out) const {
  // out must not be the same vector as x, since noalias() writes the product without a temporary.
  if (compressed())
    out.noalias() = Js_ * x;
  else
    out.noalias() = J_ * x;
}

bool IterationSystem::factor(double alpha) {
  // Recorded even if factoring fails; usable_ tells whether the factors may be used.
  alpha_ = alpha;
  if (denseLu_)
    usable_ = denseLu_->factor(J_, alpha);
  else
    // Js_ has the pattern's structure: made from it, and checked after each caller's Jacobian.
    usable_ = compressed() ? sparseLu_->factorOfPattern(Js_, alpha) : sparseLu_->factor(J_, alpha);
  return usable_;
}

// Does not test usable_, so the caller must have seen factor() succeed.
void IterationSystem::solve(const Vector& rhs, Vector& x) const {
  if (denseLu_)
    denseLu_->solve(rhs, x);
  else
    sparseLu_->solve(rhs, x);
}

}  // namespace odesuite::detail
