// The implicit machinery of the stiff integrators: the difference Jacobian against analytic
// ones (also where the increment must grow), the iteration matrix, the simplified Newton
// iteration and its Jacobian renewal, and the rescaling of the NDFs' backward differences.
#include "explicit_problems.hpp"
#include "ode/ndf.hpp"
#include "ode/newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace odesuite;
using namespace odesuite::detail;
using odesuite::testing::vec;

namespace {

double worstRelativeDifference(const Matrix& a, const Matrix& b) {
  return ((a - b).array().abs() / (1 + b.array().abs())).maxCoeff();
}

Vector thresholds(Eigen::Index n, double value) { return Vector::Constant(n, value); }

}  // namespace

TEST(DifferenceJacobian, MatchesTheAnalyticJacobianOfANonlinearFunction) {
  const RateFn f = [](double t, const Vector& y, Vector& d) {
    d[0] = y[0] * y[0] * y[1] + t;
    d[1] = std::sin(y[1]) - y[2] * y[2] * y[2];
    d[2] = std::exp(y[0]) * y[2];
  };
  const double t = 0.5;
  const Vector y = vec({0.7, -1.3, 2.1});
  Vector fy(3);
  f(t, y, fy);
  Matrix exact(3, 3);
  exact << 2 * y[0] * y[1], y[0] * y[0], 0,  //
      0, std::cos(y[1]), -3 * y[2] * y[2],   //
      std::exp(y[0]) * y[2], 0, std::exp(y[0]);
  long evaluations = 0;
  const Matrix J = differenceJacobian(f, t, y, fy, thresholds(3, 1e-6), &evaluations);
  EXPECT_LT(worstRelativeDifference(J, exact), 1e-6);
  EXPECT_EQ(evaluations, 3);  // one per column: no column needed a second try
}

TEST(DifferenceJacobian, ScalesTheIncrementToTheThresholdWhereTheStateIsZero) {
  // At y = 0 the derivative is 1; an increment of the order of 1e-8 would see the cubic term
  // (3e-4 off), one scaled to the threshold 1e-6 does not.
  const RateFn f = [](double, const Vector& y, Vector& d) { d[0] = y[0] + 1e12 * y[0] * y[0] * y[0]; };
  const Vector y = vec({0});
  const Vector fy = vec({0});
  EXPECT_NEAR(differenceJacobian(f, 0, y, fy, thresholds(1, 1e-6))(0, 0), 1.0, 1e-8);
}

TEST(DifferenceJacobian, RetriesWithALargerIncrementWhereRoundOffSpoilsAColumnAndKeepsIt) {
  // f0 carries an offset of 1e8: an increment of sqrt(eps) * 0.3 is below half a unit in the last
  // place of f0, so a plain forward difference comes out 0 or 3.3 instead of 1.
  const RateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = 1e8 + y[0];
    d[1] = 2 * y[1];
  };
  const Vector y = vec({0.3, 0.4});
  Vector fy(2), shifted(2);
  f(0, y, fy);
  const double plainIncrement = DifferenceJacobian::smallestFactor() * y[0];
  Vector yPlain = y;
  yPlain[0] += plainIncrement;
  f(0, yPlain, shifted);
  ASSERT_GT(std::abs((shifted[0] - fy[0]) / (yPlain[0] - y[0]) - 1), 0.5) << "the plain difference is not spoiled";

  DifferenceJacobian jacobian(2);
  Matrix J(2, 2);
  EXPECT_EQ(jacobian.compute(f, 0, y, fy, thresholds(2, 1e-6), J), 3);  // column 0 twice
  EXPECT_NEAR(J(0, 0), 1.0, 1e-3);
  EXPECT_NEAR(J(1, 1), 2.0, 1e-7);
  EXPECT_EQ(J(0, 1), 0);
  EXPECT_EQ(J(1, 0), 0);
  // The larger increment is remembered: the next Jacobian needs no second try.
  EXPECT_EQ(jacobian.compute(f, 0, y, fy, thresholds(2, 1e-6), J), 2);
  EXPECT_NEAR(J(0, 0), 1.0, 1e-3);
}

