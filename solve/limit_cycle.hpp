// The limit-cycle search: reads the seed trajectory, solves the periodic boundary value problem
// and hands on the orbit found, or the seed when the search fails.
#pragma once

#include "solve/options.hpp"
#include "solve/run_solver.hpp"

namespace kelvor {

// One span of the "bvp4c" mode. Replaces the context's TIME_POINTS and RESULTS and writes one of
// the three outcome messages to ReturnMsg.txt.
SpanResult limitCycleSearch(const BoundaryValueOptionSet& options);

}  // namespace kelvor
