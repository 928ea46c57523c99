// Forward-mode automatic differentiation for rate functions written once as a template on
// their scalar type:
//
//   Dual<N>          a value with N directional derivatives. Evaluated on Dual<N>, a rate
//                    function gives its value and N columns (or column groups) of its Jacobian
//                    exactly, in one pass. The value part goes through the very operations the
//                    plain double evaluation makes, in the same order, so it is bit for bit the
//                    same.
//   DependencySet<N> the set of inputs (of N) a value depends on. Evaluated on it, a rate
//                    function gives the structural sparsity pattern of its Jacobian: which
//                    entries can be non-zero at any state, whatever the values.
//
// Both support + - * / among themselves and with double, and unary minus: what polynomial and
// rational rate laws are made of.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>

namespace odesuite {

template <int N>
class Dual {
 public:
  static_assert(N > 0, "a dual number carries at least one derivative");
  static constexpr int lanes = N;

  Dual() : value_(0), d_{} {}
  // A constant: every derivative zero. Implicit, so that constants mix with duals freely.
  Dual(double value) : value_(value), d_{} {}  // NOLINT(google-explicit-constructor)

  double value() const { return value_; }
  double derivative(int k) const { return d_[static_cast<std::size_t>(k)]; }
  void setValue(double value) { value_ = value; }
  void setDerivative(int k, double d) { d_[static_cast<std::size_t>(k)] = d; }
  void clearDerivatives() { d_.fill(0.0); }

  friend Dual operator-(const Dual& a) {
    Dual r(-a.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = -a.d_[k];
    return r;
  }
  friend Dual operator+(const Dual& a, const Dual& b) {
    Dual r(a.value_ + b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = a.d_[k] + b.d_[k];
    return r;
  }
  friend Dual operator+(const Dual& a, double b) {
    Dual r(a);
    r.value_ = a.value_ + b;
    return r;
  }
  friend Dual operator+(double a, const Dual& b) {
    Dual r(b);
    r.value_ = a + b.value_;
    return r;
  }
  friend Dual operator-(const Dual& a, const Dual& b) {
    Dual r(a.value_ - b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = a.d_[k] - b.d_[k];
    return r;
  }
  friend Dual operator-(const Dual& a, double b) {
    Dual r(a);
    r.value_ = a.value_ - b;
    return r;
  }
  friend Dual operator-(double a, const Dual& b) {
    Dual r(a - b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = -b.d_[k];
    return r;
  }
  friend Dual operator*(const Dual& a, const Dual& b) {
    Dual r(a.value_ * b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = a.d_[k] * b.value_ + a.value_ * b.d_[k];
    return r;
  }
  friend Dual operator*(const Dual& a, double b) {
    Dual r(a.value_ * b);
    for (int k = 0; k < N; ++k) r.d_[k] = a.d_[k] * b;
    return r;
  }
  friend Dual operator*(double a, const Dual& b) {
    Dual r(a * b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = a * b.d_[k];
    return r;
  }
  // (a/b)' = (a' - (a/b) b') / b
  friend Dual operator/(const Dual& a, const Dual& b) {
    Dual r(a.value_ / b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = (a.d_[k] - r.value_ * b.d_[k]) / b.value_;
    return r;
  }
  friend Dual operator/(const Dual& a, double b) {
    Dual r(a.value_ / b);
    for (int k = 0; k < N; ++k) r.d_[k] = a.d_[k] / b;
    return r;
  }
  friend Dual operator/(double a, const Dual& b) {
    Dual r(a / b.value_);
    for (int k = 0; k < N; ++k) r.d_[k] = -r.value_ * b.d_[k] / b.value_;
    return r;
  }

 private:
  double value_;
  std::array<double, N> d_;
};

template <int N>
class DependencySet {
 public:
  DependencySet() = default;
  // A constant depends on nothing.
  DependencySet(double) {}  // NOLINT(google-explicit-constructor)

  // The value of input k: it depends on that input alone.
  static DependencySet input(int k) {
    DependencySet s;
    s.inputs_.set(static_cast<std::size_t>(k));
    return s;
  }
  bool dependsOn(int k) const { return inputs_.test(static_cast<std::size_t>(k)); }

  friend DependencySet operator-(const DependencySet& a) { return a; }
  friend DependencySet operator+(const DependencySet& a, const DependencySet& b) { return both(a, b); }
  friend DependencySet operator-(const DependencySet& a, const DependencySet& b) { return both(a, b); }
  friend DependencySet operator*(const DependencySet& a, const DependencySet& b) { return both(a, b); }
  friend DependencySet operator/(const DependencySet& a, const DependencySet& b) { return both(a, b); }

 private:
  static DependencySet both(const DependencySet& a, const DependencySet& b) {
    DependencySet s;
    s.inputs_ = a.inputs_ | b.inputs_;
    return s;
  }
  std::bitset<N> inputs_;
};

}  // namespace odesuite
