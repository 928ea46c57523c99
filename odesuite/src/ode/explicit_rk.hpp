// An explicit Runge-Kutta pair with the first-same-as-last property, run by the shared one-step
// driver. The method is a tableau (nodes c, coefficients a whose last row is the propagated
// solution's weights b, error weights e = b - bhat) and a dense-output rule; the step and the
// interpolant both read the same stages.
#pragma once

#include "ode/integrator_core.hpp"

#include <array>
#include <type_traits>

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
    for (int i = 1; i < S; ++i) {
      Vector& stage = (i == S - 1) ? ynew : ytmp_;
      stage = y;
      for (int j = 0; j < i; ++j)
        if (Tableau.a[i][j] != 0) stage += (h * Tableau.a[i][j]) * k_[j];
      f_(i == S - 1 ? tnew : t + Tableau.c[i] * h, stage, k_[i]);
    }
    err_.setZero();
    for (int j = 0; j < S; ++j)
      if (Tableau.e[j] != 0) err_ += (h * Tableau.e[j]) * k_[j];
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
  const Problem& p_;
  CountedRate f_;
  std::array<Vector, S> k_;
  Vector ytmp_, err_, yold_;
  double h_ = 0;
  bool stepAccepted_ = false;
};

}  // namespace odesuite::detail
