// The recording table keeps every appended row, in order, however it grows.
#include "context/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using kelvor::Table;

TEST(Table, KeepsEveryRowInOrderWhateverThePresetAndTheGrowth) {
  struct Case {
    std::size_t cols, preset, rows;
  };
  const Case cases[] = {{3, 0, 10000}, {3, 10, 10000}, {83, 500, 19429}, {1, 100000, 5000}, {2, 4096, 4097}, {0, 5, 9}};
  for (const Case& c : cases) {
    Table t;
    t.create(c.cols, c.preset);
    std::vector<double> row(c.cols);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t k = 0; k < c.cols; ++k) row[k] = static_cast<double>(r * 1000 + k);
      t.appendRow(row.data());
    }
    ASSERT_EQ(t.rows(), c.rows);
    ASSERT_EQ(t.cols(), c.cols);
    for (std::size_t r = 0; r < c.rows; ++r)
      for (std::size_t k = 0; k < c.cols; ++k) ASSERT_EQ(t.at(r, k), static_cast<double>(r * 1000 + k)) << r << " " << k;
  }
}

TEST(Table, TruncateKeepsTheFirstRowsAndAppendingGoesOnFromThere) {
  Table t;
  t.create(2, 3);
  for (double v = 0; v < 6; ++v) {
    const double row[2] = {v, -v};
    t.appendRow(row);
  }
  t.truncate(10);
  EXPECT_EQ(t.rows(), 6u);
  t.truncate(2);
  EXPECT_EQ(t.rows(), 2u);
  const double row[2] = {42, 43};
  t.appendRow(row);
  EXPECT_EQ(t.at(1, 1), -1);
  EXPECT_EQ(t.at(2, 0), 42);
  t.create(1, 0);
  EXPECT_TRUE(t.empty());
}

// A settled row stays where it was, and contiguousRowsFrom tells truly how far its block goes:
// the promise another thread relies on while rows are appended.
TEST(Table, SettledRowsNeverMoveAndTheirBlocksAreContiguous) {
  struct Case {
    std::size_t cols, preset, rows;
  };
  const Case cases[] = {{83, 500, 20000}, {1, 0, 600000}, {3, 100000, 200000}, {100000, 2, 6}};
  for (const Case& c : cases) {
    Table t;
    t.create(c.cols, c.preset);
    std::vector<double> row(c.cols);
    std::vector<const double*> where;  // where each row was when it was first settled
    for (std::size_t r = 0; r < c.rows; ++r) {
      row[0] = static_cast<double>(r);
      t.appendRow(row.data());
      for (std::size_t s = where.size(); s < t.settledRows(); ++s) where.push_back(t.row(s));
    }
    ASSERT_GT(where.size(), 0u) << c.cols;
    for (std::size_t s = 0; s < where.size(); ++s) {
      ASSERT_EQ(where[s], t.row(s)) << "row " << s << " of a " << c.cols << "-column table moved";
      ASSERT_EQ(*where[s], static_cast<double>(s));
      const std::size_t run = std::min(t.contiguousRowsFrom(s), where.size() - s);
      ASSERT_EQ(t.row(s) + (run - 1) * c.cols, t.row(s + run - 1)) << "row " << s;
    }
  }
}
