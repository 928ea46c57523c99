// Recording tables of very wide and very narrow rows: a block holds about the same number of
// values whatever the width, and every row survives the first block's doubling and the blocks
// that follow it.
#include "context/table.hpp"

#include <gtest/gtest.h>

#include <vector>

using kelvor::Table;

TEST(TableWidths, RowsWiderThanABlockAndNarrowRowsOverManyBlocksKeepTheirValues) {
  struct Case {
    std::size_t cols, preset, rows;
  };
  // A light schedule of a megabyte line has some 300000 channels; a time column has one.
  const Case cases[] = {{299591, 0, 5}, {70000, 1, 3}, {1, 0, 200000}, {1, 70000, 140001}, {65537, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    Table t;
    t.create(c.cols, c.preset);
    std::vector<double> row(c.cols);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t k = 0; k < c.cols; ++k) row[k] = static_cast<double>(r) * 1e6 + static_cast<double>(k);
      t.appendRow(row.data());
    }
    ASSERT_EQ(t.rows(), c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      ASSERT_EQ(t.at(r, 0), static_cast<double>(r) * 1e6) << r;
      ASSERT_EQ(t.at(r, c.cols - 1), static_cast<double>(r) * 1e6 + static_cast<double>(c.cols - 1)) << r;
    }
  }
}
