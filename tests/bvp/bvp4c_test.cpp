// The collocation solver against boundary value problems whose solutions are known in closed
// form, and its three outcomes: converged, a warning with an identifier, an error.
#include "odesuite/bvp4c.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <algorithm>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

using namespace odesuite;

namespace {

std::vector<double> linspace(double a, double b, int points) {
  std::vector<double> x(points);
  for (int k = 0; k < points; ++k) x[k] = a + (b - a) * k / (points - 1);
  return x;
}

// A guess of `rows` components, each the same function of x at every mesh point.
Matrix guessFrom(const std::vector<double>& x, int rows, const std::function<double(double, int)>& g) {
  Matrix y(rows, static_cast<Eigen::Index>(x.size()));
  for (std::size_t k = 0; k < x.size(); ++k)
    for (int c = 0; c < rows; ++c) y(c, static_cast<Eigen::Index>(k)) = g(x[k], c);
  return y;
}

BvpOptions tolerances(double rel, double abs) {
  BvpOptions o;
  o.relTol = rel;
  o.absTol = abs;
  return o;
}

// The largest error of component 0 over the mesh points and a set of points between them.
double maxError(const BvpRateFn& f, const BvpSolution& sol, const std::function<double(double)>& exact) {
  double err = 0;
  for (std::size_t k = 0; k < sol.x.size(); ++k) err = std::max(err, std::abs(sol.y(0, k) - exact(sol.x[k])));
  const double a = sol.x.front(), b = sol.x.back();
  for (int j = 1; j < 50; ++j) {
    const double x = a + (b - a) * (j + 0.37) / 51;
    err = std::max(err, std::abs(bvpEvaluate(f, sol, x)[0] - exact(x)));
  }
  return err;
}

const BcFn periodic = [](const Vector& ya, const Vector& yb, Vector& res) { res = ya - yb; };
const BcJacobianFn periodicJacobian = [](const Vector& ya, const Vector&, Matrix& dya, Matrix& dyb) {
  dya.setIdentity(ya.size(), ya.size());
  dyb = -Matrix::Identity(ya.size(), ya.size());
};

struct ExactCase {
  std::string name;
  BvpRateFn f;
  BcFn bc;
  BcJacobianFn bcJacobian;
  double a, b;
  int points;
  int rows;
  std::function<double(double)> exact;
};

// y'' = y with y(0) = 1, y(1) = e: y = e^x.
const BvpRateFn exponentialRate = [](double, const Vector& y, Vector& f) {
  f[0] = y[1];
  f[1] = y[0];
};
const BcFn exponentialBc = [](const Vector& ya, const Vector& yb, Vector& r) {
  r[0] = ya[0] - 1;
  r[1] = yb[0] - std::exp(1.0);
};

// y'' + 0.5 y' + 4 y = cos x on one period, periodic: y = (12 cos x + 2 sin x) / 37.
const BvpRateFn forcedOscillator = [](double x, const Vector& y, Vector& f) {
  f[0] = y[1];
  f[1] = -4 * y[0] - 0.5 * y[1] + std::cos(x);
};

// A stiff forced decay y' = -50 (y - cos x), periodic: y = (2500 cos x + 50 sin x) / 2501.
const BvpRateFn stiffForcedDecay = [](double x, const Vector& y, Vector& f) { f[0] = -50 * (y[0] - std::cos(x)); };

std::vector<ExactCase> exactCases() {
  const double period = 2 * std::numbers::pi;
  return {
      {"ExponentialTwoPoint", exponentialRate, exponentialBc, nullptr, 0, 1, 5, 2,
       [](double x) { return std::exp(x); }},
      {"ExponentialOnADecreasingMesh", exponentialRate,
       [](const Vector& ya, const Vector& yb, Vector& r) {
         r[0] = ya[0] - std::exp(1.0);
         r[1] = yb[0] - 1;
       },
       nullptr, 1, 0, 5, 2, [](double x) { return std::exp(x); }},
      {"PeriodicForcedOscillator", forcedOscillator, periodic, periodicJacobian, 0, period, 10, 2,
       [](double x) { return (12 * std::cos(x) + 2 * std::sin(x)) / 37; }},
      {"PeriodicForcedOscillatorFiniteDifferenceBc", forcedOscillator, periodic, nullptr, 0, period, 10, 2,
       [](double x) { return (12 * std::cos(x) + 2 * std::sin(x)) / 37; }},
      {"StiffPeriodicForcedDecay", stiffForcedDecay, periodic, periodicJacobian, 0, period, 8, 1,
       [](double x) { return (2500 * std::cos(x) + 50 * std::sin(x)) / 2501; }},
  };
}

class ExactSolutions : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactSolutions, ConvergeToTheExactSolutionWithinTheTolerance) {
  const ExactCase& c = GetParam();
  for (double tol : {1e-3, 1e-6}) {
    BvpOptions o = tolerances(tol, tol * 1e-3);
    o.bcJacobian = c.bcJacobian;
    const auto x = linspace(c.a, c.b, c.points);
    const BvpSolution sol = bvp4c(c.f, c.bc, x, Matrix::Zero(c.rows, c.points), o);
    ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
    EXPECT_TRUE(sol.warningId.empty());
    EXPECT_LE(sol.stats.maxResidual, tol);
    EXPECT_LT(maxError(c.f, sol, c.exact), 20 * tol) << "tolerance " << tol;
    EXPECT_EQ(sol.x.front(), c.a);
    EXPECT_EQ(sol.x.back(), c.b);
  }
}

