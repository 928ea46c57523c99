// Mesh handling of the collocation solver: checking the initial guess, choosing the next mesh
// from the interval residuals, and carrying a solution over to a new mesh. Internal.
#pragma once

#include "bvp/collocation.hpp"

namespace odesuite::bvp {

// The initial guess as the solver uses it: a strictly monotone mesh (runs of equal points reduced
// to their first point) and its columns. Throws SolverFailure when the guess does not fit.
void prepareGuess(const std::vector<double>& xinit, const Matrix& yinit, Mesh& x, Matrix& Y);

// Brackets of jumps of f found inside the intervals (one entry per interval, mostly empty).
using JumpBrackets = std::vector<std::optional<std::pair<double, double>>>;

// The next mesh. Intervals whose residual exceeds RelTol get one new point in the middle, or two
// at the thirds when the residual exceeds 100 RelTol; an interval that holds a jump gets the ends
// of the jump's bracket instead. When `coarsen` is set, runs of up to four intervals whose
// residuals predict (at the interval order h^3.5) a merged residual below a tenth of RelTol are
// merged into one.
Mesh nextMesh(const Mesh& x, const Vector& residuals, double relTol, bool refine, bool coarsen,
              const JumpBrackets& jumps = {});

// The values at the points of `to` of the piecewise cubic that interpolates Y and F on `from`;
// both meshes span the same interval in the same direction.
Matrix carryOver(const Mesh& from, const Matrix& Y, const Matrix& F, const Mesh& to);

}  // namespace odesuite::bvp
