/*
 * Looks up light and temperature by time. LD and TEMP each keep their last row in the context's
 * cursors and hand it to walkSchedule as the starting point, so closely spaced times take few
 * steps.
 */
#include "forcing/schedules.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"

#include <algorithm>

namespace kelvor {

std::size_t walkSchedule(const Eigen::MatrixXd& table, std::size_t idx, double t) {
  const std::size_t rows = static_cast<std::size_t>(table.rows());
  // A remembered row past the end is pulled back to the last one. With no rows, rows - 1 would
  // wrap around, so LD and TEMP reject an empty table first.
  idx = std::min(idx, rows - 1);
  auto time = [&](std::size_t row) { return table(static_cast<Eigen::Index>(row), 0); };
  // With times 0, 12 and 24, t = 13 from row 0 stops at row 1, and t = 5 from row 2 walks back to
  // row 0.
  if (time(idx) < t) {
    while (idx + 1 < rows && time(idx + 1) <= t) ++idx;
  } else if (time(idx) > t) {
    while (idx > 0 && time(idx) > t) --idx;
  }
  return idx;
}

void LD(Context& ctx, double t, Eigen::RowVectorXd& val) {
  if (!(ctx.HAS_LD > 0)) {
    if (val.size() != 0) val.resize(0);
    return;
  }
  const Eigen::MatrixXd& table = ctx.LD_DEF;
  if (table.rows() == 0 || table.cols() < 2) {
    throw Failure("Index out of range: the light schedule (LD.txt) has no row with a light value.");
  }
  const std::size_t row = ctx.cursors.light = walkSchedule(table, ctx.cursors.light, t);
  const Eigen::Index channels = table.cols() - 1;
  if (val.size() != channels) val.resize(channels);
  val = table.row(static_cast<Eigen::Index>(row)).tail(channels);
}

std::optional<double> TEMP(Context& ctx, double t) {
  if (!(ctx.HAS_TEMP > 0)) return std::nullopt;
  const Eigen::MatrixXd& table = ctx.TEMP_DEF;
  if (table.rows() == 0 || table.cols() < 2) {
    throw Failure("Index out of range: the temperature schedule (Temp.txt) has no rows.");
  }
  ctx.cursors.temperature = walkSchedule(table, ctx.cursors.temperature, t);
  return table(static_cast<Eigen::Index>(ctx.cursors.temperature), 1);
}

}  // namespace kelvor
