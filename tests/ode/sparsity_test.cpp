// Sparsity patterns, probing, column colouring and the grouped difference Jacobian, on a banded
// and a block problem whose Jacobians are known in closed form; the dual numbers of the
// automatic differentiation against hand-worked derivatives; the dense-or-sparse policy.
#include "explicit_problems.hpp"
#include "odesuite/autodiff.hpp"
#include "odesuite/sparsity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace odesuite;
using odesuite::testing::vec;

namespace {

// A nonlinear pentadiagonal system: f_i = sum over |k| <= 2 of c_k y_{i+k} + y_i^2 sin(y_{i+1})
// (a discretised reaction-diffusion with a reaction coupling the right neighbour).
struct Banded {
  Index n = 12;
  static constexpr double c[5] = {0.5, -1.0, -2.0, 1.5, 0.25};  // offsets -2..2

  RateFn f() const {
    return [n = n](double, const Vector& y, Vector& d) {
      for (Index i = 0; i < n; ++i) {
        double sum = 0;
        for (int k = -2; k <= 2; ++k)
          if (i + k >= 0 && i + k < n) sum += c[k + 2] * y[i + k];
        d[i] = sum + (i + 1 < n ? y[i] * y[i] * std::sin(y[i + 1]) : 0.0);
      }
    };
  }
  Matrix jacobian(const Vector& y) const {
    Matrix J = Matrix::Zero(n, n);
    for (Index i = 0; i < n; ++i) {
      for (int k = -2; k <= 2; ++k)
        if (i + k >= 0 && i + k < n) J(i, i + k) += c[k + 2];
      if (i + 1 < n) {
        J(i, i) += 2 * y[i] * std::sin(y[i + 1]);
        J(i, i + 1) += y[i] * y[i] * std::cos(y[i + 1]);
      }
    }
    return J;
  }
  SparsityPattern pattern() const {
    std::vector<std::pair<Index, Index>> entries;
    for (Index i = 0; i < n; ++i)
      for (Index j = std::max<Index>(0, i - 2); j <= std::min<Index>(n - 1, i + 2); ++j) entries.emplace_back(i, j);
    return SparsityPattern(n, n, entries);
  }
  int bestGroupCount() const { return 5; }  // the band's width: each row holds five columns
};

// Blocks of four states with a dense nonlinear coupling inside each block, and one shared state
// (the last) that every row reads and that reads every state: a bordered block-diagonal system.
struct Bordered {
  Index blocks = 5;
  Index size = 4;
  Index n = blocks * size + 1;

