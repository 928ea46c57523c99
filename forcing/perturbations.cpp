/*
 * Applies timed changes to copies of the parameter and state vectors. Both loops turn a record's
 * 1-based number into an entry through entryOf and get the new value from applyChange, so records
 * naming the same entry build on each other in list order. param_t and state_t run these loops on
 * the context's lists.
 */
#include "forcing/perturbations.hpp"

#include "context/failure.hpp"

#include <string>

namespace kelvor {
namespace {

// The 0-based entry of a 1-based record number; the readers have checked it, so a number outside
// the vector is a fault of the caller.
Eigen::Index entryOf(int number, Eigen::Index size, const char* subject) {
  if (number < 1 || number > size) {
    throw Failure(std::string("Index out of range: a ") + subject + " perturbation names " + subject + " " +
                  std::to_string(number) + " of " + std::to_string(size) + ".");
  }
  return number - 1;
}

}  // namespace

double applyChange(char type, double old, double size) {
  switch (type) {
    case 'a': return size;
    case 'f': return old * size;
    default: return old + size;
  }
}

// With on equal to off the window never opens: for 5 and 5, t >= 5 and t < 5 cannot both hold.
bool isOpen(const ParamPerturbation& pet, double t) { return t >= pet.on && (t < pet.off || pet.on > pet.off); }

void applyParamPerturbations(const Eigen::VectorXd& base, const std::vector<ParamPerturbation>& pets,
                             double t, Eigen::VectorXd& out) {
  if (out.size() != base.size()) out.resize(base.size());
  // Starting again from base keeps a factor from compounding over repeated calls and drops the
  // change of a closed window.
  out = base;
  for (const ParamPerturbation& pet : pets) {
    if (!isOpen(pet, t)) continue;
    double& entry = out[entryOf(pet.param, out.size(), "parameter")];
    entry = applyChange(pet.type, entry, pet.size);
  }
}

Eigen::VectorXd applyStatePerturbations(const Eigen::VectorXd& y, const std::vector<StatePerturbation>& pets,
                                        double t) {
  Eigen::VectorXd out = y;
  for (const StatePerturbation& pet : pets) {
    if (pet.time != t) continue;
    double& entry = out[entryOf(pet.state, out.size(), "state")];
    entry = applyChange(pet.type, entry, pet.size);
    // Clamping inside the loop matters to later records: 2 changed by -5 and then by +1 ends at 1,
    // not 0.
    if (entry < 0) entry = 0;
  }
  return out;
}

void param_t(const Context& ctx, double t, Eigen::VectorXd& P) {
  applyParamPerturbations(ctx.PARAM_VALS, ctx.PARAM_PET, t, P);
}

Eigen::VectorXd state_t(const Context& ctx, const Eigen::VectorXd& yt, double t) {
  return applyStatePerturbations(yt, ctx.STATE_PET, t);
}

}  // namespace kelvor
