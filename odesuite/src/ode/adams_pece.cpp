// One step of the Adams-Bashforth-Moulton PECE method in modified divided differences, its
// error estimates, its order and step selection and its interpolant, after Shampine & Gordon,
// Computer Solution of Ordinary Differential Equations (1975), the code STEP and INTRP.
//
// Our error test replaces the published weighted Euclidean norm: every estimate is measured in
// the max norm with the weights of the shared test, relTol * max(|y|, |ypredicted|, absTol/relTol),
// so the tolerance is 1 and half of it, the published target for the next step, is 0.5.
#include "ode/adams_pece.hpp"

#include "ode/linear_combination.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace odesuite::detail {
namespace {

constexpr auto gammaStar = adamsMoultonErrorConstants();
constexpr double tolerance = 1.0;
constexpr double halfTolerance = 0.5 * tolerance;
constexpr double unitRoundoff = std::numeric_limits<double>::epsilon() / 2;

// max(worst, v) where a NaN wins: an estimate that is not a number must fail the test.
void raise(double& worst, double v) {
  if (!(v <= worst)) worst = std::isnan(v) ? std::numeric_limits<double>::infinity() : std::max(worst, v);
}

}  // namespace

void adamsIntegrationCoefficients(int k, const double* alpha, double* g) {
  std::array<double, maxPredictorOrder + 3> w{};
  for (int q = 1; q <= k + 1; ++q) w[q] = 1.0 / q;
  g[1] = w[1];
  for (int i = 2; i <= k + 1; ++i) {
    for (int q = 1; q <= k + 2 - i; ++q) w[q] -= alpha[i - 1] * w[q + 1];
    g[i] = w[1];
  }
}

AdamsPece::AdamsPece(const Problem& p, CountedRate f)
    : p_(p),
      f_(f),
      phi_(Matrix::Zero(p.n, K + 3)),
      y_(p.n),
      yp_(p.n),
      yPredicted_(p.n),
      fPredicted_(p.n),
      yCorrected_(p.n),
      fCorrected_(p.n),
      invWeight_(p.n),
      predictRound_(Vector::Zero(p.n)),
      correctRound_(Vector::Zero(p.n)),
      correctRoundNew_(Vector::Zero(p.n)),
      tau_(p.n) {}

bool AdamsPece::start(double t0, const Vector& y0) {
  x_ = t0;
  y_ = y0;
  f_(x_, y_, yp_);
  phi(1) = yp_;
  phi(2).setZero();
  g_[1] = 1;
  g_[2] = 0.5;
  sigma_[1] = 1;
  // Near the roundoff level the sums of small increments lose the digits asked for: carry the
  // rounding error of each prediction and correction into the next one.
  compensateRound_ = halfTolerance * p_.relTol <= 100 * unitRoundoff;
  return yp_.allFinite();
}

double AdamsPece::firstStep() const {
  double absh = std::min(std::abs(p_.tf - p_.t0), p_.maxStep);
  if (p_.initialStep) return p_.direction * std::min(absh, *p_.initialStep);
  const double threshold = p_.absTol / p_.relTol;
  double size = 0;  // the weighted size of f at the start
  for (Eigen::Index i = 0; i < y_.size(); ++i)
    raise(size, std::abs(yp_[i]) / (p_.relTol * errorScale(y_[i], y_[i], threshold)));
  if (tolerance < 16 * size * absh * absh) absh = 0.25 * std::sqrt(tolerance / size);
  return p_.direction * std::max(absh, minimumStep(x_));
}

bool AdamsPece::attempt(double h, double tnew) {
  nonFinite_ = false;
  prepareCoefficients(h);
  predict(h);
  f_(tnew, yPredicted_, fPredicted_);
  err_ = estimateErrors(h);
  if (err_ <= tolerance) {
    correct(h);
    f_(tnew, yCorrected_, fCorrected_);
    if (fCorrected_.allFinite()) {
      acceptStep(h, tnew);
      return true;
    }
    erk_ = std::numeric_limits<double>::infinity();
  }
  nonFinite_ = !std::isfinite(erk_);
  rejectStep(h);
  return false;
}

