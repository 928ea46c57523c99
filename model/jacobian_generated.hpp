// The model's exact Jacobian as code generated at build time from the rate expressions
// (model/jacobian_generator): straight-line forward-mode differentiation over the nonzeros of
// the pattern only, entry for entry what the dual evaluation of the same expressions gives.
#pragma once

namespace kelvor::model::generated {

// The pattern the code fills, in compressed columns (rows ascending in each column).
extern const int jacobianEntries;
extern const int jacobianColumnStart[];
extern const int jacobianRowIndex[];

// values[k] = d(dydt_i)/d(y_j) for the k-th entry (i, j) of that pattern, at the states y, the
// parameters p and the light value `light`.
void jacobianValues(const double* y, const double* p, double light, double* values);

}  // namespace kelvor::model::generated
