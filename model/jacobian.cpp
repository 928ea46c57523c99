/*
 * Computes the Jacobian of the rates by the states in two ways that share one sparsity pattern.
 * The pattern is traced from the rate expressions and coloured once, and each RateJacobian copies
 * both results. dense and sparse call the generated code, whose values come in the pattern's
 * storage order; the dual-number versions run the rates once per batch of column groups and hand
 * each entry to a callback.
 */
#include "model/jacobian.hpp"

#include "model/jacobian_generated.hpp"
#include "model/rates.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvor::model {

namespace {

// Marks state k as depending on itself only, runs the rates once and collects each pair (i, j)
// where rate i depends on state j.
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

// The pattern the generated code fills, which must be the traced one: both come from the same
// expressions, and the entries are written in the pattern's storage order.
void checkGeneratedPattern(const odesuite::SparsityPattern& pattern) {
  const auto nonZeros = static_cast<std::size_t>(generated::jacobianEntries);
  // The entry count is compared first, because the row loop below indexes the generated array up
  // to that count.
  bool same = pattern.rowIndex().size() == nonZeros;
  for (std::size_t j = 0; same && j < pattern.columnStart().size(); ++j)
    same = pattern.columnStart()[j] == generated::jacobianColumnStart[j];
  for (std::size_t k = 0; same && k < nonZeros; ++k) same = pattern.rowIndex()[k] == generated::jacobianRowIndex[k];
  if (!same) throw std::logic_error("the generated Jacobian code is not of the rate expressions' pattern");
}

}  // namespace

const odesuite::SparsityPattern& jacobianPattern() {
  static const odesuite::SparsityPattern pattern = tracePattern();
  return pattern;
}

const odesuite::ColumnGroups& jacobianGroups() {
  static const odesuite::ColumnGroups groups = odesuite::colourColumns(jacobianPattern());
  return groups;
}

RateJacobian::RateJacobian()
    : pattern_(jacobianPattern()),
      groups_(jacobianGroups()),
      values_(static_cast<std::size_t>(pattern_.nonZeros())) {
  // The generated values are placed by entry number alone, so a different pattern would put
  // derivatives at wrong positions without any error.
  checkGeneratedPattern(pattern_);
}

// Each batch seeds the states of group g with 1 in lane g - first. If states 3 and 7 form a group,
// a rate depends on at most one of them, so its lane is the derivative by that one, and the
// pattern tells which column it belongs to.
template <class Store>
void RateJacobian::differentiate(const double* y, const double* p, double light, Store store) {
  const auto& start = pattern_.columnStart();
  const auto& row = pattern_.rowIndex();
  for (int first = 0; first < groups_.count(); first += jacobianLanes) {
    const int last = std::min(first + jacobianLanes, groups_.count());
    // Fresh duals clear the seeds of the previous batch.
    for (int k = 0; k < numStates; ++k) y_[static_cast<std::size_t>(k)] = JacobianDual(y[k]);
    for (int g = first; g < last; ++g)
      for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)])
        y_[static_cast<std::size_t>(j)].setDerivative(g - first, 1.0);
    // Parameters and light stay plain doubles, so the lanes carry derivatives by the states only.
    rates(y_.data(), p, light, dydt_.data());
    for (int g = first; g < last; ++g)
      for (Eigen::Index j : groups_.columns[static_cast<std::size_t>(g)])
        for (Eigen::Index k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k) {
          const Eigen::Index i = row[static_cast<std::size_t>(k)];
          store(k, i, j, dydt_[static_cast<std::size_t>(i)].derivative(g - first));
        }
  }
}

void RateJacobian::dense(const double* y, const double* p, double light, Eigen::MatrixXd& J) {
  if (J.rows() != numStates || J.cols() != numStates) J.resize(numStates, numStates);
  // The loop below writes only the pattern's entries, so whatever J held elsewhere must be
  // cleared.
  J.setZero();
  generated::jacobianValues(y, p, light, values_.data());
  const auto& start = pattern_.columnStart();
  const auto& row = pattern_.rowIndex();
  for (Eigen::Index j = 0; j < numStates; ++j)
    for (Eigen::Index k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k)
      J(row[static_cast<std::size_t>(k)], j) = values_[static_cast<std::size_t>(k)];
}

void RateJacobian::sparse(const double* y, const double* p, double light, Eigen::SparseMatrix<double>& J) {
  // J's value array must match the pattern entry for entry before the generated code fills it in
  // place. Each stored value is overwritten, so a J that already has this structure needs no
  // clearing.
  if (!pattern_.isStructureOf(J)) J = pattern_.matrix();
  generated::jacobianValues(y, p, light, J.valuePtr());
}

void RateJacobian::denseByDualNumbers(const double* y, const double* p, double light, Eigen::MatrixXd& J) {
  if (J.rows() != numStates || J.cols() != numStates) J.resize(numStates, numStates);
  J.setZero();
  differentiate(y, p, light, [&](Eigen::Index, Eigen::Index i, Eigen::Index j, double v) { J(i, j) = v; });
}

void RateJacobian::sparseByDualNumbers(const double* y, const double* p, double light, Eigen::SparseMatrix<double>& J) {
  if (!pattern_.isStructureOf(J)) J = pattern_.matrix();
  // Taken after the structure check, since assigning a new matrix to J can move its storage.
  double* values = J.valuePtr();
  differentiate(y, p, light, [&](Eigen::Index k, Eigen::Index, Eigen::Index, double v) { values[k] = v; });
}

}  // namespace kelvor::model
