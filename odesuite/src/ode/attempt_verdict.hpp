// Turning the outcome of an implicit method's stage solves into the loop's verdict on the
// attempt, for every implicit method (ode23s, ode23t, ode23tb, ode15s).
#pragma once

#include "ode/integration.hpp"
#include "ode/newton.hpp"

#include <limits>

namespace odesuite::detail {

// The verdict on one attempt. A failed stage shrinks the step; when the iteration matrix stays
// singular over several shrinks in a row the run fails.
class AttemptVerdict {
 public:
  // The attempt could not solve a stage; returns the ratio to hand the loop (+inf).
  double stageFailed(StageOutcome why) {
    singularInARow_ = why == StageOutcome::Singular ? singularInARow_ + 1 : 0;
    const auto kind = singularInARow_ > singularShrinks ? Rejection::Kind::Fatal : Rejection::Kind::Convergence;
    rejection_ = Rejection{.kind = kind, .factor = stageFailureShrink(why), .cause = stageFailureCause(why)};
    return std::numeric_limits<double>::infinity();
  }

  // The attempt showed that the run cannot go on to a result worth having; returns +inf.
  double cannotGoOn(const char* cause) {
    rejection_ = Rejection{.kind = Rejection::Kind::Fatal, .factor = 0.5, .cause = cause};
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