INSTANTIATE_TEST_SUITE_P(Bvp4c, ExactSolutions, ::testing::ValuesIn(exactCases()),
                         [](const auto& instance) { return instance.param.name; });

// Bratu's problem y'' + exp(y) = 0, y(0) = y(1) = 0 has the solutions
// y = -2 ln(cosh((x - 1/2) t/2) / cosh(t/4)) for the two roots t of t = sqrt(2) cosh(t/4).
double bratuRoot(double lo, double hi) {
  auto g = [](double t) { return t - std::sqrt(2.0) * std::cosh(t / 4); };
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (g(lo) * g(mid) <= 0 ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(Bvp4cBratu, FindsEachOfTheTwoSolutionsFromItsOwnGuess) {
  const BvpRateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = y[1];
    d[1] = -std::exp(y[0]);
  };
  const BcFn bc = [](const Vector& ya, const Vector& yb, Vector& r) {
    r[0] = ya[0];
    r[1] = yb[0];
  };
  struct Branch {
    double rootLo, rootHi, guessHeight;
  };
  for (const Branch& branch : {Branch{1, 4, 0.0}, Branch{8, 14, 4.0}}) {
    const double t = bratuRoot(branch.rootLo, branch.rootHi);
    auto exact = [t](double x) { return -2 * std::log(std::cosh((x - 0.5) * t / 2) / std::cosh(t / 4)); };
    const auto x = linspace(0, 1, 10);
    const Matrix guess = guessFrom(x, 2, [&](double s, int c) {
      return c == 0 ? 4 * branch.guessHeight * s * (1 - s) : 4 * branch.guessHeight * (1 - 2 * s);
    });
    const BvpSolution sol = bvp4c(f, bc, x, guess, tolerances(1e-6, 1e-9));
    ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
    EXPECT_LT(maxError(f, sol, exact), 1e-5) << "root " << t;
  }
}

// epsilon y'' = y, y(0) = 1, y(1) = 0: a boundary layer at x = 0 that a coarse mesh cannot hold.
const BvpRateFn layerRate = [](double, const Vector& y, Vector& f) {
  f[0] = y[1];
  f[1] = y[0] / 1e-3;
};
const BcFn layerBc = [](const Vector& ya, const Vector& yb, Vector& r) {
  r[0] = ya[0] - 1;
  r[1] = yb[0];
};
double layerExact(double x) {
  const double k = 1 / std::sqrt(1e-3);
  return std::sinh(k * (1 - x)) / std::sinh(k);
}

TEST(Bvp4cMesh, RefinesWhereTheResidualIsLargeUntilTheToleranceIsMet) {
  const auto x = linspace(0, 1, 5);
  const BvpSolution sol = bvp4c(layerRate, layerBc, x, Matrix::Zero(2, 5), tolerances(1e-4, 1e-7));
  ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
  EXPECT_GT(sol.stats.meshRefinements, 0);
  EXPECT_GT(sol.x.size(), 5u);
  EXPECT_LT(maxError(layerRate, sol, layerExact), 2e-3);
  // The points gather in the layer: far denser in its first tenth than in the second half.
  const auto inLayer = std::count_if(sol.x.begin(), sol.x.end(), [](double v) { return v < 0.1; });
  const auto outside = std::count_if(sol.x.begin(), sol.x.end(), [](double v) { return v >= 0.5; });
  EXPECT_GT(static_cast<double>(inLayer) / 0.1, 5 * (static_cast<double>(outside) / 0.5));
}

// y' = -y + u(x), u = 1 before the jump and 0 from it on, y(0) = 0; on [0, 1] from a guess of
// zeros on `x`.
struct JumpCase {
  const char* name;
  double jump;
  std::vector<double> x;
  double minJumpBracket;
  double smallestGap;  // that the solution's mesh keeps between neighbours
  double relTol = 1e-3;
};

std::vector<double> withPointBeforeTheEnd(double gap) {
  std::vector<double> x = linspace(0, 1, 11);
  x.insert(x.end() - 1, 1 - gap);
  return x;
}

class JumpOfTheRightHandSide : public ::testing::TestWithParam<JumpCase> {};

TEST_P(JumpOfTheRightHandSide, ConvergesAndKeepsTheMeshPointsApartAsAsked) {
  const JumpCase& c = GetParam();
  const double jump = c.jump;
  const BvpRateFn f = [jump](double x, const Vector& y, Vector& d) { d[0] = -y[0] + (x < jump ? 1.0 : 0.0); };
  const BcFn bc = [](const Vector& ya, const Vector&, Vector& r) { r[0] = ya[0]; };
  auto exact = [jump](double x) {
    return x < jump ? 1 - std::exp(-x) : (1 - std::exp(-jump)) * std::exp(-(x - jump));
  };
  BvpOptions o;
  o.minJumpBracket = c.minJumpBracket;
  o.relTol = c.relTol;
  const BvpSolution sol = bvp4c(f, bc, c.x, Matrix::Zero(1, static_cast<Eigen::Index>(c.x.size())), o);
  ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
  EXPECT_LT(sol.x.size(), 200u);
  EXPECT_LT(maxError(f, sol, exact), 1e-3);
  double gap = 1;
  for (std::size_t k = 1; k < sol.x.size(); ++k) gap = std::min(gap, sol.x[k] - sol.x[k - 1]);
  EXPECT_GE(gap, c.smallestGap * (1 - 1e-9));
}

// Without a smallest bracket, the bracket narrows to about 1e-9 here; at the end, the interval
// next to the close guess point is halved below 1e-7.
INSTANTIATE_TEST_SUITE_P(
    Bvp4cMesh, JumpOfTheRightHandSide,
    ::testing::Values(
        JumpCase{"insideAnInterval", 0.37, linspace(0, 1, 11), 0, 0},
        // Printed with six decimals, the mesh stays distinct: the bracket is at least 1e-5 wide.
        JumpCase{"insideWithABracketOfAtLeast1e5", 0.37, linspace(0, 1, 11), 1e-5, 1e-5},
        JumpCase{"insideWithAWideBracket", 0.37, linspace(0, 1, 11), 1e-3, 1e-3},
        // At the very end, next to a guess point a millionth before it: that interval is too
        // short to bracket the jump 1e-5 wide, so it is left as it is instead of halved again
        // and again below the printed resolution.
        JumpCase{"atTheEndNextToACloseGuessPoint", 1.0, withPointBeforeTheEnd(1e-6), 1e-5, 1e-6, 1e-4}),
    [](const ::testing::TestParamInfo<JumpCase>& instance) { return std::string(instance.param.name); });

TEST(Bvp4cMesh, ThinsADenseGuessWhereTheEquationsAreAlreadyMet) {
  const auto x = linspace(0, 2 * std::numbers::pi, 2001);
  const Matrix guess = guessFrom(x, 2, [](double s, int c) {
    return c == 0 ? (12 * std::cos(s) + 2 * std::sin(s)) / 37 : (-12 * std::sin(s) + 2 * std::cos(s)) / 37;
  });
  BvpOptions o;
  o.nMax = 5000;
  const BvpSolution sol = bvp4c(forcedOscillator, periodic, x, guess, o);
  ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
  EXPECT_LT(sol.x.size(), 600u);
}

TEST(Bvp4cOutcomes, TooFewMeshPointsAllowedGivesTheIdentifiedWarning) {
  const auto x = linspace(0, 1, 5);
  BvpOptions o = tolerances(1e-4, 1e-7);
  o.nMax = 12;
  const BvpSolution sol = bvp4c(layerRate, layerBc, x, Matrix::Zero(2, 5), o);
  ASSERT_EQ(sol.status, BvpStatus::Warning) << sol.message;
  EXPECT_EQ(sol.warningId, kBvpMaxMeshPoints);
  EXPECT_NE(sol.message.find("NMax = 12"), std::string::npos) << sol.message;
  EXPECT_LE(sol.x.size(), 12u);
  EXPECT_GT(sol.stats.maxResidual, 1e-4);
  EXPECT_EQ(sol.y.cols(), static_cast<Eigen::Index>(sol.x.size()));
}

TEST(Bvp4cOutcomes, ASingularCollocationJacobianIsAnError) {
  // y1' = y2, y2' = 0, periodic: every constant y1 is a solution.
  const BvpRateFn f = [](double, const Vector& y, Vector& d) {
    d[0] = y[1];
    d[1] = 0;
  };
  const auto x = linspace(0, 1, 6);
  BvpOptions o;
  o.bcJacobian = periodicJacobian;
  const BvpSolution sol = bvp4c(f, periodic, x, Matrix::Ones(2, 6), o);
  EXPECT_EQ(sol.status, BvpStatus::Error);
  EXPECT_TRUE(sol.warningId.empty());
  EXPECT_NE(sol.message.find("singular"), std::string::npos) << sol.message;
}

TEST(Bvp4cOutcomes, AJacobianColumnLostInRoundOffIsFormedAgainNotTakenAsSingular) {
  // y' = -((c + y) - c), periodic: the only solution is y = 0. Near it the plain increment of y
  // is far below the spacing of doubles around c, so its difference of f is zero and the
  // Jacobian would be singular; with the increment grown it is close to -1.
  constexpr double c = 1e6;
  const BvpRateFn f = [](double, const Vector& y, Vector& d) { d[0] = -((c + y[0]) - c); };
  const BcFn bc = [](const Vector& ya, const Vector& yb, Vector& r) { r[0] = ya[0] - yb[0]; };
  const auto x = linspace(0, 1, 6);
  const BvpSolution sol = bvp4c(f, bc, x, Matrix::Constant(1, 6, 1e-3), tolerances(1e-3, 1e-6));
  ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
  EXPECT_LT(sol.y.cwiseAbs().maxCoeff(), 1e-6);
}

TEST(Bvp4cOutcomes, AGuessThatDoesNotFitIsAnErrorWithAMessage) {
  struct Bad {
    std::string name;
    std::vector<double> x;
    Matrix y;
    std::string says;
  };
  Matrix withNaN = Matrix::Zero(2, 3);
  withNaN(1, 1) = std::nan("");
  const std::vector<Bad> cases = {
      {"columns differ from points", {0, 0.5, 1}, Matrix::Zero(2, 4), "4 columns for 3 mesh points"},
      {"one point", {0}, Matrix::Zero(2, 1), "at least 2"},
      {"not monotone", {0, 0.6, 0.4, 1}, Matrix::Zero(2, 4), "not monotone at point 3"},
      {"same ends", {1, 1, 1}, Matrix::Zero(2, 3), "same point"},
      {"value not finite", {0, 0.5, 1}, withNaN, "not finite"},
      {"point not finite", {0, std::nan(""), 1}, Matrix::Zero(2, 3), "not finite"},
      {"more points than NMax", linspace(0, 1, 5001), Matrix::Zero(2, 5001), "more than NMax = 5000"},
  };
  for (const Bad& bad : cases) {
    const BvpSolution sol = bvp4c(exponentialRate, exponentialBc, bad.x, bad.y, BvpOptions{});
    EXPECT_EQ(sol.status, BvpStatus::Error) << bad.name;
    EXPECT_NE(sol.message.find(bad.says), std::string::npos) << bad.name << ": " << sol.message;
  }
}

TEST(Bvp4cOutcomes, AnInvalidSmallestJumpBracketIsAnError) {
  for (double width : {-1e-6, std::nan(""), std::numeric_limits<double>::infinity()}) {
    BvpOptions o;
    o.minJumpBracket = width;
    const BvpSolution sol = bvp4c(exponentialRate, exponentialBc, linspace(0, 1, 4), Matrix::Zero(2, 4), o);
    EXPECT_EQ(sol.status, BvpStatus::Error) << width;
    EXPECT_NE(sol.message.find("MinJumpBracket"), std::string::npos) << sol.message;
  }
}

TEST(Bvp4cOutcomes, InvalidTolerancesAreErrors) {
  for (auto [rel, abs] : {std::pair{0.0, 1e-6}, std::pair{-1e-3, 1e-6}, std::pair{1e-3, std::nan("")},
                          std::pair{std::numeric_limits<double>::infinity(), 1e-6}}) {
    const BvpSolution sol = bvp4c(exponentialRate, exponentialBc, linspace(0, 1, 4), Matrix::Zero(2, 4),
                                  tolerances(rel, abs));
    EXPECT_EQ(sol.status, BvpStatus::Error) << rel << " " << abs;
  }
}

TEST(Bvp4cOutcomes, RepeatedMeshPointsCountOnceAndTheProblemIsSolved) {
  // The guess of a trajectory made of two pieces that meet at x = 0.5, the point written twice.
  const std::vector<double> x = {0, 0.25, 0.5, 0.5, 0.75, 1};
  const BvpSolution sol = bvp4c(exponentialRate, exponentialBc, x, Matrix::Zero(2, 6), tolerances(1e-6, 1e-9));
  ASSERT_EQ(sol.status, BvpStatus::Converged) << sol.message;
  for (std::size_t k = 1; k < sol.x.size(); ++k) EXPECT_LT(sol.x[k - 1], sol.x[k]);
  EXPECT_LT(maxError(exponentialRate, sol, [](double s) { return std::exp(s); }), 2e-5);
}

TEST(Bvp4cOutcomes, ANewtonIterationThatCannotConvergeIsAnErrorInBoundedWork) {
  // y' = y^2 + 1 has no solution on [0, 2] with y(0) = 0: tan x blows up at pi/2.
  const BvpRateFn f = [](double, const Vector& y, Vector& d) { d[0] = y[0] * y[0] + 1; };
  const BcFn bc = [](const Vector& ya, const Vector&, Vector& r) { r[0] = ya[0]; };
  const BvpSolution sol = bvp4c(f, bc, linspace(0, 2, 10), Matrix::Zero(1, 10), BvpOptions{});
  EXPECT_NE(sol.status, BvpStatus::Converged);
  EXPECT_LT(sol.stats.rateEvals, 5'000'000);
}

TEST(Bvp4cCallbacks, AnExceptionOfACallbackReachesTheCallerUnchanged) {
  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const BvpRateFn f = [](double x, const Vector&, Vector&) {
    if (x > 0.5) throw Mine("from the rate function");
  };
  try {
    bvp4c(f, exponentialBc, linspace(0, 1, 4), Matrix::Zero(2, 4), BvpOptions{});
    FAIL() << "no exception";
  } catch (const Mine& e) {
    EXPECT_STREQ(e.what(), "from the rate function");
  }
}

TEST(Bvp4cCallbacks, ARateFunctionThatChangesTheSizeIsAnError) {
  const BvpRateFn f = [](double, const Vector&, Vector& d) { d.resize(3); };
  const BvpSolution sol = bvp4c(f, exponentialBc, linspace(0, 1, 4), Matrix::Zero(2, 4), BvpOptions{});
  EXPECT_EQ(sol.status, BvpStatus::Error);
  EXPECT_NE(sol.message.find("3 values"), std::string::npos) << sol.message;
}

}  // namespace
