/*
 * Evaluates the model's rates at one time through the shared process context. Light, temperature
 * and parameters for t go into the context first, then the vector sizes are checked, and only then
 * do the rate and output routines run. A vector that is too short throws a Failure, by which point
 * the context already holds the values for t.
 */
#include "model/equations.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"
#include "forcing/perturbations.hpp"
#include "forcing/schedules.hpp"
#include "model/layout.hpp"
#include "model/rates.hpp"

#include <string>

namespace kelvor {
namespace {

[[noreturn]] void indexOutOfRange(const std::string& what) {
  throw Failure("Index exceeds the number of array elements: " + what);
}

}  // namespace

void equations(double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) {
  Context& ctx = context();
  LD(t, ctx.LD_VAL);
  ctx.TEMP_VAL = TEMP(t);
  param_t(t, ctx.P);

  // rates gets bare pointers without lengths, so the sizes must be checked first; longer vectors
  // pass.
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

  if (dydt.size() != model::numStates) dydt.resize(model::numStates);
  const auto numOps = static_cast<Eigen::Index>(ctx.OPREQUIRED.size());
  // One slot for each entry of OPREQUIRED, made here because selectOutputs writes through a
  // pointer.
  if (ctx.OUTPUT.size() != numOps) ctx.OUTPUT = Eigen::RowVectorXd::Zero(numOps);
  const double light = ctx.LD_VAL[0];
  model::rates(y.data(), ctx.P.data(), light, dydt.data());
  model::selectOutputs(y.data(), ctx.P.data(), light, ctx.OPREQUIRED.data(), ctx.OPREQUIRED.size(),
                       ctx.OUTPUT.data());
}

}  // namespace kelvor
