// Four classic stiff initial-value problems with their published end states, as the test sets
// of Hairer & Wanner (Solving ODEs II, 2nd ed., Springer 1996, section IV.10) and of the
// University of Bari (Mazzia & Magherini, Test Set for IVP Solvers, release 2.4, 2008) define
// them, and the mixed error measure those test sets score a run by. Used by the example program,
// the tests and the benchmark; needs nothing but the library's public header.
#pragma once

#include "odesuite/odesuite.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

namespace odesuite::testset {

struct StiffProblem {
  const char* name;
  RateFn f;
  Span span;
  Vector y0;
  Vector reference;  // the published state at span.tf
  // AbsTol = absPerRel * RelTol: the ratio the published runs of the problem use.
  double absPerRel;
  // True when every component is a concentration, which the exact solution keeps nonnegative.
  bool nonnegative;
};

inline Vector values(std::initializer_list<double> v) {
  Vector x(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double e : v) x[i++] = e;
  return x;
}

// Robertson's autocatalytic reaction to t = 1e11, where y1 and y2 have all but vanished: the
// time scale of the solution grows with t, so a code must reach steps of 1e10 and keep the
// concentrations nonnegative on the way.
inline StiffProblem robertson() {
  return {"Robertson",
          [](double, const Vector& y, Vector& d) {
            d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
            d[2] = 3e7 * y[1] * y[1];
            d[1] = -d[0] - d[2];
          },
          {0, 1e11},
          values({1, 0, 0}),
          values({0.2083340149701255e-07, 0.8333360770334713e-13, 0.9999999791665050e+00}),
          1e-4,
          true};
}

// Van der Pol's oscillator with eps = 1e-6 over [0, 2]: relaxation oscillations whose fast
// jumps take times of order eps.
inline StiffProblem vanDerPol() {
  return {"Van der Pol",
          [](double, const Vector& y, Vector& d) {
            constexpr double eps = 1e-6;
            d[0] = y[1];
            d[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / eps;
          },
          {0, 2},
          values({2, 0}),
          values({0.1706167732170483e+01, -0.8928097010247975e+00}),
          1,
          false};
}

// The Oregonator, Field and Noyes' model of the Belousov-Zhabotinskii reaction, over [0, 360]:
// periodic with sharp fronts, components ranging over five orders of magnitude.
inline StiffProblem oregonator() {
  return {"Oregonator",
          [](double, const Vector& y, Vector& d) {
            constexpr double s = 77.27, w = 0.161, q = 8.375e-6;
            d[0] = s * (y[1] + y[0] * (1 - q * y[0] - y[1]));
            d[1] = (y[2] - (1 + y[0]) * y[1]) / s;
            d[2] = w * (y[0] - y[2]);
          },
          {0, 360},
          values({1, 2, 3}),
          values({0.1000814870318523e+01, 0.1228178521549917e+04, 0.1320554942846706e+03}),
          1,
          true};
}

// HIRES, Schaefer's model of the high irradiance responses of photomorphogenesis, over
// [0, 321.8122]: eight reacting species.
inline StiffProblem hires() {
  return {"HIRES",
          [](double, const Vector& y, Vector& d) {
            d[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
            d[1] = 1.71 * y[0] - 8.75 * y[1];
            d[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
            d[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
            d[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
            d[5] = -280 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
            d[6] = 280 * y[5] * y[7] - 1.81 * y[6];
            d[7] = -d[6];
          },
          {0, 321.8122},
          values({1, 0, 0, 0, 0, 0, 0, 0.0057}),
          values({0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4, 0.1175651343283149e-2,
                  0.2386356198831331e-2, 0.6238968252742796e-2, 0.2849998395185769e-2, 0.2850001604814231e-2}),
          1,
          true};
}

inline std::array<StiffProblem, 4> allProblems() { return {robertson(), vanDerPol(), oregonator(), hires()}; }

// The test sets' score of an end state: correct digits in the mixed sense,
// -log10(max_i |y_i - ref_i| / (AbsTol/RelTol + |ref_i|)).
inline double mixedDigits(const Vector& y, const Vector& reference, double absPerRel) {
  double worst = 0;
  for (Eigen::Index i = 0; i < y.size(); ++i)
    worst = std::max(worst, std::abs(y[i] - reference[i]) / (absPerRel + std::abs(reference[i])));
  if (std::isnan(worst)) return -INFINITY;
  return -std::log10(worst);
}

// The options of a run of problem p at RelTol tol.
inline Options testSetOptions(const StiffProblem& p, double tol) {
  Options o;
  o.relTol = tol;
  o.absTol = tol * p.absPerRel;
  o.keep = Keep::LastPoint;
  return o;
}

}  // namespace odesuite::testset
