// What the implicit one-step methods (ode23s, ode23t, ode23tb) share on top of the Newton
// machinery: turning a failed stage solve into the driver's verdict.
#pragma once

#include "solve/ode/newton.hpp"
#include "solve/ode/one_step_driver.hpp"

#include <limits>

namespace odesuite::detail {

// The verdict on one attempt. A failed stage shrinks the step; when the iteration matrix stays
// singular over several shrinks in a row the run fails.
class AttemptVerdict {
 public:
  static constexpr int singularShrinks = 3;

  // The attempt could not solve a stage; returns the ratio to hand the driver (+inf).
  double stageFailed(StageOutcome why) {
    singularInARow_ = why == StageOutcome::Singular ? singularInARow_ + 1 : 0;
    const auto kind = singularInARow_ > singularShrinks ? Rejection::Kind::Fatal : Rejection::Kind::Convergence;
    rejection_ = Rejection{kind, stageFailureShrink(why), stageFailureCause(why)};
    return std::numeric_limits<double>::infinity();
  }

  // The attempt solved its stages: its error ratio decides.
  double stagesSolved(double errorRatio) {
    singularInARow_ = 0;
    rejection_ = Rejection{};
    return errorRatio;
  }

  Rejection rejection() const { return rejection_; }

 private:
  Rejection rejection_;
  int singularInARow_ = 0;
};

}  // namespace odesuite::detail
