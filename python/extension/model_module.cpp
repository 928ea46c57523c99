// The model's functions for the front end: its rates and their exact derivatives with respect to
// the states (the Jacobian the stiff methods use), the parameters and the light. The parameter
// and light derivatives come from evaluating the same rate expressions on dual numbers, a group
// of structurally orthogonal inputs a lane.
#include "model_module.hpp"

#include "model/jacobian.hpp"
#include "model/layout.hpp"
#include "model/rates.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;

namespace kelvor::pymodule {

namespace {

using model::numParams;
using model::numStates;

using InArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Gives a pointer into the array's own buffer, so it holds only while the array lives; the
// bindings below use it within the call that owns the argument. InArray has already converted the
// input to contiguous doubles, which lets the model read it as a plain array.
const double* checked(const InArray& a, py::ssize_t size, const char* what) {
  // The dimension test comes first because shape(0) does not exist for a zero-dimensional array. A
  // 1 x 83 array is refused as well, though it holds the right number of values.
  if (a.ndim() != 1 || a.shape(0) != size)
    throw py::value_error(std::string(what) + " must have " + std::to_string(size) + " values");
  return a.data();
}

}  // namespace

ModelFunctions::ModelFunctions() = default;

void ModelFunctions::rates(const double* y, const double* p, double light, double* dydt) const {
  model::rates(y, p, light, dydt);
}

void ModelFunctions::jacobian(const double* y, const double* p, double light, Eigen::MatrixXd& J) {
  jacobian_.dense(y, p, light, J);
}

void ModelFunctions::inputDerivatives(const double* y, const double* p, double light, Eigen::MatrixXd& D) {
  inputJacobian_.dense(y, p, light, D);
}

void addModelFunctions(py::module_& m) {
  m.attr("num_states") = numStates;
  m.attr("num_params") = numParams;
  m.def(
      "rates",
      [](const InArray& y, const InArray& p, double light) {
        py::array_t<double> out(numStates);
        model::rates(checked(y, numStates, "y"), checked(p, numParams, "p"), light, out.mutable_data());
        return out;
      },
      py::arg("y"), py::arg("p"), py::arg("light"), "The model's rates dy/dt at the states y, parameters p and light.");
  m.def(
      "jacobian",
      [](const InArray& y, const InArray& p, double light) {
        // A model for each call keeps calls from sharing workspaces, at the price of setting them
        // up again every time.
        ModelFunctions model;
        Eigen::MatrixXd J;
        model.jacobian(checked(y, numStates, "y"), checked(p, numParams, "p"), light, J);
        py::array_t<double> out({numStates, numStates});
        // J is stored by columns and the NumPy array by rows, so the row-major map reorders the
        // entries as it assigns. The entry (1, 0) is at offset 1 in J and at offset 83 in out; a
        // raw copy would give the transpose.
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out.mutable_data(), numStates,
                                                                                           numStates) = J;
        return out;
      },
      py::arg("y"), py::arg("p"), py::arg("light"), "The exact Jacobian d(dy/dt)/dy (83 x 83), as the stiff methods use it.");
  // Shared by rates_dp and rates_dlight, which each evaluate the whole matrix and keep their part,
  // so calling both does the work twice.
  auto inputDerivative = [](const InArray& y, const InArray& p, double light) {
    ModelFunctions model;
    Eigen::MatrixXd D;
    model.inputDerivatives(checked(y, numStates, "y"), checked(p, numParams, "p"), light, D);
    return D;
  };
  m.def(
      "rates_dp",
      [inputDerivative](const InArray& y, const InArray& p, double light) {
        const Eigen::MatrixXd D = inputDerivative(y, p, light);
        py::array_t<double> out({numStates, numParams});
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out.mutable_data(), numStates,
                                                                                           numParams) =
            D.leftCols(numParams);
        return out;
      },
      py::arg("y"), py::arg("p"), py::arg("light"), "The exact d(dy/dt)/dp (83 x 46).");
  m.def(
      "rates_dlight",
      [inputDerivative](const InArray& y, const InArray& p, double light) {
        const Eigen::MatrixXd D = inputDerivative(y, p, light);
        py::array_t<double> out(numStates);
        // The light follows the 46 parameters, so its column has the zero-based index 46, the last
        // of 47.
        Eigen::Map<Eigen::VectorXd>(out.mutable_data(), numStates) = D.col(numParams);
        return out;
      },
      py::arg("y"), py::arg("p"), py::arg("light"), "The exact d(dy/dt)/d(light) (83).");
}

}  // namespace kelvor::pymodule
