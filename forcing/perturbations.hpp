// Parameter perturbations (windows in time) and state perturbations (jumps at instants).
// Kinds of change: 'a' sets the entry to the size, 'f' multiplies it by the size, any other
// character adds the size.
#pragma once

#include "context/context.hpp"

#include <Eigen/Dense>

#include <vector>

namespace kelvor {

// The entry after a change of kind `type` by `size`.
double applyChange(char type, double old, double size);

// Whether the window of `pet` is open at t: from on (included) to off (excluded), or from on to
// the end of the run when off comes before on.
bool isOpen(const ParamPerturbation& pet, double t);

// out = base with the records open at t applied in order. Allocates nothing when `out` already
// has base's size.
void applyParamPerturbations(const Eigen::VectorXd& base, const std::vector<ParamPerturbation>& pets,
                             double t, Eigen::VectorXd& out);

// y with the records whose time equals t exactly applied in order, each entry clamped at 0 right
// after its change when it went below 0.
Eigen::VectorXd applyStatePerturbations(const Eigen::VectorXd& y, const std::vector<StatePerturbation>& pets,
                                        double t);

// The parameters in force at t, from the context's PARAM_VALS and PARAM_PET.
void param_t(const Context& ctx, double t, Eigen::VectorXd& P);

// The state yt with the context's state perturbations due at t applied.
Eigen::VectorXd state_t(const Context& ctx, const Eigen::VectorXd& yt, double t);

}  // namespace kelvor
