/*
 * Discretises a two-point boundary value problem y' = f(x, y) with one cubic per mesh interval and
 * measures how well the result holds. evaluate() comes first: it fills an Evaluation, which
 * equationsSolved(), factorJacobian(), intervalResiduals() and jumpBracket() read, so mesh, Y and
 * Evaluation must belong together. Calls of f and of the boundary conditions run through rate()
 * and boundary(), which count them and check the size returned. The methods share member work
 * vectors, so one call overwrites what another left there and an object cannot serve two threads
 * at once.
 */
#include "bvp/collocation.hpp"

#include "ode/jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace odesuite::bvp {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Five-point Lobatto quadrature on [0, 1]: the interior nodes and their weights. The residual
// vanishes at both ends of an interval, so the end nodes add nothing.
const double kLobattoInner = 0.5 * (1.0 - std::sqrt(3.0 / 7.0));
constexpr double kWeightInner = 49.0 / 180.0;
constexpr double kWeightMiddle = 16.0 / 45.0;

// The Newton error may take up this part of the residual allowed.
constexpr double kNewtonShare = 0.1;

}  // namespace

// At s = 0.5 the value reduces to 0.5 (y0 + y1) - (h / 8)(f1 - f0), the form evaluate() uses. h
// may be negative on a descending mesh but not zero when the slope is wanted. value is written
// before the slope is computed, so it must not be one of the input vectors.
void hermite(double h, double s, const Vector& y0, const Vector& y1, const Vector& f0, const Vector& f1,
             Vector& value, Vector* slope) {
  const double s2 = s * s;
  const double s3 = s2 * s;
  value = (2 * s3 - 3 * s2 + 1) * y0 + (h * (s3 - 2 * s2 + s)) * f0 + (3 * s2 - 2 * s3) * y1 + (h * (s3 - s2)) * f1;
  if (slope) {
    *slope = ((6 * s2 - 6 * s) / h) * (y0 - y1) + (3 * s2 - 4 * s + 1) * f0 + (3 * s2 - 2 * s) * f1;
  }
}

// f, bc, bcJacobian and stats are held by reference and must outlive this object. countedRate_
// captures this, so in a copied object it would still call the original.
Collocation::Collocation(const BvpRateFn& f, const BcFn& bc, const BcJacobianFn& bcJacobian, Eigen::Index n,
                         double relTol, double absTol, BvpStats& stats)
    : f_(f), bc_(bc), bcJacobian_(bcJacobian), n_(n), relTol_(relTol), absTol_(absTol),
      threshold_(absTol / relTol), thresholds_(Vector::Constant(n, threshold_)), stats_(stats),
      countedRate_([this](double x, const Vector& y, Vector& out) { rate(x, y, out); }),
      rateDifferences_(n), yaDifferences_(n), ybDifferences_(n) {
  for (Vector* v : {&y_, &fy_, &ya_, &yb_, &g_}) v->setZero(n);
  for (Matrix* m : {&Jl_, &Jr_, &Jm_, &S_, &R_, &Ba_, &Bb_}) m->setZero(n, n);
}

void Collocation::rate(double x, const Vector& y, Vector& out) {
  out.resize(n_);
  f_(x, y, out);
  ++stats_.rateEvals;
  // The callback gets out by reference and may have resized it, so the size is checked after the
  // call.
  if (out.size() != n_) {
    throw SolverFailure("the rate function returned " + std::to_string(out.size()) + " values for a system of " +
                        std::to_string(n_) + " equations");
  }
}

void Collocation::boundary(const Vector& ya, const Vector& yb, Vector& res) {
  res.resize(n_);
  bc_(ya, yb, res);
  ++stats_.bcEvals;
  if (res.size() != n_) {
    throw SolverFailure("the boundary conditions returned " + std::to_string(res.size()) +
                        " residuals for a system of " + std::to_string(n_) + " equations");
  }
}

