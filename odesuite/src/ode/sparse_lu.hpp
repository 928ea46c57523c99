// The iteration matrix M = I - alpha*J of the stiff methods factored by a sparse LU, for a
// Jacobian of a fixed sparsity pattern: the pattern of M (J's and the diagonal) is analysed
// once, when the object is made (fill-reducing ordering, symbolic structure), and each
// factorization after that is numeric only. The same contract as IterationMatrix: factor
// reports a singular or non-finite matrix instead of handing out an unusable factorization.
//
// Two backends. KLU (SuiteSparse, when the build found it; bench_sparse_lu measured it fastest
// on the model's matrix) chooses the ordering and the pivots; its factors are kept, and the
// refactorizations and solves after are done here with that pivot order while every pivot
// passes partial pivoting's threshold test, KLU factoring afresh, pivoting anew, when one
// fails it. A refactorization forms I - alpha*J from J's values as it scatters each column,
// with no matrix assembled between. Eigen's SparseLU with a COLAMD ordering is the fallback.
#pragma once

#include "odesuite/sparsity.hpp"

#include <memory>
#include <vector>

namespace odesuite::detail {

enum class SparseLuKind { Klu, EigenSparseLU };

// Whether this build has the kind (Eigen's always; KLU when SuiteSparse was found).
bool sparseLuAvailable(SparseLuKind kind);
// KLU when available, else Eigen's.
SparseLuKind preferredSparseLu();

class SparseIterationMatrix {
 public:
  // Analyses the pattern of I - alpha*J for Jacobians of `jacobianPattern` (square). Throws
  // std::invalid_argument for a kind this build does not have.
  explicit SparseIterationMatrix(const SparsityPattern& jacobianPattern, SparseLuKind kind = preferredSparseLu());
  ~SparseIterationMatrix();
  SparseIterationMatrix(const SparseIterationMatrix&) = delete;
  SparseIterationMatrix& operator=(const SparseIterationMatrix&) = delete;

  // Factors I - alpha*J, J holding the pattern's structure (or, dense, read at the pattern's
  // entries only). False when the matrix is singular to working precision or holds values that
  // are not finite; the factorization is then unusable.
  bool factor(const SparseMatrix& J, double alpha);
  bool factor(const Matrix& J, double alpha);
  // As factor(J, alpha) for a J whose structure the caller has checked to be the pattern's: a
  // stiff method factors the same Jacobian for many step sizes.
  bool factorOfPattern(const SparseMatrix& J, double alpha);
  // x = M^-1 rhs with the last factorization (x may be rhs itself); NaN when it is unusable.
  void solve(const Vector& rhs, Vector& x) const;

  bool usable() const { return usable_; }
  double alpha() const { return alpha_; }
  SparseLuKind kind() const { return kind_; }
  // Symbolic analyses of the pattern so far (one, made by the constructor), and factorizations
  // that chose their pivots (Eigen's: every one; KLU: the first and those after a refactorization
  // whose pivots had grown too much).
  long analyses() const;
  long pivotings() const;
  // The columns at the end of the factors that fill completely, eliminated and solved as
  // contiguous columns (KLU's kept factors only; 0 otherwise).
  int denseTrailingColumns() const;

  class Backend;

 private:
  template <class EntryOfJ>
  bool assembleAndFactor(double alpha, EntryOfJ entry);

  SparseLuKind kind_;
  SparsityPattern jacobianPattern_;
  // I - alpha*J, the pattern of J and the diagonal: assembled where the backend cannot form it
  // in its own storage (KLU refactoring with a kept pivot order forms it there from J).
  SparseMatrix m_;
  std::vector<Index> positionOfEntry_;   // where each entry of J's pattern sits in m_
  std::vector<Index> positionOfDiagonal_;
  std::unique_ptr<Backend> backend_;
  double alpha_ = 0;
  bool usable_ = false;
};

}  // namespace odesuite::detail
