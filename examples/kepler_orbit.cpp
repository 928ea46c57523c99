// Uses the solver library on a classic problem with a known solution: the Kepler orbit of
// eccentricity 0.5. Started at the pericentre, the body returns there after every period 2*pi,
// and energy and angular momentum stay constant. Prints how closely ode45 keeps all three.
//
//   build/examples/kepler_orbit [RelTol]
#include "odesuite/odesuite.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

int main(int argc, char** argv) {
  using odesuite::Vector;
  const double e = 0.5;
  // y = (x, y, vx, vy): r'' = -r / |r|^3.
  const odesuite::RateFn kepler = [](double, const Vector& y, Vector& d) {
    const double r3 = std::pow(y[0] * y[0] + y[1] * y[1], 1.5);
    d << y[2], y[3], -y[0] / r3, -y[1] / r3;
  };
  Vector y0(4);
  y0 << 1 - e, 0, 0, std::sqrt((1 + e) / (1 - e));
  auto energy = [](const Vector& y) { return 0.5 * (y[2] * y[2] + y[3] * y[3]) - 1 / std::hypot(y[0], y[1]); };
  auto momentum = [](const Vector& y) { return y[0] * y[3] - y[1] * y[2]; };

  odesuite::Options opts;
  opts.relTol = argc > 1 ? std::atof(argv[1]) : 1e-8;
  opts.absTol = opts.relTol * 1e-3;
  const int periods = 3;
  const odesuite::Solution sol = odesuite::ode45(kepler, {0, periods * 2 * std::numbers::pi}, y0, opts);
  if (sol.status != odesuite::Status::Success) {
    std::fprintf(stderr, "%s\n", sol.message.c_str());
    return 1;
  }
  const Vector& y = sol.y.back();
  std::printf("ode45, RelTol %g, %d periods: %ld steps, %ld failed, %ld rate evaluations\n", opts.relTol, periods,
              sol.stats.steps, sol.stats.failedSteps, sol.stats.rateEvals);
  std::printf("distance from the start after %d periods: %.3e\n", periods, (y - y0).head<2>().norm());
  std::printf("energy drift: %.3e   angular momentum drift: %.3e\n", std::abs(energy(y) - energy(y0)),
              std::abs(momentum(y) - momentum(y0)));
  return 0;
}
