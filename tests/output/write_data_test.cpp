#include "output/write_data.hpp"

#include "context/failure.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kelvor {
namespace {

std::vector<double> column(const Table& table, std::size_t c) {
  std::vector<double> values;
  for (std::size_t r = 0; r < table.rows(); ++r) values.push_back(table.at(r, c));
  return values;
}

std::vector<double> row(const Table& table, std::size_t r) {
  return std::vector<double>(table.row(r), table.row(r) + table.cols());
}

// A context as the driver leaves it before solving: two outputs, two light channels, a
// temperature, parameters 3 and 12 perturbed, tables created with `preset` rows.
Context drivenContext(std::size_t preset) {
  Context ctx;
  ctx.HAS_LD = 2;
  ctx.HAS_TEMP = 1;
  ctx.PETURBED_PARAMS = {3, 12};
  ctx.OUTPUT = Eigen::RowVectorXd::Zero(2);
  ctx.TIME_POINTS.create(1, preset);
  ctx.RESULTS.create(2, preset);
  ctx.LD_CYCLE.create(2, preset);
  ctx.TEMP_CYCLE.create(1, preset);
  ctx.PARAMETERS.create(2, preset);
  return ctx;
}

// What an evaluation of the rate function at time t would leave (values derived from t).
void evaluateAt(Context& ctx, double t) {
  ctx.OUTPUT = Eigen::RowVector2d(t + 0.5, -t);
  ctx.LD_VAL = Eigen::RowVector2d(t > 12 ? 0 : 1, 2 * t);
  ctx.TEMP_VAL = 20 + t;
  ctx.P = Eigen::VectorXd::LinSpaced(12, 1, 12) * t;  // entry k is k * t
}

TEST(RecordRow, CopiesTheLatestEvaluationIntoEveryTable) {
  Context ctx = drivenContext(4);
  for (double t : {0.0, 6.0, 13.0}) {
    evaluateAt(ctx, t);
    recordRow(ctx, t);
  }
  EXPECT_EQ(column(ctx.TIME_POINTS, 0), (std::vector<double>{0, 6, 13}));
  EXPECT_EQ(row(ctx.RESULTS, 1), (std::vector<double>{6.5, -6}));
  EXPECT_EQ(row(ctx.LD_CYCLE, 2), (std::vector<double>{0, 26}));
  EXPECT_EQ(column(ctx.TEMP_CYCLE, 0), (std::vector<double>{20, 26, 33}));
  EXPECT_EQ(row(ctx.PARAMETERS, 1), (std::vector<double>{18, 72}));  // P3 = 3t, P12 = 12t at t = 6
  for (const Table* table : {&ctx.RESULTS, &ctx.LD_CYCLE, &ctx.TEMP_CYCLE, &ctx.PARAMETERS}) {
    EXPECT_EQ(table->rows(), 3u);
  }
}

TEST(RecordRow, RecordsOnlyTheTablesTheInputsAskFor) {
  Context ctx = drivenContext(0);
  ctx.HAS_LD = 0;
  ctx.HAS_TEMP = 0;
  ctx.PETURBED_PARAMS.clear();
  evaluateAt(ctx, 1);
  recordRow(ctx, 1);
  EXPECT_EQ(ctx.TIME_POINTS.rows(), 1u);
  EXPECT_EQ(ctx.RESULTS.rows(), 1u);
  EXPECT_EQ(ctx.LD_CYCLE.rows(), 0u);
  EXPECT_EQ(ctx.TEMP_CYCLE.rows(), 0u);
  EXPECT_EQ(ctx.PARAMETERS.rows(), 0u);
}

TEST(RecordRow, ValuesNotYetEvaluatedAreRecordedAsZeros) {
  Context ctx = drivenContext(1);  // OUTPUT holds the driver's zeros; LD_VAL, TEMP_VAL, P unset
  recordRow(ctx, 0);
  EXPECT_EQ(row(ctx.RESULTS, 0), (std::vector<double>{0, 0}));
  EXPECT_EQ(row(ctx.LD_CYCLE, 0), (std::vector<double>{0, 0}));
  EXPECT_EQ(row(ctx.TEMP_CYCLE, 0), (std::vector<double>{0}));
  EXPECT_EQ(row(ctx.PARAMETERS, 0), (std::vector<double>{0, 0}));
}

TEST(RecordRow, GrowsPastThePresetRows) {
  Context ctx = drivenContext(0);
  for (int k = 0; k < 1000; ++k) {
    evaluateAt(ctx, k);
    recordRow(ctx, k);
  }
  ASSERT_EQ(ctx.TIME_POINTS.rows(), 1000u);
  for (int k = 0; k < 1000; ++k) {
    ASSERT_EQ(ctx.TIME_POINTS.at(k, 0), k);
    ASSERT_EQ(ctx.RESULTS.at(k, 0), k + 0.5);
  }
}

TEST(RecordRow, AMismatchedValueFailsWithoutRecordingAnything) {
  Context ctx = drivenContext(2);
  evaluateAt(ctx, 1);
  ctx.LD_VAL = Eigen::RowVector3d(1, 2, 3);
  EXPECT_THROW(recordRow(ctx, 1), Failure);
  for (const Table* table : {&ctx.TIME_POINTS, &ctx.RESULTS, &ctx.LD_CYCLE, &ctx.TEMP_CYCLE, &ctx.PARAMETERS}) {
    EXPECT_EQ(table->rows(), 0u);
  }
  evaluateAt(ctx, 1);
  ctx.P = Eigen::VectorXd::Ones(5);  // parameter 12 is not in force
  EXPECT_THROW(recordRow(ctx, 1), Failure);
  EXPECT_EQ(ctx.TIME_POINTS.rows(), 0u);
}

TEST(RecordRow, ARowPastTheBudgetFailsNamingTheRowsAndTheRun) {
  Context ctx = drivenContext(0);
  ctx.HAS_LD = 0;
  ctx.HAS_TEMP = 0;
  ctx.PETURBED_PARAMS.clear();
  // A row holds 3 values (time and two outputs): a budget of 10 values holds 3 rows.
  setRecordingBudget(ctx, 10, "tmax = 1e+308, MaxStep = 1, Refine = 4");
  for (int k = 0; k < 3; ++k) recordRow(ctx, k);
  try {
    recordRow(ctx, 3);
    FAIL() << "no Failure";
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    EXPECT_NE(message.find("3 rows"), std::string::npos) << message;
    EXPECT_NE(message.find("tmax = 1e+308, MaxStep = 1, Refine = 4"), std::string::npos) << message;
  }
  EXPECT_EQ(ctx.TIME_POINTS.rows(), 3u);
  EXPECT_EQ(ctx.RESULTS.rows(), 3u);
}

// Two runs one after the other in one process: each records its own first "init", since what
// the output function keeps lives in the run's context.
TEST(WriteData, RecordsTheFirstInitAndEveryPointAcrossSpansOfEachRun) {
  const Eigen::VectorXd unread;  // y is never read
  using odesuite::OutputFlag;
  struct Call {
    double t;
    OutputFlag flag;
  };
  // Span 1 from 5 (a perturbation before 0 would start it there) to 7, span 2 from 7 to 9.
  const std::vector<Call> calls = {{5, OutputFlag::Init},  {6, OutputFlag::Point}, {7, OutputFlag::Point},
                                   {7, OutputFlag::Done},  {7, OutputFlag::Init},  {8, OutputFlag::Point},
                                   {9, OutputFlag::Point}, {9, OutputFlag::Done}};
  for (int run = 1; run <= 2; ++run) {
    Context ctx = drivenContext(2);
    ctx.HAS_LD = 0;
    ctx.HAS_TEMP = 0;
    ctx.PETURBED_PARAMS.clear();
    for (const Call& call : calls) {
      evaluateAt(ctx, call.t);
      EXPECT_EQ(WriteData(ctx, call.t, unread, call.flag), 0);
    }
    EXPECT_EQ(column(ctx.TIME_POINTS, 0), (std::vector<double>{5, 6, 7, 8, 9})) << "run " << run;
    EXPECT_EQ(column(ctx.RESULTS, 0), (std::vector<double>{5.5, 6.5, 7.5, 8.5, 9.5})) << "run " << run;
  }
}

}  // namespace
}  // namespace kelvor
