// The exact Jacobian d(dydt)/dy of the model's rates, by forward-mode automatic
// differentiation of the very rate expressions the integration evaluates. The integrators take
// it from code generated from those expressions at build time (jacobian_generated.hpp), which
// differentiates over the pattern's nonzeros only; the same derivatives by evaluating the
// expressions on dual numbers, whose lanes are seeded with groups of structurally orthogonal
// columns (one pass of the rate function gives jacobianLanes groups), are kept as the check of
// that code.
#pragma once

#include "model/layout.hpp"
#include "model/rate_scalars.hpp"
#include "odesuite/sparsity.hpp"

#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <array>
#include <vector>

namespace kelvor::model {

// The entries of d(dydt)/dy that the rate expressions can make non-zero at some state, whatever
// the parameters: found by evaluating them on dependency sets, once.
const odesuite::SparsityPattern& jacobianPattern();
// Its columns coloured into structurally orthogonal groups, once: a Jacobian object made for a
// single evaluation (the front end's) then costs a copy, not a colouring.
const odesuite::ColumnGroups& jacobianGroups();

class RateJacobian {
 public:
  RateJacobian();

  const odesuite::SparsityPattern& pattern() const { return pattern_; }
  const odesuite::ColumnGroups& groups() const { return groups_; }
  // Evaluations of the rate function on dual numbers per Jacobian.
  int passes() const { return (groups_.count() + jacobianLanes - 1) / jacobianLanes; }

  // J = d(dydt)/dy at the states y[0..82], parameters p[0..45] and light value `light`.
  void dense(const double* y, const double* p, double light, Eigen::MatrixXd& J);
  // The same into a compressed matrix with the pattern's structure (set up when J has another).
  void sparse(const double* y, const double* p, double light, Eigen::SparseMatrix<double>& J);
  // The same two by dual numbers: slower, the independent evaluation the generated code is
  // checked against.
  void denseByDualNumbers(const double* y, const double* p, double light, Eigen::MatrixXd& J);
  void sparseByDualNumbers(const double* y, const double* p, double light, Eigen::SparseMatrix<double>& J);

 private:
  // Calls store(k, i, j, value) for every entry k = (i, j) of the pattern.
  template <class Store>
  void differentiate(const double* y, const double* p, double light, Store store);

  odesuite::SparsityPattern pattern_;
  odesuite::ColumnGroups groups_;
  std::vector<double> values_;  // the generated code's entries, for the dense form
  std::array<JacobianDual, numStates> y_;
  std::array<JacobianDual, numStates> dydt_;
};

}  // namespace kelvor::model
