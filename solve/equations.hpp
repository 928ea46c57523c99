// The model's rate function over a run's context: it sets the light, temperature and
// parameters in force at t and computes the 83 derivatives. The selected output quantities,
// which the output function records, are computed apart (outputsAt) only at the points that are
// recorded: an integration evaluates the rates many times more often than it records.
#pragma once

#include "context/context.hpp"
#include "model/jacobian.hpp"
#include "odesuite/odesuite.hpp"

#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace kelvor {

// dydt is resized to 83 when it has another size (once; later calls allocate nothing).
void equations(Context& ctx, double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt);

// Sets the light, temperature and parameters in force at t, as `equations` does (and fails as it
// does), and OUTPUT to the quantities the output codes select at the state y: what the output
// function records of the point (t, y).
void outputsAt(Context& ctx, double t, const Eigen::VectorXd& y);

// The rate function of the run that owns `ctx`, in the form the solvers take.
inline odesuite::RateFn equationsOf(Context& ctx) {
  return [&ctx](double t, const Eigen::VectorXd& y, Eigen::VectorXd& dydt) { equations(ctx, t, y, dydt); };
}

// J = d(dydt)/dy of `equations` at (t, y), exact (model/jacobian.hpp), dense or in the compressed
// form of the Jacobian's pattern. Sets the light, temperature and parameters in force at t as
// `equations` does, fails as it does, and leaves OUTPUT as it was. `jacobian` holds the work
// space of the evaluation: one per run (or per thread), like the context.
void equationsJacobian(Context& ctx, model::RateJacobian& jacobian, double t, const Eigen::VectorXd& y,
                       Eigen::MatrixXd& J);
void equationsJacobian(Context& ctx, model::RateJacobian& jacobian, double t, const Eigen::VectorXd& y,
                       Eigen::SparseMatrix<double>& J);

}  // namespace kelvor
