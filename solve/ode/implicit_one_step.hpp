// What the implicit one-step methods (ode23s, ode23t, ode23tb) share on top of the Newton
// machinery: turning a failed stage solve into the driver's verdict, and the cubic Hermite
// piece their interpolants are made of.
#pragma once

#include "solve/ode/newton.hpp"
#include "solve/ode/one_step_driver.hpp"

#include <limits>

namespace odesuite::detail {

// The verdict on one attempt. A Newton failure shrinks the step; a singular iteration matrix
// halves it, and when it stays singular over several shrinks in a row the run fails.
class AttemptVerdict {
 public:
  static constexpr int singularShrinks = 3;

  // The attempt could not solve a stage; returns the ratio to hand the driver (+inf).
  double stageFailed(StageOutcome why) {
    if (why == StageOutcome::Singular) {
      rejection_ = ++singularInARow_ > singularShrinks
                       ? Rejection{Rejection::Kind::Fatal, 0, "the iteration matrix is singular"}
                       : Rejection{Rejection::Kind::Convergence, 0.5, "the iteration matrix is singular"};
    } else {
      singularInARow_ = 0;
      rejection_ = Rejection{Rejection::Kind::Convergence, 0.3, "the Newton iteration does not converge"};
    }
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

// The cubic through (y0, slope f0) and (y1, slope f1) over an interval of length H, at the
// fraction theta of it.
inline void hermite(double theta, double H, const Vector& y0, const Vector& f0, const Vector& y1, const Vector& f1,
                    Vector& out) {
  const double t2 = theta * theta, t3 = t2 * theta;
  out.noalias() = (2 * t3 - 3 * t2 + 1) * y0 + ((t3 - 2 * t2 + theta) * H) * f0 + (3 * t2 - 2 * t3) * y1 +
                  ((t3 - t2) * H) * f1;
}

}  // namespace odesuite::detail