void Collocation::evaluate(const Mesh& x, const Matrix& Y, Evaluation& ev) {
  const auto N = static_cast<Eigen::Index>(x.size());
  ev.F.resize(n_, N);
  ev.Ym.resize(n_, N - 1);
  ev.Fm.resize(n_, N - 1);
  // The first n_ entries hold the boundary residuals and Phi_i starts at (i + 1) * n_; with n_ =
  // 2, Phi_0 fills entries 2 and 3. factorJacobian() feeds its blocks in the same order.
  ev.phi.resize(n_ * N);
  for (Eigen::Index k = 0; k < N; ++k) {
    y_ = Y.col(k);
    rate(x[k], y_, fy_);
    ev.F.col(k) = fy_;
  }
  // The midpoint values need f at both ends, hence the separate pass above. One evaluation costs
  // 2N - 1 calls of f.
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x[i + 1] - x[i];
    y_ = 0.5 * (Y.col(i) + Y.col(i + 1)) - (h / 8) * (ev.F.col(i + 1) - ev.F.col(i));
    ev.Ym.col(i) = y_;
    rate(x[i] + 0.5 * h, y_, fy_);
    ev.Fm.col(i) = fy_;
    // Simpson's rule for the integral of f over the interval. Phi_i is zero exactly when the
    // cubic's slope at the midpoint equals f there.
    ev.phi.segment((i + 1) * n_, n_) =
        Y.col(i + 1) - Y.col(i) - (h / 6) * (ev.F.col(i) + 4 * ev.Fm.col(i) + ev.F.col(i + 1));
  }
  ya_ = Y.col(0);
  yb_ = Y.col(N - 1);
  boundary(ya_, yb_, g_);
  ev.phi.head(n_) = g_;
  ev.finite = ev.phi.allFinite() && ev.F.allFinite() && ev.Fm.allFinite();
}

// The floor keeps the quotient bounded where f passes through zero. With RelTol 1e-3 and AbsTol
// 1e-6 it is 1e-3, so a residual of 1e-6 at f = 0 counts as 1e-3.
double Collocation::scaled(double r, double f) const { return std::abs(r) / std::max(std::abs(f), threshold_); }

bool Collocation::equationsSolved(const Mesh& x, const Matrix& Y, const Evaluation& ev) const {
  if (!ev.finite) return false;
  const auto N = static_cast<Eigen::Index>(x.size());
  const double allowed = kNewtonShare * relTol_;
  for (Eigen::Index c = 0; c < n_; ++c) {
    // Boundary residual c is measured against component c at whichever end is larger. With RelTol
    // 1e-3, AbsTol 1e-6 and a value of 2, the scale is 2.001e-3 and about 2e-4 is let through.
    const double scale = relTol_ * std::max(std::abs(Y(c, 0)), std::abs(Y(c, N - 1))) + absTol_;
    if (std::abs(ev.phi(c)) > kNewtonShare * scale) return false;
  }
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x[i + 1] - x[i];
    const double weight = std::sqrt(kWeightMiddle * std::abs(h));
    for (Eigen::Index c = 0; c < n_; ++c) {
      // Equal to midSlope - Fm in intervalResiduals(), obtained from Phi_i without another call of
      // f.
      const double midResidual = 1.5 * ev.phi((i + 1) * n_ + c) / h;
      if (weight * scaled(midResidual, ev.Fm(c, i)) > allowed) return false;
    }
  }
  return true;
}

void Collocation::rateJacobian(double x, const Vector& y, const Vector& fy, Matrix& J) {
  rateDifferences_.compute(countedRate_, x, y, fy, thresholds_, J);
}

void Collocation::boundaryJacobians(const Vector& ya, const Vector& yb, Matrix& Ba, Matrix& Bb) {
  if (bcJacobian_) {
    // Zeroed first, so that the callback need only fill in the entries that are not zero.
    Ba.setZero(n_, n_);
    Bb.setZero(n_, n_);
    bcJacobian_(ya, yb, Ba, Bb);
    if (Ba.rows() != n_ || Ba.cols() != n_ || Bb.rows() != n_ || Bb.cols() != n_) {
      throw SolverFailure("the boundary-condition Jacobian returned matrices of " + std::to_string(Ba.rows()) + "x" +
                          std::to_string(Ba.cols()) + " and " + std::to_string(Bb.rows()) + "x" +
                          std::to_string(Bb.cols()) + " for a system of " + std::to_string(n_) + " equations");
    }
    return;
  }
  // The residuals as functions of one end's values, the other end held, differenced like f.
  boundary(ya, yb, g_);
  const RateFn ofYa = [&](double, const Vector& v, Vector& res) { boundary(v, yb, res); };
  // The 0 stands in for x, which the boundary conditions do not take. g_ is the base value of both
  // differences, so the lambdas write to res and leave it alone.
  yaDifferences_.compute(ofYa, 0, ya, g_, thresholds_, Ba);
  const RateFn ofYb = [&](double, const Vector& v, Vector& res) { boundary(ya, v, res); };
  ybDifferences_.compute(ofYb, 0, yb, g_, thresholds_, Bb);
}

