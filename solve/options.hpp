// The option set that the driver builds from the settings and hands, unchanged, to every solver
// call of the run: the integrator set or the boundary-value set.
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

// The seed of the limit-cycle search: its times, and one row of `outputs` values per time.
struct SeedTrajectory {
  std::vector<double> times;
  Eigen::MatrixXd values;
};
using SeedSourceFn = std::function<SeedTrajectory(std::size_t outputs)>;
// Where the search's outcome message goes (ReturnMsg.txt for the program).
using OutcomeFn = std::function<void(const std::string& message)>;

struct BoundaryValueOptionSet {
  BoundaryJacobianFn BCJacobian;
  double NMax = 0;
  std::string NMaxText;
  SeedSourceFn seed;
  OutcomeFn tellOutcome;
};

using OptionSet = std::variant<IntegratorOptionSet, BoundaryValueOptionSet>;

}  // namespace kelvor
