// ode23: the Bogacki-Shampine 3(2) pair, four stages, first same as last; third-order solution
// with local extrapolation, error estimated from the embedded second-order one. Output between
// the step's ends comes from the cubic Hermite interpolant through the step's end values and
// slopes, which is third order like the solution.
// Bogacki & Shampine, Appl. Math. Lett. 2 (1989) 321-325.
#include "ode/ode23_tableau.hpp"
#include "ode/linear_combination.hpp"
#include "ode/one_step_driver.hpp"

#include <array>

namespace odesuite {
namespace detail {

struct CubicHermiteDense {
  // k[0] = f(t, y), k.back() = f(t + h, y1), and y1 = y + h * sum_i b_i k_i: the Hermite basis
  // weights the change y1 - y by 3s^2 - 2s^3 and the two end slopes by s - 2s^2 + s^3 and s^3 - s^2.
  template <class K>
  static void interpolate(double s, double h, const Vector& y, const K& k, Vector& out) {
    const double s2 = s * s, s3 = s2 * s;
    const double change = 3 * s2 - 2 * s3, startSlope = s - 2 * s2 + s3, endSlope = s3 - s2;
    // In one pass: y + (h startSlope) k_0 + (h endSlope) k_last + sum over b_i != 0 of
    // (h change b_i) k_i, left to right.
    constexpr auto weighted = nonZeroIndices<bogackiShampine.stages>([]() -> const auto& { return bogackiShampine.b; });
    std::array<double, weighted.size() + 2> hw{h * startSlope, h * endSlope};
    std::array<const double*, weighted.size() + 2> stages{k.front().data(), k.back().data()};
    for (std::size_t m = 0; m < weighted.size(); ++m) {
      hw[m + 2] = h * change * bogackiShampine.b[weighted[m]];
      stages[m + 2] = k[weighted[m]].data();
    }
    out.resize(y.size());
    linearCombination(y.data(), hw, stages, out.data(), y.size());
  }
};


using Ode23Method = ExplicitRungeKutta<bogackiShampine, CubicHermiteDense>;

std::unique_ptr<Integration> ode23Integration(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return oneStepIntegration<Ode23Method>("ode23", f, span, y0, opts);
}

}  // namespace detail

Solution ode23(const RateFn& f, Span span, const Vector& y0, const Options& opts) {
  return detail::integrateOneStep<detail::Ode23Method>("ode23", f, span, y0, opts);
}

}  // namespace odesuite
