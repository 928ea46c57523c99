/*
 * Gets the model's exact Jacobian by running its rate expressions on two other scalar types.
 * Dependency sets give the pattern, traced once per process. The constructor copies that pattern
 * and colours its columns into groups, and each evaluation seeds dual numbers with those groups
 * and passes the pattern's entries to a dense or a sparse writer. The dual arrays are members that
 * every evaluation overwrites, so two threads must not share one object.
 */
#include "model/jacobian.hpp"

#include "model/rates.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvor::model {

namespace {

odesuite::SparsityPattern tracePattern() {
  std::array<StateDependencies, numStates> y;
  for (int k = 0; k < numStates; ++k) y[static_cast<std::size_t>(k)] = StateDependencies::input(k);
  std::array<StateDependencies, numStates> dydt;
  const std::array<double, numParams> p{};  // constants carry no dependence, whatever their value
  rates(y.data(), p.data(), 0.0, dydt.data());
  std::vector<std::pair<Eigen::Index, Eigen::Index>> entries;
  for (int i = 0; i < numStates; ++i)
    for (int j = 0; j < numStates; ++j)
      if (dydt[static_cast<std::size_t>(i)].dependsOn(j)) entries.emplace_back(i, j);
  return odesuite::SparsityPattern(numStates, numStates, entries);
}

}  // namespace

const odesuite::SparsityPattern& jacobianPattern() {
  static const odesuite::SparsityPattern pattern = tracePattern();
  return pattern;
}

// The class declares pattern_ before groups_, so the pattern is already built when the colouring
// reads it.
RateJacobian::RateJacobian() : pattern_(jacobianPattern()), groups_(odesuite::colourColumns(pattern_)) {}

template <class Store>
void RateJacobian::differentiate(const double* y, const double* p, double light, Store store) {
  const auto& start = pattern_.columnStart();
  const auto& row = pattern_.rowIndex();
  // With 10 groups and 4 lanes, say, passes would start at 0, 4 and 8, and the last would fill two
  // lanes.
  for (int first = 0; first < groups_.count(); first += jacobianLanes) {
    const int last = std::min(first + jacobianLanes, groups_.count());
    // Rebuilding every dual from its plain value drops the seeds left by the previous pass.
    for (int k = 0; k < numStates; ++k) y_[static_cast<std::size_t>(k)] = JacobianDual(y[k]);
    for (int g = first; g < last; ++g)
      for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)])
        y_[static_cast<std::size_t>(j)].setDerivative(g - first, 1.0);
    rates(y_.data(), p, light, dydt_.data());
    for (int g = first; g < last; ++g)
      for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)])
        for (Eigen::Index k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k) {
          const Eigen::Index i = row[static_cast<std::size_t>(k)];
          // Columns of one group share no row, so this lane of row i holds the derivative for
          // column j alone.
          store(k, i, j, dydt_[static_cast<std::size_t>(i)].derivative(g - first));
        }
  }
}

void RateJacobian::dense(const double* y, const double* p, double light, Eigen::MatrixXd& J) {
  if (J.rows() != numStates || J.cols() != numStates) J.resize(numStates, numStates);
  // Only pattern entries are written below, so the rest must be cleared here.
  J.setZero();
  differentiate(y, p, light, [&](Eigen::Index, Eigen::Index i, Eigen::Index j, double v) { J(i, j) = v; });
}

void RateJacobian::sparse(const double* y, const double* p, double light, Eigen::SparseMatrix<double>& J) {
  // Values are stored by position k, which is right only if J has exactly this structure.
  if (!pattern_.isStructureOf(J)) J = pattern_.matrix();
  double* values = J.valuePtr();
  differentiate(y, p, light, [&](Eigen::Index k, Eigen::Index, Eigen::Index, double v) { values[k] = v; });
}

}  // namespace kelvor::model
