// The sparse factorization of iteration matrices I - alpha*J, for every sparse LU this build
// has: solutions against a known one and against dense LU, refactorization after the values
// change (with a pivot order off the diagonal, and when the old order no longer serves), one
// symbolic analysis per pattern, singular and non-finite matrices reported.
#include "ode/sparse_lu.hpp"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace odesuite;
using namespace odesuite::detail;

namespace {

std::vector<SparseLuKind> availableKinds() {
  std::vector<SparseLuKind> kinds;
  for (SparseLuKind k : {SparseLuKind::Klu, SparseLuKind::EigenSparseLU})
    if (sparseLuAvailable(k)) kinds.push_back(k);
  return kinds;
}

// A reaction-diffusion Jacobian on a ring of n cells with two species: each cell couples its
// species with each other and with both neighbours (a periodic block tridiagonal pattern, so the
// ordering matters for fill).
SparseMatrix ringJacobian(Index cells, double scale) {
  const Index n = 2 * cells;
  std::vector<Eigen::Triplet<double>> entries;
  for (Index c = 0; c < cells; ++c) {
    const Index u = 2 * c, v = 2 * c + 1;
    const Index left = 2 * ((c + cells - 1) % cells), right = 2 * ((c + 1) % cells);
    entries.emplace_back(u, u, -2 * scale - 1.0 - 0.01 * static_cast<double>(c));
    entries.emplace_back(u, v, 0.5 * scale);
    entries.emplace_back(v, u, -0.7 * scale);
    entries.emplace_back(v, v, -2 * scale - 3.0);
    for (Index neighbour : {left, right}) {
      entries.emplace_back(u, neighbour, scale);
      entries.emplace_back(v, neighbour + 1, scale * 0.9);
    }
  }
  SparseMatrix J(n, n);
  J.setFromTriplets(entries.begin(), entries.end());
  J.makeCompressed();
  return J;
}

Matrix iterationMatrix(const Matrix& J, double alpha) { return Matrix::Identity(J.rows(), J.cols()) - alpha * J; }

double relativeDifference(const Vector& a, const Vector& b) { return (a - b).norm() / b.norm(); }

// The error bound of a backward-stable solve: a modest multiple of n eps times the condition.
double roundingBound(const Matrix& m) {
  const double condition = m.norm() * m.inverse().norm();
  return 10 * static_cast<double>(m.rows()) * std::numeric_limits<double>::epsilon() * condition;
}

// J = I - [[a, 1], [1, 1]], so that M = I - J is [[a, 1], [1, 1]]: for a tiny a the pivots
// belong off the diagonal.
SparseMatrix pivotingJacobian(double a) {
  SparseMatrix J(2, 2);
  std::vector<Eigen::Triplet<double>> e = {{0, 0, 1 - a}, {0, 1, -1.0}, {1, 0, -1.0}, {1, 1, 0.0}};
  J.setFromTriplets(e.begin(), e.end());
  J.makeCompressed();
  return J;
}

// An arrow: a chain of cells coupled to their neighbours, all of them coupled both ways to a few
// hub variables at the end (like the free C every complex shares): the factors fill the hubs'
// block, and the elimination that follows the chain fills what is left.
SparseMatrix arrowJacobian(Index chain, Index hubs, double scale) {
  const Index n = chain + hubs;
  std::vector<Eigen::Triplet<double>> entries;
  for (Index i = 0; i < chain; ++i) {
    entries.emplace_back(i, i, -3 * scale - 0.1 * static_cast<double>(i));
    if (i + 1 < chain) entries.emplace_back(i, i + 1, 0.4 * scale);
    if (i > 0) entries.emplace_back(i, i - 1, -0.3 * scale);
    for (Index h = chain; h < n; ++h) {
      entries.emplace_back(i, h, scale * std::sin(static_cast<double>(i + 3 * h)));
      entries.emplace_back(h, i, scale * std::cos(static_cast<double>(2 * i + h)));
    }
  }
  for (Index h = chain; h < n; ++h)
    for (Index g = chain; g < n; ++g) entries.emplace_back(h, g, h == g ? -2 * scale * static_cast<double>(chain) : 0.5);
  SparseMatrix J(n, n);
  J.setFromTriplets(entries.begin(), entries.end());
  J.makeCompressed();
  return J;
}

class SparseIterationMatrixTest : public ::testing::TestWithParam<SparseLuKind> {};

// Factors that fill a trailing block are worked there as contiguous columns: the solutions of
// matrices refactored with the kept order, from J's values and from its dense form alike, agree
// with dense LU to rounding and with each other to the bit.
TEST_P(SparseIterationMatrixTest, SolvesWhereTheFactorsFillATrailingBlock) {
  SparseMatrix J = arrowJacobian(40, 6, 1.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  const Vector b = Vector::LinSpaced(J.rows(), 2.0, -1.0);
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < J.nonZeros(); ++k) J.valuePtr()[k] *= 1.0 + 0.05 * std::sin(static_cast<double>(k + round));
    const double alpha = 0.2 * (round + 1);
    ASSERT_TRUE(m.factor(J, alpha)) << round;
    Vector x, fromDense;
    m.solve(b, x);
    const Matrix dense = iterationMatrix(Matrix(J), alpha);
    EXPECT_LT(relativeDifference(x, Eigen::PartialPivLU<Matrix>(dense).solve(b)), roundingBound(dense)) << round;
    ASSERT_TRUE(m.factor(Matrix(J), alpha));
    m.solve(b, fromDense);
    EXPECT_EQ(fromDense, x) << round;
  }
  if (GetParam() == SparseLuKind::Klu) {
    EXPECT_GE(m.denseTrailingColumns(), 6);
  }
  EXPECT_EQ(m.analyses(), 1);
}

