// The light and temperature schedules: step functions of absolute simulated time, held from one
// row's time to the next row's, the first row's values before it and the last row's after it.
#pragma once

#include "context/context.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <optional>

namespace kelvor {

// The row of `table` (column 0 the time) in force at `t`, walking from the row `idx` (0-based)
// that the previous lookup left: forward past every following row whose time is <= t, or
// backward while the row's time is > t; a row whose time equals t exactly stays. The table must
// have at least one row.
std::size_t walkSchedule(const Eigen::MatrixXd& table, std::size_t idx, double t);

// The light values in force at t (columns 2.. of the context's LD_DEF) when HAS_LD > 0, else
// empty; the walk starts from the row of the context's previous lookup. `val` is resized only
// when its size differs, so repeated calls allocate nothing.
void LD(Context& ctx, double t, Eigen::RowVectorXd& val);

// The temperature in force at t when HAS_TEMP > 0, else empty. An empty schedule fails.
std::optional<double> TEMP(Context& ctx, double t);

}  // namespace kelvor
