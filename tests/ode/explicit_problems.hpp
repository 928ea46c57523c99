// Test problems with known solutions for the explicit integrators, and small helpers.
#pragma once

#include "odesuite/odesuite.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

namespace odesuite::testing {

inline Vector vec(std::initializer_list<double> v) {
  Vector x(v.size());
  int i = 0;
  for (double e : v) x[i++] = e;
  return x;
}

inline Options tolerances(double rel, double abs) {
  Options o;
  o.relTol = rel;
  o.absTol = abs;
  return o;
}

// Every step exactly h: tolerances so loose that nothing is rejected, and MaxStep and the first
// step both h.
inline Options fixedStep(double h, int refine = 1) {
  Options o = tolerances(1e3, 1e3);
  o.maxStep = h;
  o.initialStep = h;
  o.refine = refine;
  return o;
}

// y' = A y with A = V diag(lambda) V^-1, three distinct real eigenvalues:
// y(t) = V diag(exp(lambda t)) V^-1 y0.
struct LinearSystem {
  Matrix V{{1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
  Vector lambda = vec({-1.0, -3.0, -0.2});
  Matrix A = V * lambda.asDiagonal() * V.inverse();
  Vector y0 = vec({1.0, -0.5, 2.0});

  RateFn rate() const {
    return [A = A](double, const Vector& y, Vector& d) { d.noalias() = A * y; };
  }
  Vector exact(double t) const {
    const Vector decay = (lambda * t).array().exp();
    return V * decay.asDiagonal() * V.inverse() * y0;
  }
};

// y1' = t y2, y2' = -t y1 from (1, 0): a rotation that speeds up, y = (cos(t^2/2), -sin(t^2/2)).
inline const RateFn chirp = [](double t, const Vector& y, Vector& d) {
  d[0] = t * y[1];
  d[1] = -t * y[0];
};
inline Vector chirpExact(double t) { return vec({std::cos(t * t / 2), -std::sin(t * t / 2)}); }

// The Kepler problem q'' = -q/|q|^3 in the plane, state (q1, q2, p1, p2), started at the
// pericentre of an orbit with semi-major axis 1: period 2 pi.
struct Kepler {
  double e;  // eccentricity

  static void rates(double, const Vector& y, Vector& d) {
    const double r2 = y[0] * y[0] + y[1] * y[1];
    const double r3 = r2 * std::sqrt(r2);
    d[0] = y[2];
    d[1] = y[3];
    d[2] = -y[0] / r3;
    d[3] = -y[1] / r3;
  }
  static constexpr double period = 2 * std::numbers::pi;
  Vector start() const { return vec({1 - e, 0, 0, std::sqrt((1 + e) / (1 - e))}); }
  static double energy(const Vector& y) {
    return 0.5 * (y[2] * y[2] + y[3] * y[3]) - 1 / std::hypot(y[0], y[1]);
  }
  static double angularMomentum(const Vector& y) { return y[0] * y[3] - y[1] * y[2]; }
  // The exact state at time t, from Kepler's equation E - e sin E = t solved by Newton.
  Vector exact(double t) const {
    double E = t;
    for (int i = 0; i < 50; ++i) E -= (E - e * std::sin(E) - t) / (1 - e * std::cos(E));
    const double c = std::cos(E), s = std::sin(E), b = std::sqrt(1 - e * e), d = 1 - e * c;
    return vec({c - e, b * s, -s / d, b * c / d});
  }
};

inline double maxAbsDifference(const Vector& a, const Vector& b) { return (a - b).cwiseAbs().maxCoeff(); }

// The largest error of the kept points against exact(t).
inline double worstError(const Solution& s, auto exact) {
  double worst = 0;
  for (std::size_t i = 0; i < s.t.size(); ++i) worst = std::max(worst, maxAbsDifference(s.y[i], exact(s.t[i])));
  return worst;
}

}  // namespace odesuite::testing
