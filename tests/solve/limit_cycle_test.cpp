// The parts of the limit-cycle search: reading the seed's values, the three outcomes through the
// last-warning record, the periodic boundary conditions, the tables handed on, and the search on
// the model itself in process, checked against an independent integration.
#include "context/context.hpp"
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "solve/equations.hpp"
#include "odesuite/bvp4c.hpp"
#include "solve/limit_cycle.hpp"
#include "solve/limit_cycle_parts.hpp"
#include "odesuite/odesuite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// With m = 3, six numbers give two rows wherever the line ends fall, and blank text gives a 0 by 0
// matrix. Numbers too few for even one row are kept as a row of their own length, so two numbers
// give 1 by 2.
TEST(SeedRows, ConsecutiveGroupsOfMNumbersWhateverTheLineBreaks) {
  struct Case {
    std::string text;
    std::size_t m;
    Eigen::MatrixXd expected;
  };
  Eigen::MatrixXd twoByThree(2, 3);
  twoByThree << 1, 2, 3, 4, 5, 6;
  Eigen::MatrixXd shortRow(1, 2);
  shortRow << 1.5, -2e-3;
  const std::vector<Case> cases = {
      {"1\t2\t3\t\n4\t5\t6\t\n", 3, twoByThree},          // the output layout, a line end after the last row
      {"1 2\n3 4 5\n6", 3, twoByThree},                    // groups that cross lines
      {"1.5 -2e-3\n", 3, shortRow},                         // fewer than m numbers: one short row
      {"\n \t\n", 3, Eigen::MatrixXd(0, 0)},               // no numbers: no rows
  };
  for (const Case& c : cases) {
    const Eigen::MatrixXd y = seedRows(c.text, c.m, "Data.txt");
    // The sizes are asserted first because Eigen compares only matrices of equal size; a mismatch
    // would otherwise trip its own assertion instead of failing the test.
    ASSERT_EQ(y.rows(), c.expected.rows()) << c.text;
    ASSERT_EQ(y.cols(), c.expected.cols()) << c.text;
    EXPECT_EQ(y, c.expected) << c.text;
  }
}

