// ode45: the Dormand-Prince 5(4) pair, seven stages, first same as last; fifth-order solution with
// local extrapolation, error estimated from the embedded fourth-order one. Output between the
// step's ends comes from Shampine's fourth-order continuous extension, which matches the
// solution and its slope at both ends of the step.
// Dormand & Prince, J. Comput. Appl. Math. 6 (1980) 19-26; Shampine, Math. Comp. 46 (1986) 135-150.
#include "ode/ode45_tableau.hpp"
#include "ode/linear_combination.hpp"
#include "ode/one_step_driver.hpp"

#include <array>

namespace odesuite {
namespace detail {

struct DormandPrinceDense {
  // The stages with a weight: the second stage's is zero at every s.
  static constexpr std::array<std::size_t, 6> weighted = {0, 2, 3, 4, 5, 6};

  // y + h sum_i w_i(s) k_i over the weights that are not zero, in one pass when none is (any s
  // but a few).
  template <class K>
  static void interpolate(double s, double h, const Vector& y, const K& k, Vector& out) {
    const double pw[4] = {s, s * s, s * s * s, s * s * s * s};
    std::array<double, weighted.size()> w, hw;
    std::array<const double*, weighted.size()> stages;
    bool noneZero = true;
    for (std::size_t m = 0; m < weighted.size(); ++m) {
      w[m] = 0;
      for (int j = 0; j < 4; ++j) w[m] += dormandPrinceDense[weighted[m]][j] * pw[j];
      noneZero = noneZero && w[m] != 0;
      hw[m] = h * w[m];
      stages[m] = k[weighted[m]].data();
    }
    if (noneZero) {
      out.resize(y.size());
      linearCombination(y.data(), hw, stages, out.data(), y.size());
      return;
    }
    out = y;
    for (std::size_t m = 0; m < weighted.size(); ++m)
      if (w[m] != 0) out += hw[m] * k[weighted[m]];
  }
};
static_assert(dormandPrinceDense[1][0] == 0 && dormandPrinceDense[1][1] == 0 && dormandPrinceDense[1][2] == 0 &&
              dormandPrinceDense[1][3] == 0);


using Ode45Method = ExplicitRungeKutta<dormandPrince, DormandPrinceDense>;

std::unique_ptr<Integration> ode45Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<Ode45Method>("ode45", f, span, y0, opts);
}

}  // namespace detail

Solution ode45(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Ode45Method>("ode45", f, span, y0, opts);
}

}  // namespace odesuite
