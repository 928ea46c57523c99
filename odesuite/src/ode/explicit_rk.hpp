// An explicit Runge-Kutta pair with the first-same-as-last property, run by the shared one-step
// driver. The method is a tableau (nodes c, coefficients a whose last row is the propagated
// solution's weights b, error weights e = b - bhat) and a dense-output rule; the step and the
// interpolant both read the same stages.
#pragma once

#include "ode/integrator_core.hpp"
#include "ode/linear_combination.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace odesuite::detail {

template <int Stages>
struct ExplicitTableau {
  static constexpr int stages = Stages;
  std::array<double, Stages> c;
  std::array<std::array<double, Stages>, Stages> a;  // strictly lower triangular; last row = b
  std::array<double, Stages> b;
  std::array<double, Stages> e;  // b - bhat: weights of the local error estimate
  int order;                     // order of the propagated solution
  int errorOrder;                // order of the error estimate, which sets the step exponent
};

// Dense: a type with
//   template <class K> static void interpolate(double s, double h, const Vector& y,
//                                             const K& k, Vector& out);
// giving the state at t + s*h from the accepted step's start y and stages k (k.back() = f(tnew)).
template <const auto& Tableau, class Dense>
class ExplicitRungeKutta {
  static constexpr int S = std::remove_cvref_t<decltype(Tableau)>::stages;

 public:
  ExplicitRungeKutta(const Problem& p, CountedRate f, Stats&) : p_(p), f_(f), ytmp_(p.n), err_(p.n), yold_(p.n) {
    for (auto& k : k_) k.resize(p.n);
  }

  int errorOrder() const { return Tableau.errorOrder; }

  void start(double t0, const Vector& y0, Vector& f0) {
    f_(t0, y0, k_[0]);
    f0 = k_[0];
  }

  double attempt(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    if (stepAccepted_) {
      k_[0].swap(k_[S - 1]);  // first same as last: f at the new point starts the next step
      stepAccepted_ = false;
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (stage<I + 1>(t, y, h, tnew, ynew), ...);
    }(std::make_index_sequence<S - 1>{});
    errorEstimate(h);
    yold_ = y;
    h_ = h;
    return errorRatio(err_, y, ynew, p_.relTol, p_.absTol);
  }

  void accept() { stepAccepted_ = true; }

  void interpolate(double s, Vector& out) const { Dense::interpolate(s, h_, yold_, k_, out); }

  auto keptStep() const {
    return [y = yold_, k = k_, h = h_](double s, Vector& out) { Dense::interpolate(s, h, y, k, out); };
  }

 private:
  // Stage I: its state y + h sum_j a[I][j] k_j over the nonzero a[I][j] (the last stage's is the
  // new solution), and its rate.
  template <std::size_t I>
  void stage(double t, const Vector& y, double h, double tnew, Vector& ynew) {
    static constexpr auto& row = Tableau.a[I];
    constexpr auto columns = nonZeroIndices<I>([]() -> const auto& { return Tableau.a[I]; });
    std::array<double, columns.size()> s;
    std::array<const double*, columns.size()> k;
    for (std::size_t m = 0; m < columns.size(); ++m) {
      s[m] = h * row[columns[m]];
      k[m] = k_[columns[m]].data();
    }
    Vector& state = I == S - 1 ? ynew : ytmp_;
    linearCombination(y.data(), s, k, state.data(), y.size());
    f_(I == S - 1 ? tnew : t + Tableau.c[I] * h, state, k_[I]);
  }

  // err = h sum_j e_j k_j over the nonzero weights.
  void errorEstimate(double h) {
    constexpr auto columns = nonZeroIndices<S>([]() -> const auto& { return Tableau.e; });
    std::array<double, columns.size()> s;
    std::array<const double*, columns.size()> k;
    for (std::size_t m = 0; m < columns.size(); ++m) {
      s[m] = h * Tableau.e[columns[m]];
      k[m] = k_[columns[m]].data();
    }
    linearCombinationFromZero(s, k, err_.data(), err_.size());
  }

  const Problem& p_;
  CountedRate f_;
  std::array<Vector, S> k_;
  Vector ytmp_, err_, yold_;
  double h_ = 0;
  bool stepAccepted_ = false;
};

}  // namespace odesuite::detail
