/*
 * Finds which components of a rate function depend on which state components, and uses that
 * structure to difference Jacobians cheaply. A SparsityPattern holds compressed columns with
 * ascending, distinct rows, and the other parts rely on that order. probePattern discovers a
 * pattern by perturbing one component at a time, and colourColumns then groups columns that share
 * no row. GroupedDifferenceJacobian perturbs a whole group in one evaluation and writes the
 * quotients into a dense or a sparse matrix. chooseLinearAlgebra decides from size and entry count
 * which of the two kinds to use.
 */
#include "odesuite/sparsity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace odesuite {

// ---- the pattern -------------------------------------------------------------------------------

SparsityPattern::SparsityPattern(Index rows, Index cols, const std::vector<std::pair<Index, Index>>& entries)
    : rows_(rows), cols_(cols) {
  if (rows < 0 || cols < 0) throw std::invalid_argument("a sparsity pattern cannot have a negative size");
  std::vector<std::pair<Index, Index>> byColumn;
  byColumn.reserve(entries.size());
  for (const auto& [row, col] : entries) {
    if (row < 0 || row >= rows || col < 0 || col >= cols)
      throw std::invalid_argument("entry (" + std::to_string(row) + ", " + std::to_string(col) +
                                  ") lies outside a " + std::to_string(rows) + " by " + std::to_string(cols) +
                                  " sparsity pattern");
    // Stored as (column, row), so that the plain pair sort below orders by column first and by row
    // within it.
    byColumn.emplace_back(col, row);
  }
  std::sort(byColumn.begin(), byColumn.end());
  // Repeated entries merge here, so callers may list a position more than once, as probing does
  // when several trials find the same dependence.
  byColumn.erase(std::unique(byColumn.begin(), byColumn.end()), byColumn.end());
  columnStart_.assign(static_cast<std::size_t>(cols) + 1, 0);
  rowIndex_.reserve(byColumn.size());
  for (const auto& [col, row] : byColumn) {
    // Counts go one place to the right, so that the running sum turns them into starts: columns
    // with 2, 0 and 1 entries give 0, 2, 0, 1 and then 0, 2, 2, 3. An empty column has equal start
    // and end.
    ++columnStart_[static_cast<std::size_t>(col) + 1];
    rowIndex_.push_back(row);
  }
  std::partial_sum(columnStart_.begin(), columnStart_.end(), columnStart_.begin());
}

SparsityPattern SparsityPattern::dense(Index rows, Index cols) {
  std::vector<std::pair<Index, Index>> entries;
  for (Index j = 0; j < cols; ++j)
    for (Index i = 0; i < rows; ++i) entries.emplace_back(i, j);
  return SparsityPattern(rows, cols, entries);
}

// Tests values, so a NaN counts as non-zero and is kept.
SparsityPattern SparsityPattern::nonZerosOf(const Matrix& m) {
  std::vector<std::pair<Index, Index>> entries;
  for (Index j = 0; j < m.cols(); ++j)
    for (Index i = 0; i < m.rows(); ++i)
      if (m(i, j) != 0) entries.emplace_back(i, j);
  return SparsityPattern(m.rows(), m.cols(), entries);
}

// Takes the stored entries whatever their values, explicit zeros included, unlike nonZerosOf.
SparsityPattern SparsityPattern::structureOf(const SparseMatrix& m) {
  std::vector<std::pair<Index, Index>> entries;
  for (Index j = 0; j < m.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(m, j); it; ++it) entries.emplace_back(it.row(), it.col());
  return SparsityPattern(m.rows(), m.cols(), entries);
}

double SparsityPattern::density() const {
  const double all = static_cast<double>(rows_) * static_cast<double>(cols_);
  return all > 0 ? static_cast<double>(nonZeros()) / all : 0.0;
}

bool SparsityPattern::contains(Index row, Index col) const {
  // The column is checked because it indexes columnStart_; a row out of range is simply not found
  // by the search, which needs the rows ascending.
  if (col < 0 || col >= cols_) return false;
  const auto begin = rowIndex_.begin() + columnStart_[static_cast<std::size_t>(col)];
  const auto end = rowIndex_.begin() + columnStart_[static_cast<std::size_t>(col) + 1];
  return std::binary_search(begin, end, row);
}

Index SparsityPattern::maxPerRow() const {
  std::vector<Index> perRow(static_cast<std::size_t>(rows_), 0);
  for (Index row : rowIndex_) ++perRow[static_cast<std::size_t>(row)];
  return perRow.empty() ? 0 : *std::max_element(perRow.begin(), perRow.end());
}

