/*
 * Differentiates the rates by the parameters and the light, using dual numbers. The pattern and
 * its column groups are built once and copied into each InputJacobian. For each batch of groups,
 * dense seeds one lane per group, runs the rates and reads the lanes back into the matrix.
 */
#include "model/input_jacobian.hpp"

#include "model/rates.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvor::model {

odesuite::SparsityPattern traceInputPattern() {
  const std::array<StateDependencies, numStates> y{};  // constants: no dependence
  std::array<StateDependencies, numParams> p;
  for (int j = 0; j < numParams; ++j) p[static_cast<std::size_t>(j)] = StateDependencies::input(j);
  std::array<StateDependencies, numStates> dydt;
  // The light is input 46, right after parameters 0 to 45, so it becomes the last column.
  rates(y.data(), p.data(), StateDependencies::input(lightInput), dydt.data());
  std::vector<std::pair<Eigen::Index, Eigen::Index>> entries;
  for (int i = 0; i < numStates; ++i)
    for (int j = 0; j < numInputs; ++j)
      if (dydt[static_cast<std::size_t>(i)].dependsOn(j)) entries.emplace_back(i, j);
  return odesuite::SparsityPattern(numStates, numInputs, entries);
}

const odesuite::SparsityPattern& inputPattern() {
  static const odesuite::SparsityPattern pattern = traceInputPattern();
  return pattern;
}

const odesuite::ColumnGroups& inputGroups() {
  static const odesuite::ColumnGroups groups = odesuite::colourColumns(inputPattern());
  return groups;
}

InputJacobian::InputJacobian() : pattern_(inputPattern()), groups_(inputGroups()) {}

// Rebuilds all inputs from plain values, so that no lane seeded for the previous batch carries
// over. Lanes count from the start of the batch: group first + 2 uses lane 2.
void InputJacobian::seed(const double* p, double light, int first, int last) {
  for (int j = 0; j < numParams; ++j) p_[static_cast<std::size_t>(j)] = JacobianDual(p[j]);
  light_ = JacobianDual(light);
  for (int g = first; g < last; ++g)
    for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)]) {
      // Column 46 has no element in p_, which ends at 45.
      if (j == lightInput)
        light_.setDerivative(g - first, 1.0);
      else
        p_[static_cast<std::size_t>(j)].setDerivative(g - first, 1.0);
    }
}

void InputJacobian::dense(const double* y, const double* p, double light, Eigen::MatrixXd& D) {
  if (D.rows() != numStates || D.cols() != numInputs) D.resize(numStates, numInputs);
  D.setZero();
  for (int k = 0; k < numStates; ++k) y_[static_cast<std::size_t>(k)] = JacobianDual(y[k]);
  const auto& start = pattern_.columnStart();
  const auto& row = pattern_.rowIndex();
  for (int first = 0; first < groups_.count(); first += jacobianLanes) {
    // The last batch may be partial: 10 groups on 8 lanes would run as 0 to 7, then 8 and 9.
    const int last = std::min(first + jacobianLanes, groups_.count());
    seed(p, light, first, last);
    rates(y_.data(), p_.data(), light_, dydt_.data());
    for (int g = first; g < last; ++g)
      for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)])
        for (Eigen::Index k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k) {
          const Eigen::Index i = row[static_cast<std::size_t>(k)];
          // Columns of one group share no row, so this lane holds the derivative by column j
          // alone, not a sum over the group.
          D(i, j) = dydt_[static_cast<std::size_t>(i)].derivative(g - first);
        }
  }
}

}  // namespace kelvor::model
