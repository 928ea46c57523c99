// The model's rate function over the process context: it sets the light, temperature and
// parameters in force at t, computes the 83 derivatives and stores the selected output
// quantities in OUTPUT, which the output function records.
#pragma once

#include <Eigen/Dense>

namespace kelvor {

// dydt is resized to 83 when it has another size (once; later calls allocate nothing).
void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

}  // namespace kelvor