// True means that the k-th stored value of m belongs to the k-th entry of this pattern, which lets
// callers copy or write values by position alone. Compression and the entry count are tested
// first, because the comparisons below read m's index arrays as gapless and as long as the
// pattern's own.
bool SparsityPattern::isStructureOf(const SparseMatrix& m) const {
  if (m.rows() != rows_ || m.cols() != cols_ || !m.isCompressed() || m.nonZeros() != nonZeros()) return false;
  return std::equal(columnStart_.begin(), columnStart_.end(), m.outerIndexPtr()) &&
         std::equal(rowIndex_.begin(), rowIndex_.end(), m.innerIndexPtr());
}

SparseMatrix SparsityPattern::matrix(double value) const {
  SparseMatrix m(rows_, cols_);
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(rowIndex_.size());
  for (Index j = 0; j < cols_; ++j)
    for (Index k = columnStart_[static_cast<std::size_t>(j)]; k < columnStart_[static_cast<std::size_t>(j) + 1]; ++k)
      entries.emplace_back(rowIndex_[static_cast<std::size_t>(k)], j, value);
  // The entries are distinct, so no values are summed, and a value of zero is still stored. The
  // result passes isStructureOf.
  m.setFromTriplets(entries.begin(), entries.end());
  m.makeCompressed();
  return m;
}

// ---- probing -----------------------------------------------------------------------------------

namespace {

// A state near y: each component changed by a random share of at most `spread` (a zero stays
// near zero on the scale of the state's largest component, so it is probed off its axis too).
Vector nearbyState(const Vector& y, double spread, std::mt19937& rng) {
  std::uniform_real_distribution<double> share(-spread, spread);
  // At least 1, so that a state of zeros is moved too; the size test keeps maxCoeff from an empty
  // vector. With y = (200, 0) and a spread of 0.1, the first component lands between 180 and 220
  // and the second between -20 and 20.
  const double scale = y.size() > 0 ? std::max(y.cwiseAbs().maxCoeff(), 1.0) : 1.0;
  Vector z = y;
  for (Index j = 0; j < z.size(); ++j) z[j] = y[j] != 0 ? y[j] * (1 + share(rng)) : scale * share(rng);
  return z;
}

// A NaN against a number is a change; NaN against NaN is not.
bool changed(double before, double after) {
  return before != after && !(std::isnan(before) && std::isnan(after));
}

// Marks in `entries` every (i, j) for which f_i at z changes when z_j does.
long probeAt(const RateFn& f, double t, const Vector& z, double spread, std::mt19937& rng,
             std::vector<std::pair<Index, Index>>& entries) {
  // The share starts at a quarter of the spread rather than at zero, so that a draw cannot leave
  // the component practically where it was.
  std::uniform_real_distribution<double> share(spread / 4, spread);
  const Index n = z.size();
  Vector fz(n), zdel = z, fdel(n);
  f(t, z, fz);
  for (Index j = 0; j < n; ++j) {
    // The floor gives a zero or tiny component a displacement as well.
    const double base = std::max(std::abs(z[j]), 1e-3);
    zdel[j] = z[j] + share(rng) * base;
    f(t, zdel, fdel);
    // Put back from z exactly, so that the next evaluation differs from z in one component only.
    zdel[j] = z[j];
    // The comparison has no tolerance: a difference in the last digit already marks a dependence.
    for (Index i = 0; i < n; ++i)
      if (changed(fz[i], fdel[i])) entries.emplace_back(i, j);
  }
  // One evaluation at z and one for each component.
  return n + 1;
}

}  // namespace

SparsityPattern probePattern(const RateFn& f, double t, const Vector& y, const ProbeOptions& options,
                             long* evaluations) {
  if (options.trials < 1) throw std::invalid_argument("probing a sparsity pattern needs at least one trial");
  // A fixed seed repeats the same draws, so a deterministic f gives the same pattern on each run
  // of a build.
  std::mt19937 rng(options.seed);
  std::vector<std::pair<Index, Index>> entries;
  long count = 0;
  for (int trial = 0; trial < options.trials; ++trial) {
    // The trials add to one list, so the pattern is their union. Later states catch what y itself
    // hides: for f = y0 * y1 at y1 = 0, changing y0 has no effect, but once y1 has moved off zero
    // it does.
    const Vector z = trial == 0 ? y : nearbyState(y, options.spread, rng);
    count += probeAt(f, t, z, options.spread, rng, entries);
  }
  if (evaluations) *evaluations = count;
  return SparsityPattern(y.size(), y.size(), entries);
}

