// The output function that the integrators call at every output point: it records one row of
// the context's current values into the recording tables and writes no file.
#pragma once

#include "context/context.hpp"
#include "odesuite/odesuite.hpp"

#include <cstddef>
#include <string>

namespace kelvor {

// Bounds the values that all recording tables together may hold; a row that would pass it fails
// the run with a message naming the rows reached and `runDescription` (e.g. "tmax = 1e+308,
// MaxStep = 1, Refine = 4"). Unbounded until called.
void setRecordingBudget(Context& ctx, std::size_t maxValues, std::string runDescription);

// Appends one row at time t: t to TIME_POINTS, OUTPUT to RESULTS, LD_VAL to LD_CYCLE when
// HAS_LD > 0, TEMP_VAL to TEMP_CYCLE when HAS_TEMP > 0, and the entries of P listed in
// PETURBED_PARAMS to PARAMETERS when there are any. A value not yet set (before any evaluation)
// is recorded as zeros. The tables must have been created with matching column counts.
void recordRow(Context& ctx, double t);

// The output function: Init records the first row of the run (at the first span's start t) and
// does nothing at later spans; Point records a row at t; Done does nothing. `y` is not read.
// Always returns 0.
int WriteData(Context& ctx, double t, const Eigen::VectorXd& y, odesuite::OutputFlag flag);

// The output function of the run that owns `ctx`, in the form the integrators take.
inline odesuite::OutputFn writeDataOf(Context& ctx) {
  return [&ctx](double t, const Eigen::VectorXd& y, odesuite::OutputFlag flag) { return WriteData(ctx, t, y, flag); };
}

}  // namespace kelvor
