// The block elimination of the collocation systems against a dense LU of the same matrix,
// assembled block by block, for separated, periodic and general boundary rows.
#include "bvp/block_solver.hpp"

#include <gtest/gtest.h>

using odesuite::Matrix;
using odesuite::Vector;

namespace {

struct Blocks {
  Matrix Ba, Bb;
  std::vector<Matrix> S, R;
};

Matrix assemble(const Blocks& b) {
  const Eigen::Index n = b.Ba.rows();
  const auto N = static_cast<Eigen::Index>(b.S.size() + 1);
  Matrix A = Matrix::Zero(n * N, n * N);
  A.block(0, 0, n, n) = b.Ba;
  A.block(0, (N - 1) * n, n, n) += b.Bb;
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    A.block((i + 1) * n, i * n, n, n) = b.S[static_cast<std::size_t>(i)];
    A.block((i + 1) * n, (i + 1) * n, n, n) = b.R[static_cast<std::size_t>(i)];
  }
  return A;
}

TEST(BlockSolver, AgreesWithADenseSolveOfTheAssembledMatrix) {
  struct Case {
    const char* name;
    Eigen::Index n;
    int intervals;
    int boundary;  // 0 separated (rows of ya, rows of yb), 1 periodic, 2 general
  };
  for (const Case& c : {Case{"separated", 3, 7, 0}, Case{"periodic", 4, 9, 1}, Case{"general", 5, 6, 2},
                        Case{"one interval", 3, 1, 2}, Case{"two intervals", 2, 2, 1}}) {
    std::srand(7);
    const Eigen::Index n = c.n;
    Blocks b;
    b.Ba = Matrix::Zero(n, n);
    b.Bb = Matrix::Zero(n, n);
    if (c.boundary == 0) {
      b.Ba.topRows(n / 2) = Matrix::Random(n / 2, n);
      b.Bb.bottomRows(n - n / 2) = Matrix::Random(n - n / 2, n);
    } else if (c.boundary == 1) {
      b.Ba.setIdentity();
      b.Bb = -Matrix::Identity(n, n);
    } else {
      b.Ba = Matrix::Random(n, n);
      b.Bb = Matrix::Random(n, n);
    }
    for (int i = 0; i < c.intervals; ++i) {
      // Blocks of a collocation step with a random Jacobian: S ~ -I - hJ/2, R ~ I - hJ/2.
      const Matrix J = 3 * Matrix::Random(n, n);
      b.S.push_back(-Matrix::Identity(n, n) - 0.2 * J);
      b.R.push_back(Matrix::Identity(n, n) - 0.2 * J + 0.1 * Matrix::Random(n, n));
    }
    const Matrix A = assemble(b);
    const Vector rhs = Vector::Random(A.rows());
    const Vector dense = A.fullPivLu().solve(rhs);

    odesuite::bvp::BlockSolver solver;
    solver.begin(b.Ba, b.Bb, b.S.size());
    for (std::size_t i = 0; i < b.S.size(); ++i) solver.addInterval(b.S[i], b.R[i]);
    ASSERT_TRUE(solver.finish()) << c.name;
    for (int repeat = 0; repeat < 2; ++repeat) {  // a factorization serves several solves
      Vector x = rhs;
      solver.solve(x);
      EXPECT_LT((x - dense).cwiseAbs().maxCoeff(), 1e-9 * (1 + dense.cwiseAbs().maxCoeff())) << c.name;
      EXPECT_LT((A * x - rhs).cwiseAbs().maxCoeff(), 1e-10) << c.name;
    }
  }
}

TEST(BlockSolver, ReportsASingularMatrix) {
  // Periodic rows with S = -I, R = I: every constant solves the homogeneous system.
  const Matrix I = Matrix::Identity(3, 3);
  odesuite::bvp::BlockSolver solver;
  solver.begin(I, -I, 4);
  for (int i = 0; i < 4; ++i) solver.addInterval(-I, I);
  EXPECT_FALSE(solver.finish());
}

}  // namespace
