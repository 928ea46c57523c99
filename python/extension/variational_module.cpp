// The linearisation of a periodic orbit for the front end: of the model's own field, or of a
// field given by Python functions (for systems whose answers are known in closed form).
#include "model_module.hpp"
#include "variational.hpp"

#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace py = pybind11;

namespace kelvor::pymodule {

namespace {

using Pieces = std::vector<std::pair<double, double>>;

// Each pair is (duration, light) and the order is kept: [(12, 1), (12, 0)] means 12 hours at light
// 1, then 12 at light 0.
std::vector<LightPiece> piecesOf(const Pieces& pieces) {
  std::vector<LightPiece> out;
  for (const auto& [duration, light] : pieces) out.push_back(LightPiece{duration, light});
  return out;
}

// The model's Jacobian in compressed rows over its structural pattern: the generated code fills
// the pattern's values in column order, and a permutation fixed once puts them in row order.
class ModelRowJacobian {
 public:
  using Rows = Eigen::SparseMatrix<double, Eigen::RowMajor>;
  // The pattern's matrix gives columns_ its structure, which the permutation built here relies on
  // for the object's whole life.
  ModelRowJacobian() : columns_(jacobian_.pattern().matrix()) {
    // The copy's values are replaced by their own places 0, 1, 2, ..., so that Eigen's conversion
    // to row order carries each place along with its entry. With entries (0,0), (1,0), (0,1) in
    // column order, the row order is (0,0), (0,1), (1,0), and fromColumns_ becomes {0, 2, 1}.
    Eigen::SparseMatrix<double> positions = columns_;
    for (Eigen::Index k = 0; k < positions.nonZeros(); ++k) positions.valuePtr()[k] = static_cast<double>(k);
    rows_ = positions;  // the entries in row order, each holding its place in column order
    fromColumns_.resize(static_cast<std::size_t>(rows_.nonZeros()));
    // The places were stored as doubles, which hold whole numbers of this size exactly, so the
    // cast back loses nothing.
    for (Eigen::Index k = 0; k < rows_.nonZeros(); ++k)
      fromColumns_[static_cast<std::size_t>(k)] = static_cast<Eigen::Index>(rows_.valuePtr()[k]);
  }
  // Evaluates into columns_ and then copies the values across by the permutation, with no sorting
  // or insertion per call. It writes to the object's own members, so two threads must not share
  // one instance.
  void operator()(const double* y, const double* p, double light, Rows& J) {
    jacobian_.sparse(y, p, light, columns_);
    // A J of another structure, such as an empty one on its first use, takes the structure of
    // rows_. The values copied with it are places, not derivatives, and the loop below overwrites
    // all of them. A J passed in again keeps its arrays.
    if (!sameStructure(J)) J = rows_;
    const double* from = columns_.valuePtr();
    double* to = J.valuePtr();
    for (std::size_t k = 0; k < fromColumns_.size(); ++k) to[k] = from[fromColumns_[k]];
  }

 private:
  // The order of the tests matters: the sizes and the compressed form are settled first, so that
  // the two array comparisons stay within both matrices. Equal counts alone would not do, since
  // the values are written by position and would land on the wrong entries under another pattern.
  bool sameStructure(const Rows& J) const {
    return J.rows() == rows_.rows() && J.cols() == rows_.cols() && J.nonZeros() == rows_.nonZeros() &&
           J.isCompressed() &&
           std::equal(J.outerIndexPtr(), J.outerIndexPtr() + J.outerSize() + 1, rows_.outerIndexPtr()) &&
           std::equal(J.innerIndexPtr(), J.innerIndexPtr() + J.nonZeros(), rows_.innerIndexPtr());
  }