// The solver must see begin(), then one addInterval() per interval from left to right, then
// finish(). An early return for values that are not finite leaves out finish(), so the
// factorization is then incomplete.
bool Collocation::factorJacobian(const Mesh& x, const Matrix& Y, const Evaluation& ev, BlockSolver& solver) {
  const auto N = static_cast<Eigen::Index>(x.size());
  ++stats_.jacobians;
  ya_ = Y.col(0);
  yb_ = Y.col(N - 1);
  boundaryJacobians(ya_, yb_, Ba_, Bb_);
  if (!Ba_.allFinite() || !Bb_.allFinite()) return false;
  solver.begin(Ba_, Bb_, static_cast<std::size_t>(N - 1));

  Vector yk = Y.col(0);
  Vector fk = ev.F.col(0);
  rateJacobian(x[0], yk, fk, Jl_);
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x[i + 1] - x[i];
    yk = Y.col(i + 1);
    fk = ev.F.col(i + 1);
    rateJacobian(x[i + 1], yk, fk, Jr_);
    yk = ev.Ym.col(i);
    fk = ev.Fm.col(i);
    rateJacobian(x[i] + 0.5 * h, yk, fk, Jm_);
    if (!Jl_.allFinite() || !Jr_.allFinite() || !Jm_.allFinite()) return false;

    // d Phi_i / d y_i and d Phi_i / d y_{i+1}, through the midpoint value's dependence on both.
    S_.noalias() = (-h * h / 12) * (Jm_ * Jl_);
    S_ -= (h / 6) * Jl_ + (h / 3) * Jm_;
    S_.diagonal().array() -= 1.0;
    R_.noalias() = (h * h / 12) * (Jm_ * Jr_);
    R_ -= (h / 6) * Jr_ + (h / 3) * Jm_;
    R_.diagonal().array() += 1.0;
    solver.addInterval(S_, R_);
    // The right end of this interval is the left end of the next, so its Jacobian is reused: 2N -
    // 1 difference Jacobians instead of 3(N - 1).
    Jl_.swap(Jr_);
  }
  return solver.finish();
}

double Collocation::correctionNorm(const Vector& d, const Matrix& Y) const {
  double norm = 0;
  for (Eigen::Index k = 0; k < Y.cols(); ++k) {
    for (Eigen::Index c = 0; c < n_; ++c) {
      norm = std::max(norm, std::abs(d(k * n_ + c)) / std::max(std::abs(Y(c, k)), threshold_));
    }
  }
  return norm;
}

// Integrates the squared scaled residual by the Lobatto rule for each component and takes the
// worst one. f at the middle node is already in ev.Fm, so an interval costs two new calls of f.
Vector Collocation::intervalResiduals(const Mesh& x, const Matrix& Y, const Evaluation& ev) {
  const auto N = static_cast<Eigen::Index>(x.size());
  Vector res(N - 1);
  Vector y0(n_), y1(n_), f0(n_), f1(n_), value(n_), slope(n_), sum(n_);
  for (Eigen::Index i = 0; i + 1 < N; ++i) {
    const double h = x[i + 1] - x[i];
    y0 = Y.col(i);
    y1 = Y.col(i + 1);
    f0 = ev.F.col(i);
    f1 = ev.F.col(i + 1);
    sum.setZero();
    for (double s : {kLobattoInner, 1.0 - kLobattoInner}) {
      hermite(h, s, y0, y1, f0, f1, value, &slope);
      rate(x[i] + s * h, value, fy_);
      for (Eigen::Index c = 0; c < n_; ++c) {
        const double r = scaled(slope(c) - fy_(c), fy_(c));
        sum(c) += kWeightInner * r * r;
      }
    }
    for (Eigen::Index c = 0; c < n_; ++c) {
      // The slope hermite() would give at s = 0.5, written out.
      const double midSlope = 1.5 * (y1(c) - y0(c)) / h - 0.25 * (f0(c) + f1(c));
      const double r = scaled(midSlope - ev.Fm(c, i), ev.Fm(c, i));
      sum(c) += kWeightMiddle * r * r;
    }
    // A scaled residual of 1 at all three nodes with h = 0.01 gives sqrt(0.01 * 0.9), about 0.095.
    res(i) = std::sqrt(std::abs(h) * sum.maxCoeff());
  }
  if (!res.allFinite()) throw SolverFailure("the residual of the solution is not finite");
  return res;
}