// Five numbers with m = 3 are refused here, although two were accepted above: a short row is
// allowed only when it is the sole one.
TEST(SeedRows, TextAShortLastGroupOrNoCodesFailNamingTheFile) {
  struct Case {
    std::string text;
    std::size_t m;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"1 2 3\n4 x 6\n", 3, "line 2 holds \"x 6\""},
      {"1 2 3\n4 5\n", 3, "holds 5 numbers, which do not make rows of 3"},
      {"1 2 3\n", 0, "no codes"},
  };
  for (const Case& c : cases) {
    try {
      seedRows(c.text, c.m, "Data.txt");
      // A nonfatal failure, so that the remaining cases still run.
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const Failure& f) {
      const std::string what = f.what();
      EXPECT_NE(what.find("\"Data.txt\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

TEST(SearchOutcome, MessagesWordForWord) {
  EXPECT_STREQ(outcomeMessage(SearchOutcome::Found), "Limit cycle found successfully!");
  EXPECT_EQ(std::string(outcomeMessage(SearchOutcome::Found)).size(), 31u);
  EXPECT_STREQ(outcomeMessage(SearchOutcome::NotConverged), "BVS does not converge! Using seed instead.");
  EXPECT_STREQ(outcomeMessage(SearchOutcome::NotFound), "Limit cycle not found! Using seed instead.");
}

// The callback's bool tells a quiet return from an identified warning, while a throw of whatever
// type becomes NotFound. The thrown int matters because a handler for std::exception alone would
// let it through.
TEST(SearchOutcome, AnIdentifiedWarningMeansNotConvergedAndAnyErrorNotFound) {
  struct Case {
    std::string name;
    std::function<bool()> call;
    SearchOutcome expected;
  };
  const std::vector<Case> cases = {
      {"returns quietly", [] { return false; }, SearchOutcome::Found},
      {"ends with an identified warning", [] { return true; }, SearchOutcome::NotConverged},
      {"program failure", []() -> bool { throw Failure("singular"); }, SearchOutcome::NotFound},
      {"any other exception", []() -> bool { throw std::out_of_range("index"); }, SearchOutcome::NotFound},
      {"not even an exception class", []() -> bool { throw 42; }, SearchOutcome::NotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(guardedSearch(c.call), c.expected) << c.name;
}

TEST(SearchOutcome, OnlyAWarningWithAnIdentifierCountsAsNotConverged) {
  struct Case {
    odesuite::BvpStatus status;
    std::string identifier;
    bool notConverged;
  };
  const std::vector<Case> cases = {
      {odesuite::BvpStatus::Converged, "", false},
      {odesuite::BvpStatus::Warning, "odesuite:bvp4c:MaxMeshPoints", true},
      {odesuite::BvpStatus::Warning, "", false},
  };
  for (const Case& c : cases) {
    odesuite::BvpSolution lc;
    lc.status = c.status;
    lc.warningId = c.identifier;
    EXPECT_EQ(endedWithIdentifiedWarning(lc), c.notConverged) << c.identifier;
  }
}

// The residual is ya - yb, here (1-1, 2-0, 3-3, 4-5) = (0, 2, 0, -1), so its derivatives are the
// identity by ya and minus the identity by yb. The outputs start empty, which leaves their sizing
// to the functions.
TEST(PeriodicBoundaryConditions, ResidualAndJacobiansSizedByTheEnds) {
  Eigen::VectorXd ya(4), yb(4), f;
  ya << 1, 2, 3, 4;
  yb << 1, 0, 3, 5;
  bc(ya, yb, f);
  EXPECT_EQ(f, (Eigen::VectorXd(4) << 0, 2, 0, -1).finished());
  Eigen::MatrixXd dya, dyb;
  bcjac(ya, yb, dya, dyb);
  EXPECT_EQ(dya, Eigen::MatrixXd::Identity(4, 4));
  EXPECT_EQ(dyb, -Eigen::MatrixXd::Identity(4, 4));
  const Eigen::VectorXd wide = Eigen::VectorXd::Zero(83);
  // Both matrices still hold the 4 by 4 result, so this call shows that they are resized on reuse.
  bcjac(wide, wide, dya, dyb);  // sized again at each call
  EXPECT_EQ(dya.rows(), 83);
  EXPECT_EQ(dyb.cols(), 83);
}

TEST(HandOnTrajectory, TablesHoldTheValuesAndWhatIsInForceAtEachTime) {
  Context ctx;
  ctx.HAS_LD = 2;
  // Each row is a start time followed by one value per light channel, and holds until the next
  // row's time.
  ctx.LD_DEF = (Eigen::MatrixXd(3, 3) << 0, 1, 10, 6, 0, 20, 18, 1, 30).finished();
  ctx.HAS_TEMP = 1;
  ctx.TEMP_DEF = (Eigen::MatrixXd(2, 2) << 0, 20, 10, 25).finished();
  ctx.PARAM_VALS = Eigen::VectorXd::LinSpaced(46, 1, 46);
  // Parameter 3 is multiplied by 2 between times 5 and 8. Its base value is 3, the third entry of
  // 1 to 46, so it reads 6 at times 6 and 7 and is back at 3 by time 20.
  ctx.PARAM_PET = {ParamPerturbation{3, 5, 8, 2, 'f'}};
  ctx.PETURBED_PARAMS = {3};
  // Time 6 falls exactly on a light change and must already show the new row, 7 lies inside an
  // interval, and 20 lies past the last row of both schedules.
  const std::vector<double> x = {0, 6, 7, 20};
  // One column per time and one row per output, the transpose of RESULTS.
  const Eigen::MatrixXd y = (Eigen::MatrixXd(2, 4) << 1, 2, 3, 4, 5, 6, 7, 8).finished();
  handOnTrajectory(ctx, x, y);

  ASSERT_EQ(ctx.TIME_POINTS.rows(), 4u);
  ASSERT_EQ(ctx.RESULTS.rows(), 4u);
  ASSERT_EQ(ctx.RESULTS.cols(), 2u);
  const double light[4][2] = {{1, 10}, {0, 20}, {0, 20}, {1, 30}};
  const double temperature[4] = {20, 20, 20, 25};
  const double param3[4] = {3, 6, 6, 3};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(ctx.TIME_POINTS.at(k, 0), x[k]);
    EXPECT_EQ(ctx.RESULTS.at(k, 0), y(0, static_cast<Eigen::Index>(k)));
    EXPECT_EQ(ctx.RESULTS.at(k, 1), y(1, static_cast<Eigen::Index>(k)));
    EXPECT_EQ(ctx.LD_CYCLE.at(k, 0), light[k][0]);
    EXPECT_EQ(ctx.LD_CYCLE.at(k, 1), light[k][1]);
    EXPECT_EQ(ctx.TEMP_CYCLE.at(k, 0), temperature[k]);
    EXPECT_EQ(ctx.PARAMETERS.at(k, 0), param3[k]);
  }
}

// The collocation solver on the model of the shipped example, in this process: from a day of the
// entrained orbit the search converges, its residual meets the default tolerance, and the orbit
// agrees with an independent tight integration from its first state at every mesh time.
TEST(ModelOrbit, TheSearchFromAnEntrainedDayMeetsTheToleranceAndAgreesWithIntegration) {
  const std::string dir = KELVOR_EXAMPLE_DIR;
  Context ctx;
  // Taken while the context is still empty, so the fields below must be filled before the first
  // integration calls it.
  const odesuite::RateFn equations = equationsOf(ctx);
  auto vec = [](const std::vector<double>& v) { return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(v.data(), v.size())); };
  ctx.OPREQUIRED = readOutputCodes(dir + "/kelvor_03.ops");
  ctx.PARAM_VALS = vec(readNumberStream(dir + "/Params.txt"));
  ctx.LD_DEF = readLightSchedule(dir + "/LD.txt");
  // The schedule's first column is the time, which leaves one channel for each further column.
  ctx.HAS_LD = static_cast<double>(ctx.LD_DEF.cols()) - 1;
  ctx.HAS_TEMP = 0;
  ctx.PARAM_PET.clear();
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(83);

  odesuite::Options tight;
  tight.relTol = 1e-10;
  tight.absTol = 1e-13;
  // Only the end state of each integration is read.
  tight.keep = odesuite::Keep::LastPoint;
  Eigen::VectorXd state = vec(readNumberStream(dir + "/States.txt"));
  // The run to 240 lets transients die out. As 240 is ten times 24, a daily schedule is then at
  // the same phase as at time 0, where the sampling restarts.
  state = odesuite::ode45(equations, {0, 240}, state, tight).y.back();
  std::vector<double> x;
  Eigen::MatrixXd y(83, 145);
  // The 145 points are a sixth apart and run from 0 to 144/6 = 24, both ends included.
  for (int k = 0; k < 145; ++k) {
    const double t = k / 6.0;
    // The first point is the settled state itself, and x is still empty there, so x.back() may not
    // be read. Later points continue from the previous state.
    if (k > 0) state = odesuite::ode45(equations, {x.back(), t}, state, tight).y.back();
    x.push_back(t);
    y.col(k) = state;
  }

  odesuite::BvpOptions o;
  // The guess already has 145 mesh points; the limit leaves room for refinement.
  o.nMax = 2000;
  o.bcJacobian = bcjac;
  const odesuite::BvpSolution sol = odesuite::bvp4c(equations, bc, x, y, o);
  ASSERT_EQ(sol.status, odesuite::BvpStatus::Converged) << sol.message;
  EXPECT_LE(sol.stats.maxResidual, 1e-3);
  // Closure of the orbit is held far tighter than the residual, since bc imposes it directly.
  EXPECT_LT((sol.y.col(0) - sol.y.col(sol.y.cols() - 1)).cwiseAbs().maxCoeff(), 1e-8);

  Eigen::VectorXd along = sol.y.col(0);
  double worst = 0;
  for (std::size_t k = 1; k < sol.x.size(); ++k) {
    // The state is carried on from one mesh time to the next and never reset to the solver's
    // columns, so deviations can build up over the whole orbit and show.
    along = odesuite::ode45(equations, {sol.x[k - 1], sol.x[k]}, along, tight).y.back();
    const Eigen::VectorXd col = sol.y.col(static_cast<Eigen::Index>(k));
    // The error is relative to the solver's value, but to no less than 1e-3, so components near
    // zero do not dominate: a difference of 1e-6 at a value of 1e-5 counts as 1e-3, not 0.1.
    worst = std::max(worst, ((along - col).array().abs() / col.array().abs().max(1e-3)).maxCoeff());
  }
  EXPECT_LT(worst, 2e-3);
}

}  // namespace
}  // namespace kelvor
