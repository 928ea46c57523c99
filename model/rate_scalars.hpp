// The scalar types the rate expressions are compiled for. The expressions are written once, as
// templates on their scalar: double for the integration, a dual number for the exact Jacobian
// (one pass gives jacobianLanes column groups), a dependency set for the Jacobian's pattern.
#pragma once

#include "model/layout.hpp"
#include "odesuite/autodiff.hpp"

namespace kelvor::model {

// Column groups differentiated per pass of the rate function.
constexpr int jacobianLanes = 8;
using JacobianDual = odesuite::Dual<jacobianLanes>;
using StateDependencies = odesuite::DependencySet<numStates>;

}  // namespace kelvor::model