void Collocation::scaledResidualAt(double x0, double h, double s, const Vector& y0, const Vector& y1,
                                   const Vector& f0, const Vector& f1, Vector& out) {
  // y_, fy_ and slope_ are overwritten here, so the caller's end values must be vectors of its
  // own.
  hermite(h, s, y0, y1, f0, f1, y_, &slope_);
  rate(x0 + s * h, y_, fy_);
  out.resize(n_);
  // The sign is kept, unlike in scaled(): a jump from +0.5 to -0.5 would vanish between absolute
  // values.
  for (Eigen::Index c = 0; c < n_; ++c) out(c) = (slope_(c) - fy_(c)) / std::max(std::abs(fy_(c)), threshold_);
}

std::optional<std::pair<double, double>> Collocation::jumpBracket(const Mesh& x, const Matrix& Y, const Evaluation& ev,
                                                                  Eigen::Index i, double minWidth) {
  const double h = x[i + 1] - x[i];
  const Vector y0 = Y.col(i), y1 = Y.col(i + 1), f0 = ev.F.col(i), f1 = ev.F.col(i + 1);
  auto at = [&](double s, Vector& out) { scaledResidualAt(x[i], h, s, y0, y1, f0, f1, out); };

  // The largest change of the scaled residual between neighbouring samples.
  constexpr int kSamples = kJumpSamples;
  std::vector<Vector> samples(kSamples + 1);
  for (int j = 0; j <= kSamples; ++j) at(static_cast<double>(j) / kSamples, samples[j]);
  int widest = 0;
  double change = 0;
  for (int j = 0; j < kSamples; ++j) {
    const double d = (samples[j + 1] - samples[j]).cwiseAbs().maxCoeff();
    if (d > change) {
      change = d;
      widest = j;
    }
  }
  if (!(change > relTol_)) return std::nullopt;
  // The bracket is never narrower than minWidth, so that its ends stay that far from each other
  // and from the interval's ends; an interval too short for one sample cell of that width is left
  // to the ordinary refinement.
  const double minShare = minWidth / std::abs(h);
  if (1.0 / kSamples < minShare) return std::nullopt;

  // Halve the bracket towards the larger change. Across a jump the change stays; where the
  // residual is smooth it shrinks with the bracket. Stop once the interval that the bracket would
  // make is narrow enough: a jump of size D over a width w adds about D sqrt(w) to its norm.
  double lo = static_cast<double>(widest) / kSamples, hi = static_cast<double>(widest + 1) / kSamples;
  Vector left = samples[widest], right = samples[widest + 1], middle;
  const double initial = change;
  // Below this share of the interval, neighbouring positions in x can hardly be told apart in
  // double precision.
  const double floor = 64 * kEps * std::max(std::abs(x[i]), std::abs(x[i + 1])) / std::abs(h);
  bool atMinimum = false;
  for (int step = 0; step < 60; ++step) {
    // Solves D sqrt(w) = 0.1 RelTol for w: with RelTol 1e-3 and a change of 1, the bracket may be
    // 1e-8 wide.
    const double allowed = kNewtonShare * relTol_ / change;
    if ((hi - lo) * std::abs(h) <= allowed * allowed || hi - lo <= floor) break;
    if (0.5 * (hi - lo) < minShare) {
      atMinimum = true;
      break;
    }
    const double mid = 0.5 * (lo + hi);
    at(mid, middle);
    const double dl = (middle - left).cwiseAbs().maxCoeff();
    const double dr = (right - middle).cwiseAbs().maxCoeff();
    // The two parts add up to at least the old change in the max norm, so the larger keeps at
    // least half of it.
    if (dl >= dr) {
      hi = mid;
      right = middle;
      change = dl;
    } else {
      lo = mid;
      left = middle;
      change = dr;
    }
    // Measured against the first change, not the previous one. A residual linear across the cell
    // goes from 1 to 0.5, which still passes, then to 0.25, which ends the search.
    if (change < 0.5 * initial) return std::nullopt;  // it shrinks: no jump here
  }
  // A bracket still one full cell wide was never halved, so nothing has shown a jump in it. It is
  // accepted only when minWidth forbade the halving.
  if (hi - lo >= 1.0 / kSamples && !atMinimum) return std::nullopt;
  return std::pair{x[i] + lo * h, x[i] + hi * h};
}

}  // namespace odesuite::bvp
