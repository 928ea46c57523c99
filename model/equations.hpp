// The model's rate function over a run's context: it sets the light, temperature and
// parameters in force at t, computes the 83 derivatives and stores the selected output
// quantities in OUTPUT, which the output function records.
#pragma once

#include "context/context.hpp"
#include "odesuite/odesuite.hpp"

#include <Eigen/Dense>

namespace kelvor {

// dydt is resized to 83 when it has another size (once; later calls allocate nothing).
void equations(Context& ctx, double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

// The rate function of the run that owns `ctx`, in the form the solvers take.
inline odesuite::RateFn equationsOf(Context& ctx) {
  return [&ctx](double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) { equations(ctx, t, y, dydt); };
}

}  // namespace kelvor