  // Must stay declared before columns_: members are initialised in this order, and the constructor
  // builds columns_ from this one's pattern.
  model::RateJacobian jacobian_;
  Eigen::SparseMatrix<double> columns_;
  Rows rows_;
  std::vector<Eigen::Index> fromColumns_;
};

// The lambdas hold p by value, so the field may outlive the caller's vector. They hold the
// evaluators by shared pointer, so a plain copy of the field still works in the same workspace.
VectorField modelField(const Eigen::VectorXd& p) {
  // Checked here because the evaluators get only a bare pointer to p and cannot see its length.
  if (p.size() != model::numParams) throw std::invalid_argument("p must have 46 values");
  auto functions = std::make_shared<ModelFunctions>();
  VectorField field;
  field.states = model::numStates;
  field.inputs = ModelFunctions::inputs;
  field.rates = [functions, p](const Eigen::VectorXd& y, double light, Eigen::VectorXd& f) {
    // The rates are written through a bare pointer, so f must have its full size before the call.
    f.resize(model::numStates);
    functions->rates(y.data(), p.data(), light, f.data());
  };
  field.jacobian = [functions, p](const Eigen::VectorXd& y, double light, Eigen::MatrixXd& J) {
    functions->jacobian(y.data(), p.data(), light, J);
  };
  field.inputDerivatives = [functions, p](const Eigen::VectorXd& y, double light, Eigen::MatrixXd& D) {
    functions->inputDerivatives(y.data(), p.data(), light, D);
  };
  auto rowJacobian = std::make_shared<ModelRowJacobian>();
  field.sparseJacobian = [rowJacobian, p](const Eigen::VectorXd& y, double light, ModelRowJacobian::Rows& J) {
    (*rowJacobian)(y.data(), p.data(), light, J);
  };
  // Building the field anew gives the copy its own ModelFunctions and ModelRowJacobian, which
  // copying the struct would not; this is what makes it usable from another thread.
  field.copy = [p]() { return modelField(p); };
  return field;
}

using PyRates = std::function<Eigen::VectorXd(const Eigen::VectorXd&, double)>;
using PyMatrix = std::function<Eigen::MatrixXd(const Eigen::VectorXd&, double)>;

// Python's f(y, light), jac(y, light) and inputs(y, light) (n x q) as a field.
VectorField pythonField(int states, int inputs, PyRates rates, PyMatrix jacobian, PyMatrix derivatives) {
  // `copy` is left empty, which marks the field as one that must stay in a single thread.
  VectorField field;
  field.states = states;
  field.inputs = inputs;
  field.rates = [rates, states](const Eigen::VectorXd& y, double light, Eigen::VectorXd& f) {
    // The caller may have released the interpreter lock, as field_flow does, so it is taken again
    // for the call and the conversion of its result. Taking it while it is already held is
    // harmless.
    py::gil_scoped_acquire hold;
    f = rates(y, light);
    // f takes whatever length Python returned, so the check follows the assignment. The exception
    // reaches Python as a ValueError.
    if (f.size() != states) throw std::invalid_argument("the rates have the wrong size");
  };
  field.jacobian = [jacobian, states](const Eigen::VectorXd& y, double light, Eigen::MatrixXd& J) {
    py::gil_scoped_acquire hold;
    J = jacobian(y, light);
    if (J.rows() != states || J.cols() != states) throw std::invalid_argument("the Jacobian has the wrong shape");
  };
  field.inputDerivatives = [derivatives, states, inputs](const Eigen::VectorXd& y, double light, Eigen::MatrixXd& D) {
    py::gil_scoped_acquire hold;
    D = derivatives(y, light);
    // One row per state and one column per input; a transposed matrix is refused unless the two
    // counts are equal.
    if (D.rows() != states || D.cols() != inputs) throw std::invalid_argument("the input derivatives have the wrong shape");
  };
  return field;
}

// The match is exact, case included. The name is resolved as a constructor argument, so an unknown
// one fails before any integration starts.
StepScheme schemeOf(const std::string& name) {
  if (name == "magnus") return StepScheme::Magnus;
  if (name == "magnus-rational") return StepScheme::MagnusRational;
  if (name == "rk4") return StepScheme::RungeKutta;
  throw std::invalid_argument("no step scheme " + name + " (magnus, magnus-rational or rk4)");
}

// All three fields are given, so the defaults inside Integration do not apply here. Python sees
// the ones in the bindings below, which repeat the same values and have to be changed along with
// them.
Integration integrationOf(const std::string& method, double relTol, double absTol) {
  return Integration{method, relTol, absTol};
}

// One row per node. The width comes from the first state, so all must have the same length; an
// empty list gives a 0 x 0 matrix. Eigen turns each column vector into a row on assignment.
Eigen::MatrixXd statesMatrix(const std::vector<Eigen::VectorXd>& states) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(states.size()), states.empty() ? 0 : states.front().size());
  for (std::size_t k = 0; k < states.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = states[k];
  return out;
}

}  // namespace

