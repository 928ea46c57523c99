// The solver driver: walks the time spans, applies the state perturbations due at each span's
// start, and integrates the span with the named integrator or runs the limit-cycle search.
#pragma once

#include "context/context.hpp"
#include "solve/options.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <string>

namespace kelvor {

// What the driver needs of one span's result: how many output points it returned (its start
// included) and the state at its last point.
struct SpanResult {
  std::size_t rows = 0;
  Eigen::VectorXd lastState;
};

// Solves the run that owns `ctx` over its time spans; returns the number of output rows recorded.
double runSolver(Context& ctx, const std::string& ODESolver, const OptionSet& options, const Eigen::MatrixXd& timespans,
                 Eigen::VectorXd StateValues);

}  // namespace kelvor