// psi, alpha, beta, sigma and g for a step of size h. The first ns of them are those of a
// constant step and stay as they are.
void AdamsPece::prepareCoefficients(double h) {
  if (h != hold_) ns_ = 0;
  if (ns_ <= kold_) ++ns_;
  const int k = k_;
  if (k >= ns_) {
    beta_[ns_] = 1;
    alpha_[ns_] = 1.0 / ns_;
    double psiNew = h * ns_;
    sigma_[ns_ + 1] = 1;
    for (int i = ns_ + 1; i <= k; ++i) {
      const double psiOld = psi_[i - 1];
      psi_[i - 1] = psiNew;
      beta_[i] = beta_[i - 1] * psi_[i - 1] / psiOld;
      psiNew = psiOld + h;
      alpha_[i] = h / psiNew;
      sigma_[i + 1] = i * alpha_[i] * sigma_[i];
    }
    psi_[k] = psiNew;
  }
  adamsIntegrationCoefficients(k, alpha_.data(), g_.data());
}

// The Adams-Bashforth prediction of order k. phi_i becomes the predicted difference at the new
// point (phi*_i = beta_i phi_i summed from the top); the old phi_{k+1} is kept in phi_{k+2} for the
// estimate of order k+1.
void AdamsPece::predict(double h) {
  const int k = k_;
  for (int i = ns_ + 1; i <= k; ++i) phi(i) *= beta_[i];
  phi(k + 2) = phi(k + 1);
  phi(k + 1).setZero();
  yPredicted_.setZero();
  for (int i = k; i >= 1; --i) {
    yPredicted_ += g_[i] * phi(i);
    phi(i) += phi(i + 1);
  }
  if (!compensateRound_) {
    yPredicted_ = y_ + h * yPredicted_;
    return;
  }
  tau_ = h * yPredicted_ - correctRound_;
  yPredicted_ = y_ + tau_;
  predictRound_ = (yPredicted_ - y_) - tau_;
}

// The error of the step (the order-k corrector against the order-(k+1) one used) and the
// errors that orders k, k-1 and k-2 would have made at constant step, all from the difference
// between f at the prediction and its predicted value. Returns the step's error ratio.
double AdamsPece::estimateErrors(double h) {
  const int k = k_;
  const double threshold = p_.absTol / p_.relTol;
  double sizeK = 0, sizeKm1 = 0, sizeKm2 = 0;
  for (Eigen::Index l = 0; l < y_.size(); ++l) {
    const double w = 1.0 / (p_.relTol * errorScale(y_[l], yPredicted_[l], threshold));
    invWeight_[l] = w;
    const double e = fPredicted_[l] - phi_(l, 1);
    raise(sizeK, std::abs(e) * w);
    if (k >= 2) raise(sizeKm1, std::abs(phi_(l, k) + e) * w);
    if (k >= 3) raise(sizeKm2, std::abs(phi_(l, k - 1) + e) * w);
  }
  const double absh = std::abs(h);
  erkm2_ = k >= 3 ? absh * sigma_[k - 1] * gammaStar[k - 2] * sizeKm2 : 0;
  erkm1_ = k >= 2 ? absh * sigma_[k] * gammaStar[k - 1] * sizeKm1 : 0;
  erk_ = absh * sigma_[k + 1] * gammaStar[k] * sizeK;
  knew_ = k;
  if (k >= 3 && std::max(erkm1_, erkm2_) <= erk_) knew_ = k - 1;
  if (k == 2 && erkm1_ <= 0.5 * erk_) knew_ = k - 1;
  const double err = absh * std::abs(g_[k] - g_[k + 1]) * sizeK;
  return std::isnan(err) ? std::numeric_limits<double>::infinity() : err;
}

// The Adams-Moulton correction of order k+1.
void AdamsPece::correct(double h) {
  const double c = h * g_[k_ + 1];
  if (!compensateRound_) {
    yCorrected_ = yPredicted_ + c * (fPredicted_ - phi(1));
    return;
  }
  tau_ = c * (fPredicted_ - phi(1)) - predictRound_;
  yCorrected_ = yPredicted_ + tau_;
  correctRoundNew_ = (yCorrected_ - yPredicted_) - tau_;
}

// Moves to the new point and updates the differences with f at the corrected solution.
void AdamsPece::acceptStep(double h, double tnew) {
  const int k = k_;
  kold_ = k;
  hold_ = h;
  x_ = tnew;
  y_.swap(yCorrected_);
  yp_.swap(fCorrected_);
  if (compensateRound_) correctRound_.swap(correctRoundNew_);
  phi(k + 1) = yp_ - phi(1);
  phi(k + 2) = phi(k + 1) - phi(k + 2);
  for (int i = 1; i <= k; ++i) phi(i) += phi(k + 1);
  failures_ = 0;
  chooseOrderAndStep(h);
}