TEST_P(SparseIterationMatrixTest, SolvesAConstructedSystemWithAKnownSolution) {
  const SparseMatrix J = ringJacobian(30, 4.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  for (double alpha : {1e-3, 0.1, 2.0, 50.0}) {
    const Matrix dense = iterationMatrix(Matrix(J), alpha);
    const Vector exact = Vector::LinSpaced(J.rows(), -3.0, 5.0);
    const Vector b = dense * exact;
    ASSERT_TRUE(m.factor(J, alpha)) << alpha;
    Vector x;
    m.solve(b, x);
    EXPECT_LT(relativeDifference(x, exact), roundingBound(dense)) << alpha;
    EXPECT_LT(relativeDifference(x, Eigen::PartialPivLU<Matrix>(dense).solve(b)), roundingBound(dense));
  }
  EXPECT_EQ(m.analyses(), 1);
}

TEST_P(SparseIterationMatrixTest, RefactorsWhenTheValuesChange) {
  SparseMatrix J = ringJacobian(12, 1.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  const Vector b = Vector::Ones(J.rows());
  Vector x;
  ASSERT_TRUE(m.factor(J, 0.5));
  for (int k = 0; k < J.nonZeros(); ++k) J.valuePtr()[k] *= 1.0 + 0.3 * std::sin(static_cast<double>(k));
  ASSERT_TRUE(m.factor(J, 0.25));
  m.solve(b, x);
  const Matrix dense = iterationMatrix(Matrix(J), 0.25);
  EXPECT_LT(relativeDifference(x, Eigen::PartialPivLU<Matrix>(dense).solve(b)), roundingBound(dense));
  EXPECT_EQ(m.analyses(), 1);
  // The dense form of J is read at the pattern's entries and gives the same factorization.
  Matrix denseJ = Matrix(J);
  ASSERT_TRUE(m.factor(denseJ, 0.25));
  Vector fromDense;
  m.solve(b, fromDense);
  EXPECT_EQ(fromDense, x);
}

TEST_P(SparseIterationMatrixTest, ChoosesNewPivotsWhenTheOldOrderWouldGrowTheFactors) {
  // M = I - J with J = I - [[a, 1], [1, 1]]: M is [[a, 1], [1, 1]]. With a = 4 the first pivot
  // is a; with a = 1e-12 keeping it would grow the factors by 1e12.
  SparseMatrix J = pivotingJacobian(4.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  ASSERT_TRUE(m.factor(J, 1.0));
  const long before = m.pivotings();
  J = pivotingJacobian(1e-12);
  ASSERT_TRUE(m.factor(J, 1.0));
  Vector x;
  m.solve(Eigen::Vector2d(1.0, 2.0), x);
  // [[a, 1], [1, 1]] x = (1, 2): x0 = 1 / (1 - a), x1 = (1 - 2a) / (1 - a).
  const double a = 1e-12;
  EXPECT_NEAR(x[0], 1 / (1 - a), 1e-15);
  EXPECT_NEAR(x[1], (1 - 2 * a) / (1 - a), 1e-15);
  EXPECT_GT(m.pivotings(), before);
  EXPECT_EQ(m.analyses(), 1);
}

TEST_P(SparseIterationMatrixTest, KeepsAPivotOrderAcrossTheDiagonalWhileItServes) {
  // M = [[a, 1], [1, 1]] as above with a tiny a: the pivots are taken off the diagonal, and a
  // matrix of another tiny a is refactored with that order (no new pivoting where the LU keeps
  // its order) and solved exactly.
  SparseIterationMatrix m(SparsityPattern::structureOf(pivotingJacobian(1e-12)), GetParam());
  ASSERT_TRUE(m.factor(pivotingJacobian(1e-12), 1.0));
  const long before = m.pivotings();
  for (double a : {3e-12, -5e-13, 1e-9}) {
    ASSERT_TRUE(m.factor(pivotingJacobian(a), 1.0)) << a;
    Vector x;
    m.solve(Eigen::Vector2d(1.0, 2.0), x);
    EXPECT_NEAR(x[0], 1 / (1 - a), 1e-15) << a;
    EXPECT_NEAR(x[1], (1 - 2 * a) / (1 - a), 1e-15) << a;
  }
  if (GetParam() == SparseLuKind::Klu) {
    EXPECT_EQ(m.pivotings(), before);
  }
}

TEST_P(SparseIterationMatrixTest, RefactorsAMatrixThatNeedsPivotsOffTheDiagonal) {
  // I - J with J = I - (d + R): a diagonal d of 1e-8 and a random sparse unsymmetric R, so the
  // pivots come off the diagonal; then R's values change by up to a tenth, and each
  // factorization must solve as dense LU with partial pivoting does.
  constexpr Index n = 40;
  std::vector<Eigen::Triplet<double>> entries;
  unsigned state = 12345;
  const auto uniform = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) & 0xffff) / 65535.0;
  };
  for (Index i = 0; i < n; ++i) {
    entries.emplace_back(i, i, 1 - 1e-8);
    entries.emplace_back(i, (i + 1) % n, -(0.5 + uniform()));
    for (int k = 0; k < 3; ++k) {
      const auto j = static_cast<Index>(uniform() * (n - 1));
      if (j != i && j != (i + 1) % n) entries.emplace_back(i, j, -(uniform() - 0.5));
    }
  }
  SparseMatrix J(n, n);
  J.setFromTriplets(entries.begin(), entries.end());
  J.makeCompressed();
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  const Vector b = Vector::LinSpaced(n, 1.0, 2.0);
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(m.factor(J, 1.0)) << round;
    Vector x;
    m.solve(b, x);
    const Matrix dense = iterationMatrix(Matrix(J), 1.0);
    EXPECT_LT(relativeDifference(x, Eigen::PartialPivLU<Matrix>(dense).solve(b)), roundingBound(dense)) << round;
    for (int k = 0; k < J.nonZeros(); ++k)
      J.valuePtr()[k] *= 1.0 + 0.1 * (uniform() - 0.5);
    for (Index i = 0; i < n; ++i) J.coeffRef(i, i) = 1 - 1e-8;
  }
  EXPECT_EQ(m.analyses(), 1);
}