// No constructor is bound for the class, so Python obtains a Linearisation only from the two
// functions that return one.
void addVariational(py::module_& m) {
  py::class_<VariationalOrbit>(m, "Linearisation",
                               "An orbit integrated from a point through pieces of constant light, and the "
                               "steps of its variational equations (Magnus or Runge-Kutta) along it.")
      .def_property_readonly("times", [](const VariationalOrbit& o) { return o.times(); })
      .def_property_readonly("states", [](const VariationalOrbit& o) { return statesMatrix(o.states()); })
      .def_property_readonly("lights", [](const VariationalOrbit& o) { return o.lights(); })
      .def_property_readonly("monodromy", &VariationalOrbit::monodromy)
      .def_property_readonly("end_state", &VariationalOrbit::endState)
      .def_property_readonly("piece_nodes", &VariationalOrbit::pieceNodes)
      .def("fundamental_at", &VariationalOrbit::fundamentalAt, py::arg("node"))
      .def("fundamental_transpose_times", &VariationalOrbit::fundamentalTransposeTimes, py::arg("node"),
           py::arg("v"), "Phi(t_node)^T v.")
      .def(
          "adjoint",
          [](const VariationalOrbit& o, const Eigen::VectorXd& zEnd, std::optional<std::size_t> jumpNode,
             std::optional<Eigen::VectorXd> jump) {
            // The largest size_t stands for "no node", since no orbit can have that many. A
            // jump_node given without a jump adds zeros, and a given jump needs the length of
            // z_end.
            const Eigen::VectorXd none = Eigen::VectorXd::Zero(zEnd.size());
            return o.adjoint(zEnd, jumpNode.value_or(std::numeric_limits<std::size_t>::max()), jump.value_or(none));
          },
          py::arg("z_end"), py::arg("jump_node") = py::none(), py::arg("jump") = py::none(),
          "z' = -J^T z backwards from z_end at the last node (jump added at jump_node): one row a node.")
      .def("weighted_inputs", &VariationalOrbit::weightedInputs, py::arg("Z"),
           "For each piece, a row a node of it: Z's row there times d(rates)/d(inputs).")
      .def("state_at", &VariationalOrbit::stateAt, py::arg("t"));

  m.def(
      "model_linearisation",
      [](const Eigen::VectorXd& y0, const Eigen::VectorXd& p, const Pieces& pieces, double stepsPerHour,
         int order, const std::string& method, double relTol, double absTol, int threads, const std::string& scheme) {
        // A fresh field is built for each call. The interpreter lock is released meanwhile, so
        // calls from several Python threads can overlap, and none of them shares a workspace with
        // another.
        return VariationalOrbit(modelField(p), y0, piecesOf(pieces), stepsPerHour, order,
                                integrationOf(method, relTol, absTol), threads, schemeOf(scheme));
      },
      py::arg("y0"), py::arg("p"), py::arg("pieces"), py::arg("steps_per_hour"), py::arg("order") = 6,
      py::arg("method") = "ode15s",
      py::arg("rel_tol") = 1e-10, py::arg("abs_tol") = 1e-12, py::arg("threads") = 1, py::arg("scheme") = "magnus",
      py::call_guard<py::gil_scoped_release>(),
      "The model's orbit from y0 through pieces [(hours, light), ...] and its linearisation.");
  // Has no `threads` argument: the count is fixed at 1 because a field of Python functions offers
  // no copy for a second thread.
  m.def(
      "field_linearisation",
      [](int states, int inputs, PyRates rates, PyMatrix jacobian, PyMatrix derivatives, const Eigen::VectorXd& y0,
         const Pieces& pieces, double stepsPerHour, int order, const std::string& method, double relTol,
         double absTol, const std::string& scheme) {
        return VariationalOrbit(pythonField(states, inputs, std::move(rates), std::move(jacobian), std::move(derivatives)),
                                y0, piecesOf(pieces), stepsPerHour, order, integrationOf(method, relTol, absTol), 1,
                                schemeOf(scheme));
      },
      py::arg("states"), py::arg("inputs"), py::arg("rates"), py::arg("jacobian"), py::arg("input_derivatives"),
      py::arg("y0"), py::arg("pieces"), py::arg("steps_per_hour"), py::arg("order") = 6, py::arg("method") = "ode15s",
      py::arg("rel_tol") = 1e-10, py::arg("abs_tol") = 1e-12, py::arg("scheme") = "magnus",
      "The same for a field of Python functions f(y, light), jac(y, light), inputs(y, light).");
  m.def(
      "model_flow",
      [](const Eigen::VectorXd& y0, const Eigen::VectorXd& p, const Pieces& pieces, const std::string& method,
         double relTol, double absTol) {
        // Only the integration runs, with no variational steps, so this is the cheaper call when
        // just the end state is wanted.
        return flowThrough(modelField(p), y0, piecesOf(pieces), integrationOf(method, relTol, absTol));
      },
      py::arg("y0"), py::arg("p"), py::arg("pieces"), py::arg("method") = "ode15s", py::arg("rel_tol") = 1e-10,
      py::arg("abs_tol") = 1e-12, py::call_guard<py::gil_scoped_release>(), "The model's state after the pieces.");
  // The lock is released for the integration and taken back by the field's lambdas at each
  // evaluation, so other Python threads can run in between.
  m.def(
      "field_flow",
      [](int states, int inputs, PyRates rates, PyMatrix jacobian, PyMatrix derivatives, const Eigen::VectorXd& y0,
         const Pieces& pieces, const std::string& method, double relTol, double absTol) {
        return flowThrough(pythonField(states, inputs, std::move(rates), std::move(jacobian), std::move(derivatives)),
                           y0, piecesOf(pieces), integrationOf(method, relTol, absTol));
      },
      py::arg("states"), py::arg("inputs"), py::arg("rates"), py::arg("jacobian"), py::arg("input_derivatives"),
      py::arg("y0"), py::arg("pieces"), py::arg("method") = "ode15s", py::arg("rel_tol") = 1e-10,
      py::arg("abs_tol") = 1e-12, py::call_guard<py::gil_scoped_release>(), "The same for a field of Python functions.");
}

}  // namespace kelvor::pymodule