// ---- colouring ---------------------------------------------------------------------------------

namespace {

// The columns of each row: the pattern stored by rows.
std::vector<std::vector<Index>> columnsByRow(const SparsityPattern& p) {
  // Columns are visited in ascending order, so each row's list ascends too.
  std::vector<std::vector<Index>> rows(static_cast<std::size_t>(p.rows()));
  for (Index j = 0; j < p.cols(); ++j)
    for (Index k = p.columnStart()[static_cast<std::size_t>(j)]; k < p.columnStart()[static_cast<std::size_t>(j) + 1];
         ++k)
      rows[static_cast<std::size_t>(p.rowIndex()[static_cast<std::size_t>(k)])].push_back(j);
  return rows;
}

// First fit in the given order: each column takes the lowest group that no column sharing a
// row with it holds yet.
ColumnGroups firstFit(const SparsityPattern& p, const std::vector<std::vector<Index>>& rows,
                      const std::vector<Index>& order) {
  ColumnGroups g;
  g.groupOf.assign(static_cast<std::size_t>(p.cols()), -1);
  // Marks are column numbers rather than flags, so they need no clearing: a mark left by an
  // earlier column does not equal the current one. If columns 0 and 1 share a row and column 2
  // shares none, they get groups 0, 1 and 0.
  std::vector<Index> takenBy;  // takenBy[group] == column: that group is barred for the column
  for (Index j : order) {
    for (Index k = p.columnStart()[static_cast<std::size_t>(j)]; k < p.columnStart()[static_cast<std::size_t>(j) + 1];
         ++k)
      for (Index other : rows[static_cast<std::size_t>(p.rowIndex()[static_cast<std::size_t>(k)])]) {
        // Still -1 for columns not yet placed, the current one included; those bar nothing.
        const int group = g.groupOf[static_cast<std::size_t>(other)];
        if (group >= 0) takenBy[static_cast<std::size_t>(group)] = j;
      }
    int group = 0;
    while (group < static_cast<int>(takenBy.size()) && takenBy[static_cast<std::size_t>(group)] == j) ++group;
    // All existing groups are barred, so a new one opens; its mark of -1 matches no column.
    if (group == static_cast<int>(takenBy.size())) {
      takenBy.push_back(-1);
      g.columns.emplace_back();
    }
    g.groupOf[static_cast<std::size_t>(j)] = group;
  }
  // Filled in a separate pass by column number, so a group's columns ascend whatever order they
  // were placed in.
  for (Index j = 0; j < p.cols(); ++j) g.columns[static_cast<std::size_t>(g.groupOf[static_cast<std::size_t>(j)])].push_back(j);
  return g;
}

}  // namespace

// The number of groups found by first fit depends on the order of the columns, so two orders are
// tried and the smaller result kept. Fewer groups mean fewer evaluations per Jacobian. The stable
// sort leaves columns of equal length in natural order, and a tie between the results goes to the
// natural order.
ColumnGroups colourColumns(const SparsityPattern& pattern) {
  const auto rows = columnsByRow(pattern);
  std::vector<Index> natural(static_cast<std::size_t>(pattern.cols()));
  std::iota(natural.begin(), natural.end(), Index{0});
  std::vector<Index> longestFirst = natural;
  const auto length = [&](Index j) {
    return pattern.columnStart()[static_cast<std::size_t>(j) + 1] - pattern.columnStart()[static_cast<std::size_t>(j)];
  };
  std::stable_sort(longestFirst.begin(), longestFirst.end(), [&](Index a, Index b) { return length(a) > length(b); });
  ColumnGroups inOrder = firstFit(pattern, rows, natural);
  ColumnGroups byLength = firstFit(pattern, rows, longestFirst);
  return byLength.count() < inOrder.count() ? byLength : inOrder;
}

// ---- grouped differences -----------------------------------------------------------------------

GroupedDifferenceJacobian::GroupedDifferenceJacobian(SparsityPattern pattern)
    : pattern_(std::move(pattern)), groups_(colourColumns(pattern_)) {
  // The colouring has already run on pattern_, since the parameter was moved from; pattern_ must
  // therefore be initialised before groups_.
  if (pattern_.rows() != pattern_.cols())
    throw std::invalid_argument("a Jacobian's sparsity pattern must be square");
  const Index n = pattern_.cols();
  increment_.resize(n);
  ydel_.resize(n);
  fdel_.resize(n);
}