  RateFn f() const {
    return [*this](double, const Vector& y, Vector& d) {
      const double shared = y[n - 1];
      double total = 0;
      for (Index b = 0; b < blocks; ++b)
        for (Index r = 0; r < size; ++r) {
          const Index i = b * size + r;
          double inBlock = 0;
          for (Index s = 0; s < size; ++s) inBlock += (1.0 + static_cast<double>(r + 2 * s)) * y[b * size + s];
          d[i] = std::exp(-0.1 * inBlock) - shared * y[i];
          total += y[i];
        }
      d[n - 1] = total * total - 3 * shared;
    };
  }
  Matrix jacobian(const Vector& y) const {
    Matrix J = Matrix::Zero(n, n);
    const double shared = y[n - 1];
    double total = 0;
    for (Index b = 0; b < blocks; ++b)
      for (Index r = 0; r < size; ++r) {
        const Index i = b * size + r;
        double inBlock = 0;
        for (Index s = 0; s < size; ++s) inBlock += (1.0 + static_cast<double>(r + 2 * s)) * y[b * size + s];
        for (Index s = 0; s < size; ++s)
          J(i, b * size + s) = -0.1 * (1.0 + static_cast<double>(r + 2 * s)) * std::exp(-0.1 * inBlock);
        J(i, i) -= shared;
        J(i, n - 1) = -y[i];
        total += y[i];
      }
    for (Index j = 0; j + 1 < n; ++j) J(n - 1, j) = 2 * total;
    J(n - 1, n - 1) = -3;
    return J;
  }
  SparsityPattern pattern() const { return SparsityPattern::nonZerosOf(jacobian(Vector::Constant(n, 0.3))); }
  // The border row reads every column, so no two columns can share a group.
  int bestGroupCount() const { return static_cast<int>(n); }
};

// Without its border the same blocks colour with one group per column of a block.
struct BlockDiagonal : Bordered {
  SparsityPattern pattern() const {
    std::vector<std::pair<Index, Index>> entries;
    for (Index b = 0; b < blocks; ++b)
      for (Index r = 0; r < size; ++r)
        for (Index s = 0; s < size; ++s) entries.emplace_back(b * size + r, b * size + s);
    return SparsityPattern(n - 1, n - 1, entries);
  }
};

Vector randomState(Index n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  Vector y(n);
  for (Index i = 0; i < n; ++i) y[i] = u(rng);
  return y;
}

bool groupsAreStructurallyOrthogonal(const SparsityPattern& p, const ColumnGroups& g) {
  if (static_cast<Index>(g.groupOf.size()) != p.cols()) return false;
  Index assigned = 0;
  for (int group = 0; group < g.count(); ++group)
    for (Index row = 0; row < p.rows(); ++row) {
      int inRow = 0;
      for (Index j : g.columns[static_cast<std::size_t>(group)]) {
        if (g.groupOf[static_cast<std::size_t>(j)] != group) return false;
        inRow += p.contains(row, j) ? 1 : 0;
      }
      if (inRow > 1) return false;
      if (row == 0) assigned += static_cast<Index>(g.columns[static_cast<std::size_t>(group)].size());
    }
  return assigned == p.cols();
}

double worstRelativeDifference(const Matrix& a, const Matrix& b) {
  return ((a - b).array().abs() / (1 + b.array().abs())).maxCoeff();
}

// The grouped difference Jacobian of a problem against its exact one, with the checks that go
// with it: its pattern by probing, its colouring, its evaluation count.
template <class Problem>
void checkProblem(const Problem& problem) {
  const RateFn f = problem.f();
  const SparsityPattern expected = problem.pattern();
  for (unsigned seed : {1u, 2u, 3u}) {
    const Vector y = randomState(problem.n, seed);
    long probes = 0;
    EXPECT_EQ(probePattern(f, 0, y, {}, &probes), expected);
    EXPECT_EQ(probes, 3 * (problem.n + 1));

    GroupedDifferenceJacobian differences(expected);
    EXPECT_EQ(differences.groups().count(), problem.bestGroupCount());
    EXPECT_TRUE(groupsAreStructurallyOrthogonal(expected, differences.groups()));
    Vector fy(problem.n);
    f(0, y, fy);
    // Increments on the scale of the states (of order 1), so that a forward difference is good
    // to about sqrt(eps) times the size of f and its curvature.
    const Vector threshold = Vector::Constant(problem.n, 1.0);
    Matrix J;
    const long evaluations = differences.compute(f, 0, y, fy, threshold, J);
    EXPECT_EQ(evaluations, problem.bestGroupCount());
    EXPECT_LT(worstRelativeDifference(J, problem.jacobian(y)), 1e-6);
    SparseMatrix sparse;
    differences.compute(f, 0, y, fy, threshold, sparse);
    EXPECT_TRUE(expected.isStructureOf(sparse));
    EXPECT_EQ(Matrix(sparse), J);
  }
}

}  // namespace

TEST(SparseDifferences, BandedProblem) { checkProblem(Banded{}); }
TEST(SparseDifferences, BorderedBlockProblem) { checkProblem(Bordered{}); }

TEST(SparseDifferences, BlockDiagonalPatternColoursWithOneGroupPerBlockColumn) {
  const BlockDiagonal problem;
  const ColumnGroups groups = colourColumns(problem.pattern());
  EXPECT_EQ(groups.count(), 4);
  EXPECT_TRUE(groupsAreStructurallyOrthogonal(problem.pattern(), groups));
}

