// The model's rates and their exact derivatives, for the extension module.
#pragma once

#include "model/input_jacobian.hpp"
#include "model/jacobian.hpp"
#include "model/layout.hpp"

#include <pybind11/pybind11.h>

#include <Eigen/Dense>

namespace kelvor::pymodule {

// The model's rates and derivatives at a state, parameters and light. Holds the Jacobians'
// patterns and workspaces, so one per thread of work.
class ModelFunctions {
 public:
  // The inputs differentiated besides the states: the 46 parameters, then the light.
  static constexpr int inputs = model::numInputs;

  ModelFunctions();
  void rates(const double* y, const double* p, double light, double* dydt) const;
  void jacobian(const double* y, const double* p, double light, Eigen::MatrixXd& J);
  // D (83 x 47) = d(dy/dt)/d(p, light).
  void inputDerivatives(const double* y, const double* p, double light, Eigen::MatrixXd& D);

 private:
  model::RateJacobian jacobian_;
  model::InputJacobian inputJacobian_;
};

// rates, jacobian, rates_dp and rates_dlight on the module.
void addModelFunctions(pybind11::module_& m);

}  // namespace kelvor::pymodule

namespace kelvor::pymodule {
// Linearisation, model_linearisation, field_linearisation, model_flow, field_flow.
void addVariational(pybind11::module_& m);
}  // namespace kelvor::pymodule
