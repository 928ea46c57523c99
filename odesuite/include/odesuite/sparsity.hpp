// Sparse Jacobians for any system: the pattern of df/dy (given, or found by probing), a
// partition of its columns into structurally orthogonal groups, the difference Jacobian formed
// one group per evaluation, and the choice between a dense and a sparse factorization of the
// iteration matrix.
#pragma once

#include "odesuite/odesuite.hpp"

#include <utility>
#include <vector>

namespace odesuite {

struct ProbeOptions {
  int trials = 3;        // states probed: y itself, then y with random relative changes
  double spread = 0.25;  // relative size of those changes, and of the probing increments
  unsigned seed = 20240607;
};

// The pattern of df/dy near (t, y), found by changing one component at a time at several
// states and noting which components of f move at all. f must be deterministic: an entry that
// f_i does not depend on gives bit for bit the same f_i, so nothing is marked that does not
// belong; probing at several states with sizeable increments makes it unlikely that an entry
// whose derivative happens to vanish, or whose change is lost in round-off, is missed.
// Costs trials * (n + 1) evaluations of f, returned in `evaluations` when given.
SparsityPattern probePattern(const RateFn& f, double t, const Vector& y, const ProbeOptions& options = {},
                             long* evaluations = nullptr);

// A partition of the columns into groups in which no two columns have an entry in the same row,
// so that one difference (or one directional derivative) along the sum of a group's unit
// vectors gives every column of the group at once.
struct ColumnGroups {
  std::vector<int> groupOf;                 // the group of each column
  std::vector<std::vector<Index>> columns;  // the columns of each group, ascending
  int count() const { return static_cast<int>(columns.size()); }
};

// Greedy first-fit colouring of the columns, in the natural order and in the order of
// decreasing column length; the one with fewer groups is kept.
ColumnGroups colourColumns(const SparsityPattern& pattern);

// J = df/dy by forward differences, one evaluation of f per column group. The increment of
// component j is sqrt(eps) * max(|y_j|, threshold_j), with the sign of y_j. Entries outside
// the pattern are zero. Work storage lives in the object: a Jacobian allocates nothing.
class GroupedDifferenceJacobian {
 public:
  explicit GroupedDifferenceJacobian(SparsityPattern pattern);

  const SparsityPattern& pattern() const { return pattern_; }
  const ColumnGroups& groups() const { return groups_; }

  // J at (t, y), where fy = f(t, y); returns the number of evaluations of f (one per group).
  long compute(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold, Matrix& J);
  // The same into a compressed matrix with the pattern's structure (set up on first use).
  long compute(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold,
               SparseMatrix& J);

 private:
  // Calls visit(k, i, j, value) for every entry k = (i, j) of the pattern, a group at a time.
  template <class Visit>
  long differences(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold,
                   Visit visit);

  SparsityPattern pattern_;
  ColumnGroups groups_;
  Vector increment_, ydel_, fdel_;
};

// The factorization to use for an n-by-n iteration matrix whose Jacobian has `nonZeros`
// entries: `requested` itself unless it is Automatic. Automatic picks the sparse one when the
// system is large enough and the Jacobian sparse enough for it to pay (thresholds measured by
// bench/bench_sparse_lu.cpp).
LinearAlgebra chooseLinearAlgebra(LinearAlgebra requested, Index n, Index nonZeros);

}  // namespace odesuite
