// The shipped example as a test problem for the integrators: the model's rate function with the
// example's parameters and initial state, light 0.05 for t mod 24 < 12 h and 0 otherwise, and a
// reference final state by classical RK4 at a fixed step that lands on every light switch (each
// half day is solved with its own light value, so no step sees a switch).
#pragma once

#include "model/rates.hpp"
#include "odesuite/odesuite.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor::bench {

inline std::vector<double> readNumbers(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

struct ExampleModel {
  std::vector<double> params = readNumbers(std::string(KELVOR_EXAMPLE_DIR) + "/Params.txt");
  odesuite::Vector y0;

  ExampleModel() {
    const std::vector<double> s = readNumbers(std::string(KELVOR_EXAMPLE_DIR) + "/States.txt");
    y0 = Eigen::Map<const odesuite::Vector>(s.data(), static_cast<Eigen::Index>(s.size()));
  }
  static double light(double t) { return std::fmod(t, 24.0) < 12 ? 0.05 : 0.0; }
  void rates(double light, const odesuite::Vector& y, odesuite::Vector& d) const {
    kelvor::model::rates(y.data(), params.data(), light, d.data());
  }
  // The light switching unannounced, as an integrator sees it.
  odesuite::RateFn rateFunction() const {
    return [this](double t, const odesuite::Vector& y, odesuite::Vector& d) { rates(light(t), y, d); };
  }

  // Classical RK4 from t = 0 to tf (a whole number of half days), n steps per half day.
  odesuite::Vector rk4(double tf, int stepsPerHalfDay) const {
    odesuite::Vector y = y0, k1(y.size()), k2(y.size()), k3(y.size()), k4(y.size()), tmp(y.size());
    const double h = 12.0 / stepsPerHalfDay;
    for (int half = 0; half * 12.0 < tf; ++half) {
      const double l = half % 2 == 0 ? 0.05 : 0.0;
      for (int i = 0; i < stepsPerHalfDay; ++i) {
        rates(l, y, k1);
        tmp = y + (h / 2) * k1;
        rates(l, tmp, k2);
        tmp = y + (h / 2) * k2;
        rates(l, tmp, k3);
        tmp = y + h * k3;
        rates(l, tmp, k4);
        y += (h / 6) * (k1 + 2 * k2 + 2 * k3 + k4);
      }
    }
    return y;
  }
};

inline double maxRelativeDifference(const odesuite::Vector& a, const odesuite::Vector& ref) {
  return (a - ref).cwiseAbs().cwiseQuotient(ref.cwiseAbs()).maxCoeff();
}

}  // namespace kelvor::bench
