// The variable-step, variable-order Adams-Bashforth-Moulton method in PECE form behind ode113,
// written in modified divided differences after Shampine & Gordon's STEP: predictor orders 1 to
// 12, each corrected by the formula one order higher (local extrapolation), so the solution is
// of order up to 13. Internal to the solver library.
//
// Indices follow the method's own notation and count from 1 (entry 0 of every array is unused):
// for a step from x_n to x_{n+1} = x_n + h,
//   psi_i   = x_{n+1} - x_{n+1-i}                      (i = 1..k)
//   alpha_i = h / psi_i,   beta_i = prod_{j<i} psi_j(n+1) / psi_j(n),   sigma_{i+1} = i alpha_i sigma_i
//   phi_i   = the modified divided differences of f at the past points (phi_1 = f)
//   g_i     = the integration coefficients of the Adams formulas for these points.
#pragma once

#include "ode/integrator_core.hpp"

#include <array>

namespace odesuite::detail {

// Highest order of the Adams-Bashforth predictor; the corrector is one order higher.
inline constexpr int maxPredictorOrder = 12;

// |gamma*_i| for i = 0..13: the magnitudes of the coefficients of the Adams-Moulton formulas in
// backward differences, from gamma*_0 = 1 and sum_{j=0..m} gamma*_j / (m + 1 - j) = 0 (m >= 1).
// They turn the next difference into the local error of each order at constant step.
constexpr std::array<double, maxPredictorOrder + 2> adamsMoultonErrorConstants() {
  std::array<double, maxPredictorOrder + 2> gamma{};
  gamma[0] = 1;
  for (int m = 1; m < static_cast<int>(gamma.size()); ++m) {
    double sum = 0;
    for (int j = 0; j < m; ++j) sum += gamma[j] / (m + 1 - j);
    gamma[m] = -sum;
  }
  for (double& c : gamma) c = c < 0 ? -c : c;
  return gamma;
}

// g_1 .. g_{k+1} of a step from alpha_1 .. alpha_k: g_{1,q} = 1/q,
// g_{i,q} = g_{i-1,q} - alpha_{i-1} g_{i-1,q+1}, g_i = g_{i,1}. Arrays count from 1.
void adamsIntegrationCoefficients(int k, const double* alpha, double* g);

class AdamsPece {
 public:
  AdamsPece(const Problem& p, CountedRate f);

  // Starts at (t0, y0), evaluating f there; returns false when f is not finite.
  bool start(double t0, const Vector& y0);
  // The first step of the start phase (signed): small, for order 1.
  double firstStep() const;

  // Tries one step from the current point to tnew = t() + h. On success the current point moves
  // to tnew; either way proposedStep() is the step to try next.
  bool attempt(double h, double tnew);

  double t() const { return x_; }
  const Vector& y() const { return y_; }
  double proposedStep() const { return hnext_; }
  int order() const { return k_; }
  // The error ratio of the last attempt (<= 1 passed).
  double errorRatio() const { return err_; }
  // Whether the last rejection came from values that are not finite.
  bool rejectedNonFinite() const { return nonFinite_; }

  // The state at tout within the last accepted step, from the Adams polynomial of that step.
  void interpolate(double tout, Vector& out) const;

  // The same polynomial as a callable piece(tout, out) owning copies of what it reads.
  auto keptStep() const {
    return [x = x_, y = y_, psi = psi_, phi = Matrix(phi_.leftCols(kold_ + 2)), kold = kold_](double tout,
                                                                                              Vector& out) {
      interpolate(tout, x, y, psi, phi, kold, out);
    };
  }

 private:
  static constexpr int K = maxPredictorOrder;
  auto phi(int i) { return phi_.col(i); }
  auto phi(int i) const { return phi_.col(i); }

  // The Adams polynomial of order kold + 1 ending at (x, y) with the differences phi (columns 1..)
  // and psi of its step, at tout.
  static void interpolate(double tout, double x, const Vector& y, const std::array<double, K + 2>& psi,
                          const Matrix& phi, int kold, Vector& out);

  void prepareCoefficients(double h);
  void predict(double h);
  double estimateErrors(double h);
  void correct(double h);
  void acceptStep(double h, double tnew);
  void chooseOrderAndStep(double h);
  void rejectStep(double h);

  const Problem& p_;
  CountedRate f_;
  std::array<double, K + 2> psi_{}, alpha_{}, beta_{}, sigma_{}, g_{};
  Matrix phi_;                 // columns 1 .. K+2
  Vector y_, yp_;              // the current point and f there
  Vector yPredicted_, fPredicted_, yCorrected_, fCorrected_;
  Vector invWeight_;           // 1 / (relTol * scale) of the error test, from y and the prediction
  Vector predictRound_, correctRound_, correctRoundNew_, tau_;  // roundoff compensation
  double x_ = 0;
  double hold_ = 0;   // the last accepted step
  double hnext_ = 0;
  double err_ = 0;
  double erk_ = 0, erkm1_ = 0, erkm2_ = 0;  // estimated errors of orders k, k-1, k-2
  int k_ = 1, kold_ = 0, knew_ = 1;
  int ns_ = 0;        // steps taken at the current step size, at most kold + 1
  int failures_ = 0;  // failed attempts of the current step
  bool phase1_ = true;           // the start phase: raise the order and double the step
  bool compensateRound_ = false;  // tolerances near the roundoff level
  bool nonFinite_ = false;
};

}  // namespace odesuite::detail
