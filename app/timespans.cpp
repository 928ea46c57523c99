/*
 * Cuts the simulated time into the spans that the solver handles one by one, collecting the rows
 * in a vector first because their number is known only after empty spans have been dropped.
 */
#include "app/timespans.hpp"

#include <array>

namespace kelvor {

Eigen::MatrixXd buildTimespans(const std::vector<StatePerturbation>& pets, double tmax) {
  std::vector<std::array<double, 2>> rows;
  if (pets.empty()) {
    rows.push_back({0, tmax});
  } else {
    if (pets.front().time > 0) rows.push_back({0, pets.front().time});
    // Records sharing a time add no span: times 24, 24, 48 with tmax 72 give 0-24, 24-48 and
    // 48-72.
    for (std::size_t i = 0; i + 1 < pets.size(); ++i)
      if (pets[i].time != pets[i + 1].time) rows.push_back({pets[i].time, pets[i + 1].time});
    if (pets.back().time < tmax) rows.push_back({pets.back().time, tmax});
  }
  Eigen::MatrixXd spans(static_cast<Eigen::Index>(rows.size()), 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    spans(static_cast<Eigen::Index>(i), 0) = rows[i][0];
    spans(static_cast<Eigen::Index>(i), 1) = rows[i][1];
  }
  return spans;
}

}  // namespace kelvor