TEST(SparseDifferences, EntriesOutsideThePatternAreLeftZero) {
  // A pattern that leaves out the band's outer diagonals: those entries stay 0.
  const Banded problem;
  std::vector<std::pair<Index, Index>> tridiagonal;
  for (Index i = 0; i < problem.n; ++i)
    for (Index j = std::max<Index>(0, i - 1); j <= std::min<Index>(problem.n - 1, i + 1); ++j)
      tridiagonal.emplace_back(i, j);
  const SparsityPattern pattern(problem.n, problem.n, tridiagonal);
  const Vector y = randomState(problem.n, 5);
  Vector fy(problem.n);
  problem.f()(0, y, fy);
  // Differences are written to the pattern's entries only.
  GroupedDifferenceJacobian differences(pattern);
  Matrix J;
  differences.compute(problem.f(), 0, y, fy, Vector::Constant(problem.n, 1e-6), J);
  for (Index i = 0; i < problem.n; ++i)
    for (Index j = 0; j < problem.n; ++j)
      if (!pattern.contains(i, j)) {
        EXPECT_EQ(J(i, j), 0.0);
      }
}

TEST(Colouring, RandomPatternsGiveValidGroupsNoFewerThanTheLongestRow) {
  std::mt19937 rng(17);
  for (double density : {0.02, 0.1, 0.3, 0.7}) {
    std::bernoulli_distribution keep(density);
    std::vector<std::pair<Index, Index>> entries;
    const Index n = 60;
    for (Index i = 0; i < n; ++i)
      for (Index j = 0; j < n; ++j)
        if (i == j || keep(rng)) entries.emplace_back(i, j);
    const SparsityPattern pattern(n, n, entries);
    const ColumnGroups groups = colourColumns(pattern);
    EXPECT_TRUE(groupsAreStructurallyOrthogonal(pattern, groups)) << "density " << density;
    EXPECT_GE(groups.count(), pattern.maxPerRow());
    EXPECT_LE(groups.count(), n);
  }
}

TEST(Colouring, DiagonalPatternIsOneGroupAndDensePatternOneGroupPerColumn) {
  std::vector<std::pair<Index, Index>> diagonal;
  for (Index i = 0; i < 7; ++i) diagonal.emplace_back(i, i);
  EXPECT_EQ(colourColumns(SparsityPattern(7, 7, diagonal)).count(), 1);
  EXPECT_EQ(colourColumns(SparsityPattern::dense(7, 7)).count(), 7);
}

TEST(Probing, FindsAnEntryWhoseDerivativeVanishesAtTheGivenState) {
  // d f0 / d y1 = y0 is zero at y0 = 0, and a change of y1 alone leaves f0 at 0 there: only the
  // probes at nearby states see the entry.
  const RateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = y[0] * y[1];
    d[1] = -y[1];
  };
  const Vector y = vec({0.0, 2.0});
  const SparsityPattern once = probePattern(f, 0, y, {.trials = 1});
  EXPECT_FALSE(once.contains(0, 1));
  const SparsityPattern thrice = probePattern(f, 0, y);
  EXPECT_TRUE(thrice.contains(0, 0));
  EXPECT_TRUE(thrice.contains(0, 1));
  EXPECT_TRUE(thrice.contains(1, 1));
  EXPECT_FALSE(thrice.contains(1, 0));
  EXPECT_EQ(thrice.nonZeros(), 3);
}

TEST(Probing, ARowThatIsNotANumberEverywhereMarksNothing) {
  const RateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = std::numeric_limits<double>::quiet_NaN() * y[1];
    d[1] = y[0];
  };
  const SparsityPattern pattern = probePattern(f, 0, vec({1.0, 1.0}));
  EXPECT_EQ(pattern.nonZeros(), 1);
  EXPECT_TRUE(pattern.contains(1, 0));
}

TEST(Probing, RefusesZeroTrials) {
  const RateFn f = [](double, const Vector& y, Vector& d) { d = y; };
  EXPECT_THROW(probePattern(f, 0, vec({1.0}), {.trials = 0}), std::invalid_argument);
}