TEST_P(SparseIterationMatrixTest, ReportsASingularMatrixAndRecoversAfter) {
  // Row 3 of J is e_3 / alpha, so row 3 of M = I - alpha*J is zero.
  SparseMatrix J = ringJacobian(5, 1.0);
  const double alpha = 0.5;
  for (Index j = 0; j < J.cols(); ++j)
    for (SparseMatrix::InnerIterator it(J, j); it; ++it)
      if (it.row() == 3) it.valueRef() = it.col() == 3 ? 1 / alpha : 0.0;
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  EXPECT_FALSE(m.factor(J, alpha));
  EXPECT_FALSE(m.usable());
  Vector x;
  m.solve(Vector::Ones(J.rows()), x);
  EXPECT_TRUE(x.array().isNaN().all());  // no solution handed out from an unusable factorization
  // Two equal rows, with small whole numbers so that M = I - 1*J is formed exactly: the
  // elimination keeps the rows equal until one of them cancels the other to zero.
  Matrix integral = Matrix::Zero(6, 6);
  for (Index i = 0; i < 6; ++i) {
    integral(i, i) = 5;
    integral(i, (i + 1) % 6) = -2;
  }
  integral.row(1) = integral.row(0);
  const Matrix equalRowsJ = Matrix::Identity(6, 6) - integral;
  SparseIterationMatrix n(SparsityPattern::dense(6, 6), GetParam());
  EXPECT_FALSE(n.factor(equalRowsJ, 1.0));
  // A regular matrix of the same pattern factors again.
  EXPECT_TRUE(m.factor(ringJacobian(5, 1.0), alpha));
  EXPECT_TRUE(m.usable());
}

