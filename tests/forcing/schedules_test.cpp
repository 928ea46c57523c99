/*
 * Checks the lookup of the schedule row in force at a time t, where column 0 of a schedule holds
 * the times and the other columns the values. walkSchedule is driven directly, and the row it
 * returns is handed back as the start of the next lookup, so the order of calls is part of each
 * case. LD and TEMP are then called on a Context that holds the light and temperature tables. A
 * channel that is switched off gives no value, while one announced over an empty table ends in a
 * Failure.
 */
#include "forcing/schedules.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvor {
namespace {

// A schedule of (time, value) rows.
Eigen::MatrixXd schedule(const std::vector<std::pair<double, double>>& rows) {
  Eigen::MatrixXd table(static_cast<Eigen::Index>(rows.size()), 2);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    table(static_cast<Eigen::Index>(r), 0) = rows[r].first;
    table(static_cast<Eigen::Index>(r), 1) = rows[r].second;
  }
  return table;
}

struct Lookup {
  double t;
  std::size_t row;  // 0-based row the walk must reach
};

struct WalkCase {
  const char* name;
  std::vector<std::pair<double, double>> rows;
  std::size_t start;
  std::vector<Lookup> lookups;  // in call order, each from where the previous one left
};

// The expected rows follow one rule. When t is after the current row's time, the walk goes forward
// while the next row's time is not after t; when t is before it, the walk goes back while the
// current row is after t and another precedes it; otherwise it stays. With times 0, 12, 12, 20 and
// t = 12, a start at row 3 steps back once, to row 2. With times 10, 0, 20 the lookups 5, 25, 15
// give rows 0, 2, 1.
TEST(WalkSchedule, FollowsTheRememberedRowBothWays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<WalkCase> cases = {
      {"times 0 6 18 in call order, then back", {{0, 0}, {6, 500}, {18, 0}}, 0,
       {{3, 0}, {6, 1}, {17.9, 1}, {18, 2}, {100, 2}, {5, 0}}},
      {"before the first row", {{2, 1}, {8, 0}}, 0, {{0, 0}, {-5, 0}, {2, 0}, {1.999, 0}}},
      {"forward walk passes every row at the same time", {{0, 1}, {12, 1}, {12, 0}}, 0, {{11, 0}, {12, 2}}},
      {"a row whose time equals t stays, even with equal rows after it", {{0, 1}, {12, 1}, {12, 0}}, 1, {{12, 1}}},
      {"backward walk stops at the last of equal times", {{0, 1}, {12, 1}, {12, 0}, {20, 1}}, 3, {{12, 2}}},
      {"backward walk from the end never goes below the first row", {{5, 1}, {10, 2}, {15, 3}}, 2,
       {{14, 1}, {9, 0}, {-100, 0}, {-200, 0}}},
      {"one row holds everywhere", {{4, 7}}, 0, {{-1, 0}, {4, 0}, {1e9, 0}}},
      {"a jump of several rows at once", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, 0, {{3.5, 3}, {0.5, 0}, {9, 4}}},
      {"NaN compares with nothing, so the row stays", {{0, 0}, {6, 1}}, 1, {{nan, 1}}},
      {"rows out of time order: the walk's rule still decides", {{10, 0}, {0, 1}, {20, 2}}, 0, {{5, 0}, {25, 2}, {15, 1}}},
  };
  for (const WalkCase& c : cases) {
    const Eigen::MatrixXd table = schedule(c.rows);
    std::size_t idx = c.start;
    for (const Lookup& lookup : c.lookups) {
      idx = walkSchedule(table, idx, lookup.t);
      EXPECT_EQ(idx, lookup.row) << c.name << ", t = " << lookup.t;
    }
  }
}

// The lookups over a context; each test has its own, so each starts from the first row, and the
// expectations hold from any starting row (distinct times in ascending order).
class ScheduleLookup : public ::testing::Test {
 protected:
  Context ctx;
};

TEST_F(ScheduleLookup, LightValuesComeFromTheRowInForce) {
  ctx.LD_DEF = schedule({{0, 0}, {6, 500}, {18, 0}});
  ctx.HAS_LD = 1;
  Eigen::RowVectorXd val;
  const std::vector<std::pair<double, double>> calls = {{3, 0}, {6, 500}, {17.9, 500}, {18, 0}, {100, 0}, {5, 0}};
  for (const auto& [t, expected] : calls) {
    LD(ctx, t, val);
    // Ends the test on a wrong size, since reading val[0] from an empty row would be out of
    // bounds.
    ASSERT_EQ(val.size(), 1) << t;
    EXPECT_EQ(val[0], expected) << t;
  }
}

TEST_F(ScheduleLookup, LightReturnsEveryChannelAndReusesTheRow) {
  ctx.LD_DEF.resize(2, 4);
  ctx.LD_DEF << 0, 1, 2, 3,  //
      12, 4, 5, 6;
  // The number of value columns: four columns less the one for the time.
  ctx.HAS_LD = 3;
  Eigen::RowVectorXd val;
  LD(ctx, 13, val);
  ASSERT_EQ(val.size(), 3);
  EXPECT_EQ(val, Eigen::RowVector3d(4, 5, 6));
  const double* storage = val.data();
  LD(ctx, 1, val);
  EXPECT_EQ(val, Eigen::RowVector3d(1, 2, 3));
  EXPECT_EQ(val.data(), storage) << "a call with the same channel count must not reallocate";
}

TEST_F(ScheduleLookup, NoLightChannelGivesAnEmptyRow) {
  // Starts with two entries, so a size of 0 afterwards shows that the call emptied the row.
  Eigen::RowVectorXd val = Eigen::RowVectorXd::Ones(2);
  for (double flag : {0.0, -1.0}) {
    ctx.HAS_LD = flag;  // LD_DEF stays empty: it must not be read
    LD(ctx, 5, val);
    EXPECT_EQ(val.size(), 0) << flag;
  }
  ctx.HAS_LD = 1;  // a light channel announced over an empty schedule
  EXPECT_THROW(LD(ctx, 5, val), Failure);
}

TEST_F(ScheduleLookup, TemperatureComesFromTheRowInForce) {
  ctx.TEMP_DEF = schedule({{0, 20}, {12, 25}, {30, 18}});
  ctx.HAS_TEMP = 1;
  // A time before the first row, such as -3, takes the first row's value, and a time past the last
  // row keeps the last one's.
  const std::vector<std::pair<double, double>> calls = {{11, 20}, {12, 25}, {40, 18}, {-3, 20}, {29.9, 25}};
  for (const auto& [t, expected] : calls) {
    const auto temp = TEMP(ctx, t);
    ASSERT_TRUE(temp.has_value()) << t;
    EXPECT_EQ(*temp, expected) << t;
  }
  // The schedule is still filled, so the flag alone decides that there is no value.
  ctx.HAS_TEMP = 0;
  EXPECT_FALSE(TEMP(ctx, 12).has_value());
}

TEST_F(ScheduleLookup, AnEmptyTemperatureScheduleFailsOutOfRange) {
  ctx.HAS_TEMP = 1;
  ctx.TEMP_DEF = Eigen::MatrixXd(0, 2);
  // Caught by hand because the text matters too: it has to name the file as well as the reason.
  try {
    TEMP(ctx, 0);
    FAIL() << "no Failure";
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    EXPECT_NE(message.find("out of range"), std::string::npos) << message;
    EXPECT_NE(message.find("Temp.txt"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kelvor
