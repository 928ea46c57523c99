// The sparsity pattern of a matrix, and how the iteration matrix of a stiff method is factored:
// what the integrators' options take to use the structure of a Jacobian.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <utility>
#include <vector>

namespace odesuite {

using Index = Eigen::Index;
using SparseMatrix = Eigen::SparseMatrix<double>;  // column-compressed

// Which entries of a rows-by-cols matrix may be non-zero, stored by columns with the rows of
// each column ascending: the layout of a compressed SparseMatrix.
class SparsityPattern {
 public:
  SparsityPattern() = default;
  // From (row, column) pairs, in any order; repeated pairs count once. Throws
  // std::invalid_argument for a pair outside the matrix.
  SparsityPattern(Index rows, Index cols, const std::vector<std::pair<Index, Index>>& entries);

  static SparsityPattern dense(Index rows, Index cols);
  // The entries of m that are not zero.
  static SparsityPattern nonZerosOf(const Eigen::MatrixXd& m);
  // The stored entries of m, zeros included.
  static SparsityPattern structureOf(const SparseMatrix& m);

  Index rows() const { return rows_; }
  Index cols() const { return cols_; }
  Index nonZeros() const { return static_cast<Index>(rowIndex_.size()); }
  double density() const;
  bool contains(Index row, Index col) const;
  // The largest number of entries in one row (a lower bound on the number of column groups).
  Index maxPerRow() const;

  // Column j's entries are rowIndex()[k] for columnStart()[j] <= k < columnStart()[j + 1].
  const std::vector<Index>& columnStart() const { return columnStart_; }
  const std::vector<Index>& rowIndex() const { return rowIndex_; }

  // A compressed matrix with exactly these entries, every one holding `value`.
  SparseMatrix matrix(double value = 0) const;
  // True when m is compressed and stores exactly these entries, in this order.
  bool isStructureOf(const SparseMatrix& m) const;

  friend bool operator==(const SparsityPattern& a, const SparsityPattern& b) = default;

 private:
  Index rows_ = 0;
  Index cols_ = 0;
  std::vector<Index> columnStart_ = {0};
  std::vector<Index> rowIndex_;
};

// How the iteration matrix I - alpha*J of a stiff method is factored.
enum class LinearAlgebra {
  Automatic,  // by size and density, see chooseLinearAlgebra
  Dense,      // LU with partial pivoting of the full matrix
  Sparse,     // sparse LU with a fill-reducing ordering, analysed once per pattern
};

}  // namespace odesuite
