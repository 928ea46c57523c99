// ode45: the Dormand-Prince 5(4) pair, seven stages, first same as last; fifth-order solution with
// local extrapolation, error estimated from the embedded fourth-order one. Output between the
// step's ends comes from Shampine's fourth-order continuous extension, which matches the
// solution and its slope at both ends of the step.
// Dormand & Prince, J. Comput. Appl. Math. 6 (1980) 19-26; Shampine, Math. Comp. 46 (1986) 135-150.
#include "ode/ode45_tableau.hpp"
#include "ode/one_step_driver.hpp"

namespace odesuite {
namespace detail {

struct DormandPrinceDense {
  template <class K>
  static void interpolate(double s, double h, const Vector& y, const K& k, Vector& out) {
    const double pw[4] = {s, s * s, s * s * s, s * s * s * s};
    out = y;
    for (std::size_t i = 0; i < k.size(); ++i) {
      double w = 0;
      for (int j = 0; j < 4; ++j) w += dormandPrinceDense[i][j] * pw[j];
      if (w != 0) out += (h * w) * k[i];
    }
  }
};


using Ode45Method = ExplicitRungeKutta<dormandPrince, DormandPrinceDense>;

std::unique_ptr<Integration> ode45Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<Ode45Method>("ode45", f, span, y0, opts);
}

}  // namespace detail

Solution ode45(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Ode45Method>("ode45", f, span, y0, opts);
}

}  // namespace odesuite
