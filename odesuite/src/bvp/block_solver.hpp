// Linear solver for the Newton systems of the collocation method:
//
//     Ba d_0                    + Bb d_{N-1} = r_bc
//     S_i d_i + R_i d_{i+1}                  = r_i        i = 0 .. N-2
//
// with n x n blocks. The boundary rows come first and the unknowns in mesh order. This is
// Gaussian elimination with partial pivoting restricted to the structure: column block i has
// entries only in the n rows carried over from the step before (initially the boundary rows)
// and in the rows of interval i, so each step factors one 2n x n panel. The carried rows gain a
// spike in the last column block, which is propagated but not stored: a solve recomputes its
// products with d_{N-1} in a second forward sweep. Storage is 3 n^2 values per interval.
#pragma once

#include "odesuite/odesuite.hpp"

#include <cstddef>
#include <vector>

namespace odesuite::bvp {

class BlockSolver {
 public:
  // Starts a factorization of a system with `intervals` interval block rows (N - 1).
  void begin(const Matrix& Ba, const Matrix& Bb, std::size_t intervals);
  // Eliminates column block i with the rows of interval i; call for i = 0, 1, ... in order.
  void addInterval(const Matrix& S, const Matrix& R);
  // Factors the last block. False when the matrix is singular to working precision.
  bool finish();
  // Solves in place: rhs holds r_bc, r_0, ..., r_{N-2} stacked (n N values) and is overwritten
  // by d_0, ..., d_{N-1}.
  void solve(Vector& rhs);

 private:
  struct Step {
    Matrix panel;           // 2n x n: L11 \ U11 on top, L21 below
    Matrix U12;             // n x n: the coupling to the next column block
    std::vector<int> swaps; // row exchanged with row k of the panel, k = 0 .. n-1
  };
  void factorPanel(Step& step);
  void trackPivots(const Matrix& panel);

  std::size_t n_ = 0;
  std::size_t intervals_ = 0;
  std::size_t next_ = 0;
  std::vector<Step> steps_;
  Matrix Bb_;
  Matrix top_;    // the carried rows: column block of the current step
  Matrix spike_;  // the carried rows: last column block
  Matrix right_;  // work: 2n x (2n) right-hand blocks of a step
  Eigen::PartialPivLU<Matrix> last_;
  double scale_ = 0;     // largest entry of the matrix
  double minPivot_ = 0;  // smallest pivot met
  std::vector<Vector> z_, u_;
  Vector v_, t_, e_, dLast_;
};

}  // namespace odesuite::bvp
