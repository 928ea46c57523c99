// The model's rate function over the process context: it sets the light, temperature and
// parameters in force at t, computes the 83 derivatives and stores the selected output
// quantities in OUTPUT, which the output function records.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace kelvor {

// dydt is resized to 83 when it has another size (once; later calls allocate nothing).
void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

// J = d(dydt)/dy of `equations` at (t, y), exact (model/jacobian.hpp), dense or in the compressed
// form of the Jacobian's pattern. Sets the light, temperature and parameters in force at t as
// `equations` does, fails as it does, and leaves OUTPUT as it was.
void equationsJacobian(double t, const Eigen::VectorXd& y, Eigen::MatrixXd& J);
void equationsJacobian(double t, const Eigen::VectorXd& y, Eigen::SparseMatrix<double>& J);

}  // namespace kelvor
