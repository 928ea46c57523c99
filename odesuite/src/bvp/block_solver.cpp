#include "bvp/block_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace odesuite::bvp {

namespace {

void swapRows(Eigen::Ref<Matrix> A, const int* swaps, int count) {
  for (int k = 0; k < count; ++k) {
    if (swaps[k] != k) A.row(k).swap(A.row(swaps[k]));
  }
}

void swapEntries(Vector& v, const std::vector<int>& swaps) {
  for (int k = 0; k < static_cast<int>(swaps.size()); ++k) {
    if (swaps[k] != k) std::swap(v[k], v[swaps[k]]);
  }
}

// LU with partial pivoting of a tall m x c panel, in place, by recursive halving of the columns
// so that nearly all the work is matrix products. swaps[k] is the row (within A) exchanged with
// row k. Returns the smallest pivot magnitude.
double recursiveLU(Eigen::Ref<Matrix> A, int* swaps) {
  const Eigen::Index m = A.rows();
  const Eigen::Index c = A.cols();
  if (c == 1) {
    Eigen::Index p = 0;
    const double pivot = A.col(0).cwiseAbs().maxCoeff(&p);
    swaps[0] = static_cast<int>(p);
    if (p != 0) std::swap(A(0, 0), A(p, 0));
    if (pivot != 0) A.col(0).tail(m - 1) /= A(0, 0);
    return pivot;
  }
  const Eigen::Index c1 = c / 2;
  const Eigen::Index c2 = c - c1;
  double minPivot = recursiveLU(A.leftCols(c1), swaps);
  swapRows(A.rightCols(c2), swaps, static_cast<int>(c1));
  A.topLeftCorner(c1, c1).triangularView<Eigen::UnitLower>().solveInPlace(A.topRightCorner(c1, c2));
  A.bottomRightCorner(m - c1, c2).noalias() -= A.bottomLeftCorner(m - c1, c1) * A.topRightCorner(c1, c2);
  minPivot = std::min(minPivot, recursiveLU(A.bottomRightCorner(m - c1, c2), swaps + c1));
  swapRows(A.bottomLeftCorner(m - c1, c1), swaps + c1, static_cast<int>(c2));
  for (Eigen::Index k = 0; k < c2; ++k) swaps[c1 + k] += static_cast<int>(c1);
  return minPivot;
}

}  // namespace

void BlockSolver::begin(const Matrix& Ba, const Matrix& Bb, std::size_t intervals) {
  n_ = static_cast<std::size_t>(Ba.rows());
  intervals_ = intervals;
  next_ = 0;
  steps_.resize(intervals);
  Bb_ = Bb;
  top_ = Ba;
  spike_ = Bb;
  scale_ = std::max(Ba.cwiseAbs().maxCoeff(), Bb.cwiseAbs().maxCoeff());
  minPivot_ = std::numeric_limits<double>::infinity();
}

void BlockSolver::factorPanel(Step& step) {
  step.swaps.resize(n_);
  const double pivot = recursiveLU(step.panel, step.swaps.data());
  minPivot_ = std::min(minPivot_, pivot);
}

void BlockSolver::addInterval(const Matrix& S, const Matrix& R) {
  const auto n = static_cast<Eigen::Index>(n_);
  Step& step = steps_[next_];
  const bool last = next_ + 1 == intervals_;
  ++next_;
  scale_ = std::max({scale_, S.cwiseAbs().maxCoeff(), R.cwiseAbs().maxCoeff()});

  step.panel.resize(2 * n, n);
  step.panel.topRows(n) = top_;
  step.panel.bottomRows(n) = S;
  factorPanel(step);

  // The columns to the right of the panel: the next column block, and the spike in the last
  // column block. In the last step the two are the same column block.
  const Eigen::Index width = last ? n : 2 * n;
  right_.resize(2 * n, width);
  if (last) {
    right_.topRows(n) = spike_;
    right_.bottomRows(n) = R;
  } else {
    right_.topLeftCorner(n, n).setZero();
    right_.topRightCorner(n, n) = spike_;
    right_.bottomLeftCorner(n, n) = R;
    right_.bottomRightCorner(n, n).setZero();
  }
  swapRows(right_, step.swaps.data(), static_cast<int>(n));
  step.panel.topRows(n).triangularView<Eigen::UnitLower>().solveInPlace(right_.topRows(n));
  right_.bottomRows(n).noalias() -= step.panel.bottomRows(n) * right_.topRows(n);

  step.U12 = right_.topLeftCorner(n, n);
  top_ = right_.bottomLeftCorner(n, n);
  if (!last) spike_ = right_.bottomRightCorner(n, n);
}

bool BlockSolver::finish() {
  last_.compute(top_);
  const double lastPivot = last_.matrixLU().diagonal().cwiseAbs().minCoeff();
  minPivot_ = std::min(minPivot_, lastPivot);
  const double tiny = 8.0 * static_cast<double>(n_) * std::numeric_limits<double>::epsilon() * scale_;
  return std::isfinite(scale_) && scale_ > 0 && minPivot_ > tiny;
}

void BlockSolver::solve(Vector& rhs) {
  const auto n = static_cast<Eigen::Index>(n_);
  const std::size_t N = intervals_ + 1;
  z_.resize(intervals_);
  u_.resize(intervals_);
  v_.resize(2 * n);

  // Forward sweep: apply the row exchanges and the lower factors.
  t_ = rhs.head(n);
  for (std::size_t i = 0; i < intervals_; ++i) {
    const Step& step = steps_[i];
    v_.head(n) = t_;
    v_.tail(n) = rhs.segment(static_cast<Eigen::Index>(i + 1) * n, n);
    swapEntries(v_, step.swaps);
    z_[i] = v_.head(n);
    step.panel.topRows(n).triangularView<Eigen::UnitLower>().solveInPlace(z_[i]);
    t_.noalias() = v_.tail(n) - step.panel.bottomRows(n) * z_[i];
  }
  dLast_ = last_.solve(t_);

  // The spike's products with d_{N-1}, step by step, through the same lower factors.
  e_.noalias() = Bb_ * dLast_;
  for (std::size_t i = 0; i + 1 < intervals_; ++i) {
    const Step& step = steps_[i];
    v_.head(n) = e_;
    v_.tail(n).setZero();
    swapEntries(v_, step.swaps);
    u_[i] = v_.head(n);
    step.panel.topRows(n).triangularView<Eigen::UnitLower>().solveInPlace(u_[i]);
    e_.noalias() = v_.tail(n) - step.panel.bottomRows(n) * u_[i];
  }

  // Back substitution with the upper factors.
  rhs.segment(static_cast<Eigen::Index>(N - 1) * n, n) = dLast_;
  for (std::size_t i = intervals_; i-- > 0;) {
    const Step& step = steps_[i];
    t_.noalias() = z_[i] - step.U12 * rhs.segment(static_cast<Eigen::Index>(i + 1) * n, n);
    if (i + 1 < intervals_) t_ -= u_[i];
    step.panel.topRows(n).triangularView<Eigen::Upper>().solveInPlace(t_);
    rhs.segment(static_cast<Eigen::Index>(i) * n, n) = t_;
  }
}

}  // namespace odesuite::bvp
