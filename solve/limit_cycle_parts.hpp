// The steps of the limit-cycle search that stand on their own: reading the seed's values,
// telling the three outcomes apart, and handing a trajectory on as the run's recorded tables.
#pragma once

#include "context/context.hpp"
#include "odesuite/bvp4c.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor {

// The seed values of a Data.txt text: consecutive groups of m numbers, one row per group, line
// breaks without meaning. Fewer than m numbers in all make one short row; a last group shorter
// than m after a full one, text where a number belongs, or m = 0 (no output codes) fail,
// naming `file`.
Eigen::MatrixXd seedRows(std::string_view text, std::size_t m, const std::string& file);

enum class SearchOutcome { Found, NotConverged, NotFound };

// The message written to ReturnMsg.txt for an outcome.
const char* outcomeMessage(SearchOutcome outcome);

// Runs `solverCall` inside the guard: an error of any kind is NotFound (its text is not used); a
// return of true (the solver ended with an identified warning) is NotConverged; false is Found.
SearchOutcome guardedSearch(const std::function<bool()>& solverCall);

// Whether the solver returned with a warning that has an identifier: a search that did not
// converge. A warning with text only does not count.
bool endedWithIdentifiedWarning(const odesuite::BvpSolution& lc);

// Replaces the recording tables of the run's context by a trajectory: TIME_POINTS <- x,
// RESULTS <- the columns of y as rows, and LD_CYCLE, TEMP_CYCLE and PARAMETERS (where the run
// has them) <- the light, temperature and perturbed parameter values in force at each time of x.
void handOnTrajectory(Context& ctx, const std::vector<double>& x, const Eigen::MatrixXd& y);

}  // namespace kelvor