TEST(DifferenceJacobian, LeavesTheColumnOfAComponentThatNothingDependsOnZero) {
  const RateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = -3 * y[0];
    d[1] = y[0] * y[0];
  };
  const Vector y = vec({1.5, 7.0});
  Vector fy(2);
  f(0, y, fy);
  DifferenceJacobian jacobian(2);
  Matrix J(2, 2);
  EXPECT_EQ(jacobian.compute(f, 0, y, fy, thresholds(2, 1e-6), J), 3);  // the zero column is tried twice
  EXPECT_EQ(J(0, 1), 0);
  EXPECT_EQ(J(1, 1), 0);
  EXPECT_NEAR(J(0, 0), -3, 1e-7);
  EXPECT_NEAR(J(1, 0), 3, 1e-6);
  EXPECT_EQ(jacobian.compute(f, 0, y, fy, thresholds(2, 1e-6), J), 2);  // and not again
}

TEST(IterationMatrix, SolvesWithIMinusAlphaJAndRefusesASingularOne) {
  Matrix J(3, 3);
  J << -4, 1, 0, 2, -5, 1, 0, 3, -6;
  IterationMatrix M(3);
  ASSERT_TRUE(M.factor(J, 0.25));
  EXPECT_TRUE(M.factoredNear(0.25, 0));
  EXPECT_TRUE(M.factoredNear(0.3, 0.3));
  EXPECT_FALSE(M.factoredNear(0.4, 0.3));
  const Vector b = vec({1, -2, 0.5});
  Vector x(3);
  M.solve(b, x);
  const Matrix I = Matrix::Identity(3, 3);
  EXPECT_LT(((I - 0.25 * J) * x - b).cwiseAbs().maxCoeff(), 1e-14);

  // I - alpha J is singular when 1/alpha is an eigenvalue of J, here 2.
  Matrix singular(2, 2);
  singular << 2, 0, 0, -1;
  EXPECT_FALSE(M.factor(Matrix(singular), 0.5)) << "eigenvalue 2 of J at alpha 1/2";
  EXPECT_FALSE(M.factoredNear(0.5, 1));
  Matrix infinite(2, 2);
  infinite << std::numeric_limits<double>::infinity(), 0, 0, 1;
  EXPECT_FALSE(M.factor(infinite, 0.1));
}

namespace {

// Runs the solver's pieces on one equation z = base + alpha f(z) with f(z) = -c z^3.
struct CubicStage {
  explicit CubicStage(double rate, double rel = 1e-8, double abs = 1e-10) : c(rate), relTol(rel), absTol(abs) {}
  double c, relTol, absTol;
  RateFn f = [this](double, const Vector& y, Vector& d) { d[0] = -c * y[0] * y[0] * y[0]; };
  Stats stats;
  Options options = odesuite::testing::tolerances(relTol, absTol);
  Problem problem = checkInputs("test", f, {0, 1}, vec({1}), options, stats);