// The published order and step rules: in the start phase raise the order and double the step
// until an estimate says stop; afterwards compare the estimates of orders k-1, k and, after k+1
// steps at constant size, k+1. Then double the step if, after k+1 steps at this size, the
// doubled one would still meet half the tolerance; keep it if the present one does; else shrink
// it to between 0.5 and 0.9 of itself.
void AdamsPece::chooseOrderAndStep(double h) {
  const int k = k_;
  enum class Change { Raise, Lower, Keep } change = Change::Keep;
  double erkp1 = 0;
  if (knew_ == k - 1 || k == K) phase1_ = false;
  if (phase1_) {
    change = Change::Raise;
  } else if (knew_ == k - 1) {
    change = Change::Lower;
  } else if (k + 1 <= ns_) {
    double size = 0;
    for (Eigen::Index l = 0; l < y_.size(); ++l) raise(size, std::abs(phi_(l, k + 2)) * invWeight_[l]);
    erkp1 = std::abs(h) * gammaStar[k + 1] * size;
    if (k > 1) {
      if (erkm1_ <= std::min(erk_, erkp1))
        change = Change::Lower;
      else if (erkp1 < erk_ && k != K)
        change = Change::Raise;
    } else if (erkp1 < 0.5 * erk_) {
      change = Change::Raise;
    }
  }
  if (change == Change::Raise) {
    k_ = k + 1;
    erk_ = erkp1;
  } else if (change == Change::Lower) {
    k_ = k - 1;
    erk_ = erkm1_;
  }

  const int order = k_ + 1;
  hnext_ = 2 * h;
  if (phase1_) return;
  const bool settled = ns_ >= kold_ + 1;  // k+1 steps at this size: the estimates hold for it
  if (settled && halfTolerance >= erk_ * std::ldexp(1.0, order)) return;
  hnext_ = h;
  if (halfTolerance >= erk_) return;
  const double r = std::pow(halfTolerance / erk_, 1.0 / order);
  hnext_ = h * std::clamp(r, 0.5, 0.9);
}

// Restores the differences and psi of the step before the attempt and shrinks the step: halve
// it twice, then drop to order 1 and take the step that order's estimate asks for.
void AdamsPece::rejectStep(double h) {
  const int k = k_;
  phase1_ = false;
  for (int i = 1; i <= k; ++i) phi(i) = (phi(i) - phi(i + 1)) / beta_[i];
  for (int i = 2; i <= k; ++i) psi_[i - 1] = psi_[i] - h;
  ++failures_;
  double factor = 0.5;
  if (failures_ > 3 && std::isfinite(erk_) && halfTolerance < 0.25 * erk_) factor = std::sqrt(halfTolerance / erk_);
  if (failures_ >= 3) knew_ = 1;
  hnext_ = factor * h;
  k_ = knew_;
}

// The Adams polynomial of the last step, of order kold + 1 through the past points, evaluated at
// tout: y(tout) = y_{n+1} + hi * sum_i gi_i phi_i with hi = tout - x_{n+1}.
void AdamsPece::interpolate(double tout, Vector& out) const { interpolate(tout, x_, y_, psi_, phi_, kold_, out); }

void AdamsPece::interpolate(double tout, double x, const Vector& y, const std::array<double, K + 2>& psi,
                            const Matrix& phi, int kold, Vector& out) {
  const double hi = tout - x;
  const int ki = kold + 1;
  std::array<double, K + 3> w{}, gi{};
  for (int i = 1; i <= ki; ++i) w[i] = 1.0 / i;
  gi[1] = 1;
  double term = 0;
  for (int j = 2; j <= ki; ++j) {
    const double psiPrev = psi[j - 1];
    const double gamma = (hi + term) / psiPrev, eta = hi / psiPrev;
    for (int i = 1; i <= ki + 1 - j; ++i) w[i] = gamma * w[i] - eta * w[i + 1];
    gi[j] = w[1];
    term = psiPrev;
  }
  // out = y + sum of (hi gi_i) phi_i from i = ki down to 1, in one pass.
  std::array<double, K + 2> s;
  std::array<const double*, K + 2> columns;
  for (int i = ki, m = 0; i >= 1; --i, ++m) {
    s[static_cast<std::size_t>(m)] = hi * gi[static_cast<std::size_t>(i)];
    columns[static_cast<std::size_t>(m)] = phi.col(i).data();
  }
  out.resize(y.size());
  linearCombination<K + 1>(y.data(), s.data(), columns.data(), static_cast<std::size_t>(ki), out.data(), y.size());
}

}  // namespace odesuite::detail
