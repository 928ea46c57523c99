// The derivatives of the model's rates with respect to its inputs besides the states: the 46
// parameters, then the light (d(dydt)/d(p, light), 83 x 47). Most parameters enter only a few
// rates, so the matrix is sparse: its pattern is traced once on dependency sets, its columns are
// coloured into structurally orthogonal groups, and each lane of a dual-number evaluation of the
// rates is seeded with a whole group, so one or two passes give every column.
#pragma once

#include "model/layout.hpp"
#include "model/rate_scalars.hpp"
#include "odesuite/sparsity.hpp"

#include <Eigen/Dense>

#include <array>

namespace kelvor::model {

// The inputs differentiated: parameter j is input j, the light is the last.
constexpr int numInputs = numParams + 1;
constexpr int lightInput = numParams;

// The entries of d(dydt)/d(p, light) that the rate expressions can make non-zero at some state,
// whatever the values: one evaluation on dependency sets, the states as constants.
odesuite::SparsityPattern traceInputPattern();
// That pattern and its column groups, traced and coloured once (pure functions of the model's
// expressions), so that an object made for one evaluation costs copies only.
const odesuite::SparsityPattern& inputPattern();
const odesuite::ColumnGroups& inputGroups();

class InputJacobian {
 public:
  InputJacobian();

  const odesuite::SparsityPattern& pattern() const { return pattern_; }
  const odesuite::ColumnGroups& groups() const { return groups_; }
  // Evaluations of the rate function on dual numbers per matrix.
  int passes() const { return (groups_.count() + jacobianLanes - 1) / jacobianLanes; }

  // D = d(dydt)/d(p, light) at the states y[0..82], parameters p[0..45] and light value
  // `light`; zero off the pattern.
  void dense(const double* y, const double* p, double light, Eigen::MatrixXd& D);

 private:
  // Sets the dual inputs for the groups first..last-1, one a lane.
  void seed(const double* p, double light, int first, int last);

  odesuite::SparsityPattern pattern_;
  odesuite::ColumnGroups groups_;
  std::array<JacobianDual, numStates> y_;
  std::array<JacobianDual, numParams> p_;
  JacobianDual light_;
  std::array<JacobianDual, numStates> dydt_;
};

}  // namespace kelvor::model