TEST(SparsityPatternType, MergesRepeatsAndRefusesEntriesOutside) {
  const SparsityPattern p(3, 2, {{2, 1}, {0, 0}, {2, 1}, {1, 1}});
  EXPECT_EQ(p.nonZeros(), 3);
  EXPECT_EQ(p.columnStart(), (std::vector<Index>{0, 1, 3}));
  EXPECT_EQ(p.rowIndex(), (std::vector<Index>{0, 1, 2}));
  EXPECT_TRUE(p.contains(2, 1));
  EXPECT_FALSE(p.contains(1, 0));
  EXPECT_FALSE(p.contains(0, 5));
  EXPECT_EQ(p.maxPerRow(), 1);
  EXPECT_DOUBLE_EQ(p.density(), 0.5);
  EXPECT_TRUE(p.isStructureOf(p.matrix(1.0)));
  EXPECT_EQ(SparsityPattern::structureOf(p.matrix()), p);
  EXPECT_THROW(SparsityPattern(3, 2, {{3, 0}}), std::invalid_argument);
  EXPECT_THROW(SparsityPattern(3, 2, {{0, -1}}), std::invalid_argument);
}

// ---- dual numbers -----------------------------------------------------------------------------

TEST(DualNumbers, DifferentiateARationalFunctionExactly) {
  // g(x, y) = (3 - x y) / (x + 2) + x^2 / y - 1 / y at (1.5, -0.5):
  // dg/dx = (-y (x + 2) - (3 - x y)) / (x + 2)^2 + 2 x / y, dg/dy = -x / (x + 2) - x^2 / y^2 + 1 / y^2.
  using D = Dual<2>;
  const double xv = 1.5, yv = -0.5;
  D x(xv), y(yv);
  x.setDerivative(0, 1);
  y.setDerivative(1, 1);
  const D g = (3 - x * y) / (x + 2) + x * x / y - 1.0 / y;
  EXPECT_DOUBLE_EQ(g.value(), (3 - xv * yv) / (xv + 2) + xv * xv / yv - 1.0 / yv);
  EXPECT_DOUBLE_EQ(g.derivative(0), (-yv * (xv + 2) - (3 - xv * yv)) / ((xv + 2) * (xv + 2)) + 2 * xv / yv);
  EXPECT_DOUBLE_EQ(g.derivative(1), -xv / (xv + 2) - xv * xv / (yv * yv) + 1 / (yv * yv));
  const D h = -(x - 1.0) * 2.0 + (1.0 + y) / 4.0;  // the mixed forms left over
  EXPECT_DOUBLE_EQ(h.derivative(0), -2);
  EXPECT_DOUBLE_EQ(h.derivative(1), 0.25);
}

TEST(DependencySets, TrackWhichInputsAValueReads) {
  using S = DependencySet<4>;
  const S a = S::input(0), b = S::input(2);
  const S v = 2.0 * a - a * 3.0 + (1.0 - b) / 5.0;
  EXPECT_TRUE(v.dependsOn(0));
  EXPECT_FALSE(v.dependsOn(1));
  EXPECT_TRUE(v.dependsOn(2));
  EXPECT_FALSE(S(7.0).dependsOn(0));
}

// ---- dense or sparse --------------------------------------------------------------------------

TEST(LinearAlgebraChoice, FollowsARequestAndOtherwiseSizeAndDensity) {
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Dense, 1000, 3000), LinearAlgebra::Dense);
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Sparse, 3, 9), LinearAlgebra::Sparse);
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 5, 5), LinearAlgebra::Dense);         // small
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 83, 1170), LinearAlgebra::Sparse);    // the model's
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 500, 2500), LinearAlgebra::Sparse);   // banded
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 40, 400), LinearAlgebra::Dense);      // a quarter full
  EXPECT_EQ(chooseLinearAlgebra(LinearAlgebra::Automatic, 500, 25000), LinearAlgebra::Dense);   // 50 a column
}
