// Solves small problems with known exact solutions through the installed public headers and
// checks the answers: the harmonic oscillator y'' = -y from (1, 0) as an initial-value problem
// (y = cos t), once in one call and once a step at a time up to the event y = 0 at pi/2 with the
// dense output kept, and y'' = -y with y(0) = 0, y(pi/2) = 1 as a boundary-value problem
// (y = sin x). Exits 0 when all agree with the exact solution, 1 otherwise.
#include <odesuite/bvp4c.hpp>
#include <odesuite/odesuite.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

void oscillator(double, const odesuite::Vector& y, odesuite::Vector& dydt) {
  dydt[0] = y[1];
  dydt[1] = -y[0];
}

bool initialValueProblemAgrees() {
  odesuite::Options opts;
  opts.relTol = 1e-9;
  opts.absTol = 1e-12;
  const odesuite::Vector y0 = (odesuite::Vector(2) << 1.0, 0.0).finished();
  const odesuite::Solution s = odesuite::ode45(oscillator, {0.0, 2 * std::numbers::pi}, y0, opts);
  if (s.status != odesuite::Status::Success) {
    std::printf("ode45 failed: %s\n", s.message.c_str());
    return false;
  }
  double worst = 0;
  for (std::size_t k = 0; k < s.t.size(); ++k) {
    worst = std::max({worst, std::abs(s.y[k][0] - std::cos(s.t[k])), std::abs(s.y[k][1] + std::sin(s.t[k]))});
  }
  std::printf("ode45: %zu points, largest error %.3g\n", s.t.size(), worst);
  return s.t.back() == 2 * std::numbers::pi && worst < 1e-7;
}

bool steppingToAnEventAgrees() {
  odesuite::Options opts;
  opts.relTol = 1e-9;
  opts.absTol = 1e-12;
  opts.dense = true;
  opts.events = {{[](double, const odesuite::Vector& y) { return y[0]; }, odesuite::Direction::Falling, true}};
  const odesuite::Vector y0 = (odesuite::Vector(2) << 1.0, 0.0).finished();
  odesuite::Stepper stepper("ode113", oscillator, {0.0, 10.0}, y0, opts);
  while (stepper.step()) {
  }
  const double quarter = std::numbers::pi / 4;
  const double eventError = std::abs(stepper.t() - std::numbers::pi / 2);
  const double denseError = std::abs(stepper.solution().dense(quarter)[0] - std::cos(quarter));
  std::printf("ode113 stepped: event at %.12g (error %.3g), dense output error %.3g\n", stepper.t(), eventError,
              denseError);
  return stepper.status() == odesuite::Status::Terminal && eventError < 1e-7 && denseError < 1e-7;
}

bool boundaryValueProblemAgrees() {
  const double end = std::numbers::pi / 2;
  const auto bc = [](const odesuite::Vector& ya, const odesuite::Vector& yb, odesuite::Vector& res) {
    res[0] = ya[0];
    res[1] = yb[0] - 1;
  };
  std::vector<double> x;
  for (int k = 0; k <= 10; ++k) x.push_back(end * k / 10);
  const odesuite::Matrix guess = odesuite::Matrix::Constant(2, static_cast<Eigen::Index>(x.size()), 0.5);
  odesuite::BvpOptions opts;
  opts.relTol = 1e-6;
  opts.absTol = 1e-9;
  const odesuite::BvpSolution s = odesuite::bvp4c(oscillator, bc, x, guess, opts);
  if (s.status != odesuite::BvpStatus::Converged) {
    std::printf("bvp4c did not converge: %s\n", s.message.c_str());
    return false;
  }
  double worst = 0;
  for (std::size_t k = 0; k < s.x.size(); ++k) {
    const auto col = static_cast<Eigen::Index>(k);
    worst = std::max({worst, std::abs(s.y(0, col) - std::sin(s.x[k])), std::abs(s.y(1, col) - std::cos(s.x[k]))});
  }
  std::printf("bvp4c: %zu mesh points, largest error %.3g\n", s.x.size(), worst);
  return worst < 1e-5;
}

}  // namespace

int main() {
  const bool ivp = initialValueProblemAgrees();
  const bool stepped = steppingToAnEventAgrees();
  const bool bvp = boundaryValueProblemAgrees();
  return ivp && stepped && bvp ? 0 : 1;
}
