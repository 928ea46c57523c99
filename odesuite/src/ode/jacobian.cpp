#include "ode/jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace odesuite::detail {
namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

// A difference of f below this share of f's size has fewer than about four correct digits.
const double trustworthyShare = std::pow(eps, 0.75);

}  // namespace

double DifferenceJacobian::smallestFactor() { return std::sqrt(eps); }
double DifferenceJacobian::largestFactor() { return std::pow(eps, 0.25); }

DifferenceJacobian::DifferenceJacobian(Eigen::Index n)
    : factor_(Vector::Constant(n, smallestFactor())), ydel_(n), fdel_(n) {}

double DifferenceJacobian::column(const RateFn& f, double t, const Vector& y, const Vector& fy, double base,
                                  double fac, Eigen::Index j, Matrix& J, double& scale) {
  // Step away from zero, and use the increment that the floating-point sum actually made.
  const double wanted = (y[j] >= 0 ? fac : -fac) * base;
  ydel_[j] = y[j] + wanted;
  const double delta = ydel_[j] - y[j];
  f(t, ydel_, fdel_);
  ydel_[j] = y[j];
  double worst = 0;
  Eigen::Index row = 0;
  for (Eigen::Index i = 0; i < fy.size(); ++i) {
    const double diff = fdel_[i] - fy[i];
    J(i, j) = diff / delta;
    if (std::abs(diff) > worst) {
      worst = std::abs(diff);
      row = i;
    }
  }
  scale = std::max(std::abs(fy[row]), std::abs(fdel_[row]));
  return worst;
}

long DifferenceJacobian::compute(const RateFn& f, double t, const Vector& y, const Vector& fy,
                                 const Vector& threshold, Matrix& J) {
  const Eigen::Index n = y.size();
  long evaluations = 0;
  ydel_ = y;
  for (Eigen::Index j = 0; j < n; ++j) {
    double base = std::max(std::abs(y[j]), threshold[j]);
    if (!(base > 0)) base = 1;
    double scale = 0;
    const double diff = column(f, t, y, fy, base, factor_[j], j, J, scale);
    ++evaluations;
    const double trustworthy = trustworthyShare * scale;
    if (diff <= trustworthy && factor_[j] < largestFactor()) {
      // Zero or mostly round-off: once more with an increment large enough to clear it.
      const double grow = diff > 0 ? std::max(10.0, 10 * trustworthy / diff) : largestFactor() / factor_[j];
      factor_[j] = std::min(largestFactor(), factor_[j] * grow);
      column(f, t, y, fy, base, factor_[j], j, J, scale);
      ++evaluations;
    } else if (diff > 100 * trustworthy && factor_[j] > smallestFactor()) {
      // Ample margin: a smaller increment next time keeps the truncation error down.
      factor_[j] = std::max(smallestFactor(), factor_[j] / 10);
    }
  }
  return evaluations;
}

Matrix differenceJacobian(const RateFn& f, double t, const Vector& y, const Vector& fy, const Vector& threshold,
                          long* evaluations) {
  DifferenceJacobian jacobian(y.size());
  Matrix J(y.size(), y.size());
  const long count = jacobian.compute(f, t, y, fy, threshold, J);
  if (evaluations) *evaluations = count;
  return J;
}

}  // namespace odesuite::detail
