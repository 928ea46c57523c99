// The limit-cycle search: takes the seed trajectory, solves the periodic boundary value problem
// and hands on the orbit found, or the seed when the search fails.
#pragma once

#include "context/context.hpp"
#include "solve/options.hpp"
#include "solve/run_solver.hpp"

namespace kelvor {

// Periodic boundary conditions: f = ya - yb, zero on a periodic orbit.
void bc(const Eigen::VectorXd& ya, const Eigen::VectorXd& yb, Eigen::VectorXd& f);

// Their Jacobians: the identity for ya, its negative for yb, of ya's size.
void bcjac(const Eigen::VectorXd& ya, const Eigen::VectorXd& yb, Eigen::MatrixXd& dBCdya, Eigen::MatrixXd& dBCdyb);

// One span of the "bvp4c" mode: the seed from options.ReadSeed, one of the three outcome messages
// to options.ReportOutcome. Replaces the context's TIME_POINTS and RESULTS.
SpanResult limitCycleSearch(Context& ctx, const BoundaryValueOptionSet& options);

}  // namespace kelvor
