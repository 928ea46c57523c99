// The option set that the driver builds from the settings and hands, unchanged, to every solver
// call of the run: the integrator set or the boundary-value set. What a solver reads or writes
// beyond the context comes through the set's callbacks, which the program's run provides.
#pragma once

#include "odesuite/odesuite.hpp"

#include <Eigen/Dense>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kelvor {

struct IntegratorOptionSet {
  odesuite::OutputFn OutputFcn;
  double Refine = 0;
  double MaxStep = 0;
  double RelTol = 0;
  double AbsTol = 0;
  // The settings' texts, so that a refused value is quoted as it was written.
  std::string refineText, maxStepText, reltText, abstText;
};

using BoundaryJacobianFn =
    std::function<void(const Eigen::VectorXd& ya, const Eigen::VectorXd& yb, Eigen::MatrixXd& dBCdya,
                       Eigen::MatrixXd& dBCdyb)>;

// The seed trajectory of the limit-cycle search: its times, and one row of values per time.
struct SeedTrajectory {
  std::vector<double> t;
  Eigen::MatrixXd y;
};

struct BoundaryValueOptionSet {
  BoundaryJacobianFn BCJacobian;
  std::function<SeedTrajectory()> ReadSeed;  // called once per search, before it starts
  std::function<void(const std::string&)> ReportOutcome;  // the outcome's message
  double NMax = 0;
  std::string NMaxText;
};

using OptionSet = std::variant<IntegratorOptionSet, BoundaryValueOptionSet>;

}  // namespace kelvor
