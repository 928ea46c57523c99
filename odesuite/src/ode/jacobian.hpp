// Jacobians of a rate function by forward differences, for the implicit methods and any other
// solver that needs df/dy of a rate function it only knows by its values.
#pragma once

#include "odesuite/odesuite.hpp"

namespace odesuite::detail {

// Forms J = df/dy column by column. The increment of component j is a relative factor times
// max(|y_j|, threshold_j), so it follows the size of the state and, near zero, the size the
// tolerances deem negligible. A column whose largest difference is zero or lost in the round-off
// of f is formed again with a larger increment. The factors are kept between calls, so a column
// that needed a larger increment starts from it next time and one with ample margin shrinks back.
// The work vectors live in the object: forming a Jacobian allocates nothing.
class DifferenceJacobian {
 public:
  explicit DifferenceJacobian(Eigen::Index n);

  // J = df/dy at (t, y), where fy = f(t, y). Returns the number of evaluations of f it made.
  long compute(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold, Matrix& J);

  // The smallest and the largest relative increment factor.
  static double smallestFactor();
  static double largestFactor();

 private:
  // Forms column j with relative factor fac; returns the largest absolute difference of f and
  // sets `scale` to the size of f in that row.
  double column(const RateFn& f, double t, const Vector& y, const Vector& fy, double base, double fac,
                Eigen::Index j, Matrix& J, double& scale);

  Vector factor_;
  Vector ydel_, fdel_;
};

// The same without keeping increments between calls: J = df/dy at (t, y) with fy = f(t, y).
// `evaluations`, when given, receives the number of evaluations of f.
Matrix differenceJacobian(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold,
                          long* evaluations = nullptr);

}  // namespace odesuite::detail
