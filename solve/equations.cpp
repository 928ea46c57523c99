#include "solve/equations.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"
#include "forcing/perturbations.hpp"
#include "forcing/schedules.hpp"
#include "model/jacobian.hpp"
#include "model/layout.hpp"
#include "model/rates.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// The output codes as ints, converted once: the list does not change during a run.
const std::vector<int>& outputCodes(OutputCodeCache& cache, const std::vector<double>& OPREQUIRED) {
  std::vector<double>& convertedFrom = cache.convertedFrom;
  std::vector<int>& codes = cache.codes;
  // An empty list has no data pointer to compare (memcmp must not be handed a null pointer).
  const bool same = convertedFrom.size() == OPREQUIRED.size() &&
                    (OPREQUIRED.empty() ||
                     std::memcmp(convertedFrom.data(), OPREQUIRED.data(), OPREQUIRED.size() * sizeof(double)) == 0);
  if (!same) {
    convertedFrom = OPREQUIRED;
    codes.clear();
    for (double c : OPREQUIRED) codes.push_back(model::outputCodeOf(c));
  }
  return codes;
}

[[noreturn]] void indexOutOfRange(const std::string& what) {
  throw Failure("Index exceeds the number of array elements: " + what);
}

// Sets LD_VAL, TEMP_VAL and P to the values in force at t and checks that the rates can read
// what they need; returns the light value they read.
double inputsAt(Context& ctx, double t, const Eigen::VectorXd& y) {
  LD(ctx, t, ctx.LD_VAL);
  ctx.TEMP_VAL = TEMP(ctx, t);
  param_t(ctx, t, ctx.P);

  if (ctx.LD_VAL.size() < 1)
    indexOutOfRange(
        "the rate equations read the first light value LD_VAL(1), but no light schedule with a light column "
        "was loaded (LD.txt is missing, holds no numbers, or its lines hold only a time).");
  if (y.size() < model::numStates)
    indexOutOfRange("the rate equations need " + std::to_string(model::numStates) +
                    " state values, but the state vector holds " + std::to_string(y.size()) + ".");
  if (ctx.P.size() < model::numParams)
    indexOutOfRange("the rate equations need " + std::to_string(model::numParams) +
                    " parameters, but the parameter vector holds " + std::to_string(ctx.P.size()) + ".");
  return ctx.LD_VAL[0];
}

}  // namespace

void equations(Context& ctx, double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
  const double light = inputsAt(ctx, t, y);
  if (dydt.size() != model::numStates) dydt.resize(model::numStates);
  model::rates(y.data(), ctx.P.data(), light, dydt.data());
}

void outputsAt(Context& ctx, double t, const Eigen::VectorXd& y) {
  const double light = inputsAt(ctx, t, y);
  const auto numOps = static_cast<Eigen::Index>(ctx.OPREQUIRED.size());
  if (ctx.OUTPUT.size() != numOps) ctx.OUTPUT = Eigen::RowVectorXd::Zero(numOps);
  const std::vector<int>& codes = outputCodes(ctx.outputCodes, ctx.OPREQUIRED);
  model::selectOutputs(y.data(), ctx.P.data(), light, codes.data(), codes.size(), ctx.OUTPUT.data());
}

void equationsJacobian(Context& ctx, model::RateJacobian& jacobian, double t, const Eigen::VectorXd& y,
                       Eigen::MatrixXd& J) {
  const double light = inputsAt(ctx, t, y);
  jacobian.dense(y.data(), ctx.P.data(), light, J);
}

void equationsJacobian(Context& ctx, model::RateJacobian& jacobian, double t, const Eigen::VectorXd& y,
                       Eigen::SparseMatrix<double>& J) {
  const double light = inputsAt(ctx, t, y);
  jacobian.sparse(y.data(), ctx.P.data(), light, J);
}

}  // namespace kelvor
