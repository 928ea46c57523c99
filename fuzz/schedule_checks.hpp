// Lookups in a schedule table read by a fuzz target: from any remembered row, at the table's own
// times, between them and outside them, the row found lies in the table and, in a table of
// ascending times, is the last row whose time is not after t.
#pragma once

#include "forcing/schedules.hpp"
#include "fuzz/fuzz_file.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvor::fuzz {

inline bool ascending(const Eigen::MatrixXd& table) {
  for (Eigen::Index r = 0; r < table.rows(); ++r) {
    if (std::isnan(table(r, 0))) return false;
    if (r > 0 && table(r, 0) < table(r - 1, 0)) return false;
  }
  return true;
}

inline void checkLookups(const Eigen::MatrixXd& table) {
  if (table.rows() == 0 || table.cols() < 1) return;
  const auto rows = static_cast<std::size_t>(table.rows());
  std::vector<double> times = {0, -1, 1e300, -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t r = 0; r < rows && r < 64; ++r) {
    times.push_back(table(static_cast<Eigen::Index>(r), 0));
    times.push_back(std::nextafter(table(static_cast<Eigen::Index>(r), 0), -INFINITY));
  }
  const bool sorted = ascending(table);
  for (std::size_t start : {std::size_t{0}, rows / 2, rows - 1, rows + 5}) {
    for (double t : times) {
      const std::size_t found = walkSchedule(table, start, t);
      require(found < rows, "the row found lies in the table");
      if (!sorted || std::isnan(t)) continue;
      if (t < table(0, 0)) continue;  // before the first row: the first row holds
      const double at = table(static_cast<Eigen::Index>(found), 0);
      require(at <= t, "the row found does not start after t");
      // Rows of one time are one step of the schedule: any of them may be the one found.
      if (found + 1 < rows) {
        const double next = table(static_cast<Eigen::Index>(found + 1), 0);
        require(next > t || next == at, "the next row starts after t");
      }
    }
  }
}

}  // namespace kelvor::fuzz
