// The time spans of a run: the simulated time from 0 to tmax, cut at the state perturbation
// times so that each perturbation falls on the start of a span.
#pragma once

#include "context/context.hpp"

#include <Eigen/Dense>

#include <vector>

namespace kelvor {

// One row (start, end) per span. The records are taken in file order, not sorted: times out of
// order give a backward span, and a time after tmax ends the last span there.
Eigen::MatrixXd buildTimespans(const std::vector<StatePerturbation>& pets, double tmax);

}  // namespace kelvor