TEST_P(SparseIterationMatrixTest, RefusesValuesThatAreNotFinite) {
  SparseMatrix J = ringJacobian(5, 1.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  J.valuePtr()[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(m.factor(J, 0.1));
  J.valuePtr()[4] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(m.factor(J, 0.1));
}

TEST_P(SparseIterationMatrixTest, RefusesAJacobianOfAnotherPattern) {
  const SparseMatrix J = ringJacobian(5, 1.0);
  SparseIterationMatrix m(SparsityPattern::structureOf(J), GetParam());
  EXPECT_THROW(m.factor(ringJacobian(6, 1.0), 0.1), std::invalid_argument);
  SparseMatrix identity(10, 10);
  identity.setIdentity();
  EXPECT_THROW(m.factor(identity, 0.1), std::invalid_argument);
  EXPECT_THROW(m.factor(Matrix::Zero(3, 3), 0.1), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Available, SparseIterationMatrixTest, ::testing::ValuesIn(availableKinds()),
                         [](const ::testing::TestParamInfo<SparseLuKind>& instance) {
                           return instance.param == SparseLuKind::Klu ? std::string("Klu") : std::string("EigenSparseLU");
                         });

}  // namespace

TEST(SparseLuChoice, EigensIsAlwaysThereAndTheKindAskedForIsHonoured) {
  EXPECT_TRUE(sparseLuAvailable(SparseLuKind::EigenSparseLU));
  EXPECT_TRUE(sparseLuAvailable(preferredSparseLu()));
  const SparsityPattern pattern = SparsityPattern::dense(3, 3);
  EXPECT_EQ(SparseIterationMatrix(pattern, SparseLuKind::EigenSparseLU).kind(), SparseLuKind::EigenSparseLU);
  if (!sparseLuAvailable(SparseLuKind::Klu)) {
    EXPECT_THROW(SparseIterationMatrix(pattern, SparseLuKind::Klu), std::invalid_argument);
  }
}