template <class Visit>
long GroupedDifferenceJacobian::differences(const RateFn& f, double t, const Vector& y, const Vector& fy,
                                            const Vector& threshold, Visit visit) {
  // About 1.5e-8, the usual balance for one-sided differences: a larger increment adds truncation
  // error, a smaller one more rounding error.
  const double factor = std::sqrt(std::numeric_limits<double>::epsilon());
  const auto& start = pattern_.columnStart();
  const auto& row = pattern_.rowIndex();
  ydel_ = y;
  for (const auto& group : groups_.columns) {
    for (Index j : group) {
      // The threshold stands in for y[j] when that is small, and must be positive where y[j] is
      // zero, or the increment would be zero and the quotient meaningless.
      const double size = factor * std::max(std::abs(y[j]), threshold[j]);
      // Moves away from zero, so the perturbed component keeps its sign: -2 becomes about
      // -2.00000003.
      ydel_[j] = y[j] + (y[j] < 0 ? -size : size);
      // The sum above is rounded, so dividing by size instead would carry that rounding into the
      // quotient.
      increment_[j] = ydel_[j] - y[j];  // the increment as represented
    }
    // One call serves the whole group: its columns share no row, so a change in component i of a
    // column's pattern comes from that column alone. This holds only if the pattern covers every
    // dependence of f, and fy must be f at the same t and y.
    f(t, ydel_, fdel_);
    for (Index j : group) {
      for (Index k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k) {
        const Index i = row[static_cast<std::size_t>(k)];
        visit(k, i, j, (fdel_[i] - fy[i]) / increment_[j]);
      }
      // Restored before the next group, which must see only its own columns displaced.
      ydel_[j] = y[j];
    }
  }
  return groups_.count();
}

long GroupedDifferenceJacobian::compute(const RateFn& f, double t, const Vector& y, const Vector& fy,
                                        const Vector& threshold, Matrix& J) {
  const Index n = pattern_.cols();
  if (J.rows() != n || J.cols() != n) J.resize(n, n);
  // Only the pattern's entries are written below, so the rest must be cleared of earlier values.
  J.setZero();
  return differences(f, t, y, fy, threshold, [&](Index, Index i, Index j, double value) { J(i, j) = value; });
}

long GroupedDifferenceJacobian::compute(const RateFn& f, double t, const Vector& y, const Vector& fy,
                                        const Vector& threshold, SparseMatrix& J) {
  // A matrix that already has the structure keeps its storage. No clearing is needed, since each
  // stored value is overwritten.
  if (!pattern_.isStructureOf(J)) J = pattern_.matrix();
  double* values = J.valuePtr();
  return differences(f, t, y, fy, threshold, [&](Index k, Index, Index, double value) { values[k] = value; });
}

// ---- dense or sparse ---------------------------------------------------------------------------

LinearAlgebra chooseLinearAlgebra(LinearAlgebra requested, Index n, Index nonZeros) {
  if (requested != LinearAlgebra::Automatic) return requested;
  // Measured by bench_sparse_lu (KLU refactorization against dense LU with partial pivoting,
  // factor and solve): on random patterns, the worst case for fill-in, the sparse LU is faster
  // from n = 10 on while at most a fifth of the entries are non-zero, and, for larger systems,
  // while a column holds at most about 16 (n = 83 with 14 a column: 1.2 times faster; n = 160
  // with 16: 1.3; with 27: 0.84). The model's own matrix (n = 83, 17 %, 14 a column, little
  // fill) factors 2 times faster sparse.
  constexpr Index smallestSparse = 10;
  constexpr double densestSparse = 0.2;
  constexpr double mostPerColumn = 16;
  // Returns before the division, so n = 0 is harmless.
  if (n < smallestSparse) return LinearAlgebra::Dense;
  const double perColumn = static_cast<double>(nonZeros) / static_cast<double>(n);
  // The first test is the density limit in terms of entries per column. It is the tighter one
  // below n = 80: at n = 50 it allows 10 a column, so 14 goes dense, while at n = 83 it allows
  // 16.6 and the limit of 16 decides.
  return perColumn <= densestSparse * static_cast<double>(n) && perColumn <= mostPerColumn ? LinearAlgebra::Sparse
                                                                                          : LinearAlgebra::Dense;
}

}  // namespace odesuite
