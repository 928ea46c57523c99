// Placeholder until the collocation solver lands: the limit-cycle mode is refused clearly.
#include "solve/limit_cycle.hpp"

#include "context/context.hpp"
#include "context/failure.hpp"

namespace kelvor {

void bc(const Eigen::VectorXd& ya, const Eigen::VectorXd& yb, Eigen::VectorXd& f) { f = ya - yb; }

void bcjac(const Eigen::VectorXd&, const Eigen::VectorXd&, Eigen::MatrixXd& dBCdya, Eigen::MatrixXd& dBCdyb) {
  const auto m = static_cast<Eigen::Index>(context().OPREQUIRED.size());
  dBCdya = Eigen::MatrixXd::Identity(m, m);
  dBCdyb = -Eigen::MatrixXd::Identity(m, m);
}

SpanResult limitCycleSearch(const BoundaryValueOptionSet&) {
  throw Failure("The solver \"bvp4c\" is not available in this build of kelvor_03.");
}

}  // namespace kelvor