  // The root of z + alpha c z^3 = base, by bisection.
  double root(double base, double alpha) const {
    double lo = 0, hi = base;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (mid + alpha * c * mid * mid * mid > base ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
  }
};

}  // namespace

TEST(ImplicitSolver, NewtonConvergesToTheStageSolutionAndCountsItsWork) {
  CubicStage stage(1.0);
  ImplicitSolver solver(stage.problem, CountedRate(stage.f, stage.stats.rateEvals), stage.stats, 0.1, 30);
  const Vector y = vec({1}), base = vec({1});
  Vector fy(1), z = y, fz(1);
  stage.f(0, y, fy);
  solver.formJacobian(0, y, fy);
  const long jacobianEvals = stage.stats.rateEvals;
  EXPECT_EQ(stage.stats.jacobians, 1);
  EXPECT_GE(jacobianEvals, 1);
  ASSERT_TRUE(solver.prepare(0.5));
  ASSERT_TRUE(solver.newton(0.1, base, 0.5, y, Slope::Evaluated, z, fz));
  const double exact = stage.root(1, 0.5);
  EXPECT_NEAR(z[0], exact, 1e-8 * exact);
  EXPECT_NEAR(fz[0], -z[0] * z[0] * z[0], 1e-15);  // evaluated at the solution
  EXPECT_GE(stage.stats.newtonIters, 2);
  EXPECT_EQ(stage.stats.solves, stage.stats.newtonIters);
  EXPECT_EQ(stage.stats.rateEvals, jacobianEvals + stage.stats.newtonIters + 1);
  EXPECT_EQ(stage.stats.factorizations, 1);
  EXPECT_EQ(stage.stats.newtonFailures, 0);

  // The implied slope satisfies the stage equation exactly and costs no evaluation.
  const long evals = stage.stats.rateEvals, iterations = stage.stats.newtonIters;
  z = y;
  ASSERT_TRUE(solver.newton(0.1, base, 0.5, y, Slope::Implied, z, fz));
  EXPECT_DOUBLE_EQ(z[0] - 0.5 * fz[0], 1.0);
  EXPECT_EQ(stage.stats.rateEvals - evals, stage.stats.newtonIters - iterations);
  EXPECT_EQ(stage.stats.factorizations, 1);  // the same alpha: the factorization is kept
}

TEST(ImplicitSolver, AStageThatFailsWithAnOldJacobianFormsANewOneAtTheStepStartAndConverges) {
  // f = -100 z^3. A Jacobian from z = 0.01 is nearly zero: the iteration is then the plain
  // fixed-point one, which diverges for z = 1 - 100 z^3. From the step start 0.25 it converges.
  CubicStage stage(100.0);
  ImplicitSolver solver(stage.problem, CountedRate(stage.f, stage.stats.rateEvals), stage.stats, 0.1, 30);
  const Vector old = vec({0.01}), start = vec({0.25}), base = vec({1});
  Vector fOld(1), z = start, fz(1);
  stage.f(0, old, fOld);
  solver.formJacobian(0, old, fOld);
  solver.stepTaken();
  ASSERT_FALSE(solver.jacobianCurrent());
  EXPECT_EQ(solver.solveStage(0.1, base, 1.0, 0.0, start, nullptr, Slope::Implied, z, fz), StageOutcome::Converged);
  EXPECT_TRUE(solver.jacobianCurrent());
  EXPECT_EQ(stage.stats.jacobians, 2);
  EXPECT_GE(stage.stats.newtonFailures, 1);
  EXPECT_NEAR(z[0], stage.root(1, 1), 1e-8);

  // With the Jacobian current and still no convergence, the stage reports it.
  z = vec({50});
  const Vector far = vec({1e6});
  EXPECT_EQ(solver.solveStage(0.1, far, 1.0, 0.0, start, nullptr, Slope::Implied, z, fz),
            StageOutcome::NotConverged);
  EXPECT_EQ(stage.stats.jacobians, 2);
}

TEST(ImplicitSolver, AFirstCorrectionIsNeverTakenAsConvergenceWithoutARateObservedWithThisJacobian) {
  // z = 1 + 0.5 f(z) for f(z) = -c z^3 from a guess next to the root: the first correction is
  // far below the tolerance, yet with a new Jacobian no rate is known, so the iteration goes on
  // to observe one.
  CubicStage stage(1.0);
  ImplicitSolver solver(stage.problem, CountedRate(stage.f, stage.stats.rateEvals), stage.stats, 0.1);
  const double root = stage.root(1, 0.5);
  const Vector y = vec({root * (1 + 1e-10)}), base = vec({1});
  Vector fy(1), z = y, fz(1);
  stage.f(0, y, fy);
  solver.formJacobian(0, y, fy);
  ASSERT_TRUE(solver.prepare(0.5));
  ASSERT_TRUE(solver.newton(0.1, base, 0.5, y, Slope::Implied, z, fz));
  EXPECT_GE(stage.stats.newtonIters, 2);
  EXPECT_NEAR(z[0], root, 1e-10);
}

TEST(ImplicitSolver, OneCorrectionIsNotEnoughWithAStaleJacobianAndTheSolverFindsThatOut) {
  // f(z) = -z^3 and alpha = 1. A Jacobian from z = 10 (-300) serves a stage whose root is there
  // well: the iteration converges fast and observes a small rate. The same Jacobian then meets
  // the stage z = 1 - z^3, whose root 0.6823 has the derivative -1.4: the iteration matrix is
  // 125 times too large, so a correction from a guess 0.005 off is 0.01 of the tolerance while
  // the guess misses the root by seven tolerances, and the iteration converges at a rate near 1.
  // A solver that trusted the carried rate would accept every such solve after one correction;
  // this one trusts it ever less and must observe the rate again within a few solves, which
  // shows the Jacobian stale. The stage solve then forms a Jacobian at the step's start and
  // reaches the root.
  CubicStage stage(1.0, 1e-3, 1e-6);
  ImplicitSolver solver(stage.problem, CountedRate(stage.f, stage.stats.rateEvals), stage.stats, 0.1, 4);
  const Vector atTen = vec({10});
  Vector fTen(1), z(1), fz(1);
  stage.f(0, atTen, fTen);
  solver.formJacobian(0, atTen, fTen);
  ASSERT_TRUE(solver.prepare(1.0));
  const Vector baseNearTen = vec({1010});
  z = vec({10.001});
  ASSERT_TRUE(solver.newton(0.1, baseNearTen, 1.0, atTen, Slope::Implied, z, fz));
  ASSERT_NEAR(z[0], 10, 1e-6);
  solver.stepTaken();

  const double root = stage.root(1, 1);
  const Vector base = vec({1}), start = vec({root + 0.005});
  int acceptedAtOnce = 0;
  bool foundOut = false;
  for (int solve = 0; solve < 10 && !foundOut; ++solve) {
    const long before = stage.stats.newtonIters;
    z = start;
    if (!solver.newton(0.1, base, 1.0, start, Slope::Implied, z, fz))
      foundOut = true;
    else if (stage.stats.newtonIters - before == 1)
      ++acceptedAtOnce;
  }
  EXPECT_TRUE(foundOut) << "the stale Jacobian went unnoticed";
  EXPECT_LE(acceptedAtOnce, 4);

  z = start;
  const long jacobians = stage.stats.jacobians;
  EXPECT_EQ(solver.solveStage(0.1, base, 1.0, 0.0, start, nullptr, Slope::Implied, z, fz), StageOutcome::Converged);
  EXPECT_EQ(stage.stats.jacobians, jacobians + 1);
  EXPECT_NEAR(z[0], root, 1e-4 * root);
}

TEST(NdfDifferences, RescalingGivesTheDifferencesOfTheSamePolynomialAtTheNewSpacing) {
  // A polynomial of degree k has exact k-th order backward differences at any spacing.
  const auto p = [](double t) { return 0.3 - 1.7 * t + 0.9 * t * t - 0.4 * t * t * t + 0.05 * t * t * t * t; };
  const auto differences = [&](int k, double t, double h) {
    Matrix d(1, k);
    std::vector<double> values;
    for (int i = 0; i <= k; ++i) values.push_back(p(t - i * h));
    for (int m = 1; m <= k; ++m) {
      for (int i = 0; i + m <= k; ++i) values[i] = values[i] - values[i + 1];
      d(0, m - 1) = values[0];
    }
    return d;
  };
  for (double ratio : {0.25, 0.37, 1.0, 2.5}) {
    const int k = 4;
    const Matrix old = differences(k, 1.2, 0.1);
    const Matrix rescaled = old * differenceRescaling(k, ratio);
    const Matrix direct = differences(k, 1.2, 0.1 * ratio);
    EXPECT_LT((rescaled - direct).cwiseAbs().maxCoeff(), 1e-13) << ratio;
  }
  EXPECT_LT((differenceRescaling(5, 1.0) - DifferenceMap::Identity(5, 5)).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(NdfDifferences, ErrorConstantsFollowFromKappaAndGamma) {
  // Order 1: kappa = -0.185, gamma = 1, so -0.185 + 1/2; order 5 is the BDF with 1/6.
  EXPECT_NEAR(ndfErrorConstant(1), 0.315, 1e-15);
  EXPECT_NEAR(ndfErrorConstant(2), -1.0 / 9 * 1.5 + 1.0 / 3, 1e-15);
  EXPECT_NEAR(ndfErrorConstant(5), 1.0 / 6, 1e-15);
  EXPECT_NEAR(ndfGamma(4), 25.0 / 12, 1e-15);
}

namespace {

// Two uncoupled stages with alpha = 1 and a Jacobian formed at (1, 10). The first,
// z0 = 2 - z0^3, has its root 1 where that Jacobian was formed: from 1.05 its corrections are
// large and shrink fast, and they set the norm's rate. The second stalls beneath it, each of its
// corrections a small share of the distance it has left, so that in the norm the iteration seems
// to converge while the second component is still far from its root.
struct StallCase {
  const char* name;
  RateFn f;
  double base1, start1, root1;
};

const StallCase stallCases[] = {
    // z1 = 1 - z1^3 has its root 0.6823 with derivative -1.4, where the Jacobian's -300 makes
    // each correction 125 times too small: from 0.005 off, its corrections are a twentieth of
    // the tolerance and shrink by less than 1 % each; it is still seven tolerances from its root.
    {"StiffEntryFarOffTheTrueOne",
     [](double, const Vector& y, Vector& d) { d = -y.array().cube().matrix(); }, 1, 0.6823278038280193 + 0.005,
     0.6823278038280193},
    // z1 = 0.01 + f1(z1) with f1(z) = 0.99 z - (4.99/18) (z - 1)^2 has its root 1, where
    // f1' = 0.99, while the Jacobian's f1'(10) = -4 is not stiff at all: each correction is a
    // five-hundredth of the distance left, shrinking by 0.2 %. From 0.01 off (ten units of the
    // error test) its corrections are a fifth of the tolerance, and an estimate from their ratio,
    // 0.998, would still call it a few tolerances from its root. It is a hundred.
    {"SmallCorrectionsThatBarelyShrink",
     [](double, const Vector& y, Vector& d) {
       d[0] = -y[0] * y[0] * y[0];
       d[1] = 0.99 * y[1] - (4.99 / 18) * (y[1] - 1) * (y[1] - 1);
     },
     0.01, 1.01, 1},
};

class StallingComponent : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallingComponent, KeepsTheIterationFromConvergingUntilANewJacobianReachesItsRoot) {
  const StallCase& c = GetParam();
  Stats stats;
  const Options options = odesuite::testing::tolerances(1e-3, 1e-6);
  const Problem problem = checkInputs("test", c.f, {0, 1}, vec({1, 1}), options, stats);
  ImplicitSolver solver(problem, CountedRate(c.f, stats.rateEvals), stats, 0.1, 4);
  solver.judgeComponents(ComponentTest::EveryComponent);
  const Vector old = vec({1, 10});
  Vector fOld(2), fz(2);
  c.f(0, old, fOld);
  solver.formJacobian(0, old, fOld);
  solver.stepTaken();
  const Vector base = vec({2, c.base1}), start = vec({1.05, c.start1});
  Vector z = start;
  ASSERT_TRUE(solver.prepare(1.0));
  if (solver.newton(0.1, base, 1.0, start, Slope::Implied, z, fz)) {
    EXPECT_LE(std::abs(z[1] - c.root1), 1e-3 * c.root1) << "accepted with the second component far from its root";
  }

  // The stage solve then forms a Jacobian at the step's start and reaches both roots.
  z = start;
  EXPECT_EQ(solver.solveStage(0.1, base, 1.0, 0.0, start, nullptr, Slope::Implied, z, fz), StageOutcome::Converged);
  EXPECT_NEAR(z[0], 1, 1e-3);  // within the error test
  EXPECT_NEAR(z[1], c.root1, 1e-3 * c.root1);
}

INSTANTIATE_TEST_SUITE_P(ImplicitSolver, StallingComponent, ::testing::ValuesIn(stallCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
