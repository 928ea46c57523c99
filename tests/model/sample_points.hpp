// Random model inputs for the tests: states and parameters spread over several orders of
// magnitude with both signs, and site fractions outside [0, 1].
#pragma once

#include "model/layout.hpp"

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace kelvor::model::testing {

struct SamplePoint {
  std::array<double, numStates> y{};
  std::vector<double> p = std::vector<double>(numParams);
  double light = 0;
};

class SampleSource {
 public:
  explicit SampleSource(unsigned seed) : rng_(seed) {}

  // |value| from 1e-3 to 1e3, negative one time in five; G and GRv in [-1.5, 2.5].
  SamplePoint spread() {
    SamplePoint s;
    for (double& v : s.y) v = spreadValue();
    for (double& v : s.p) v = spreadValue();
    s.y[state::G] = uniform(-1.5, 2.5);
    s.y[state::GRv] = uniform(-1.5, 2.5);
    s.light = uniform(0, 1) < 0.2 ? 0.0 : spreadValue();
    return s;
  }

  // Values whose products are all exact, so that only the sums round and the result
  // depends on the order of the terms and on nothing else (a fused multiply-add cannot
  // change it either). Most values are m 2^k with m odd below 2^10 and k from -40 to 40:
  // a product of five has at most 50 significant bits, and the sums, spanning far more
  // bits than a double holds, round. The states summed into C and Rn, and Ct, are signed
  // powers of two from 2^-8 to 2^8, so that C and Rn come out exact with few significant
  // bits and their products stay exact too. The free site fractions are small binary
  // fractions.
  SamplePoint exactProducts() {
    SamplePoint s;
    for (double& v : s.y) v = shortMantissa(40);
    for (double& v : s.p) v = shortMantissa(40);
    for (int k : derivedSumTerms) s.y[k] = signedPowerOfTwo(8);
    s.p[param::Ct] = signedPowerOfTwo(8);
    static constexpr double fractions[] = {-1, -0.5, 0, 0.25, 0.5, 0.75, 1, 1.5, 2, 3};
    std::uniform_int_distribution<int> pick(0, 9);
    s.y[state::G] = fractions[pick(rng_)];
    s.y[state::GRv] = fractions[pick(rng_)];
    s.light = shortMantissa(40);
    return s;
  }

  // Every value m 2^k with k from -60 to 60: sums of these round in an order-dependent way.
  SamplePoint wideSums() {
    SamplePoint s;
    for (double& v : s.y) v = shortMantissa(60);
    for (double& v : s.p) v = shortMantissa(60);
    return s;
  }

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

 private:
  double spreadValue() {
    const double v = std::pow(10.0, uniform(-3, 3));
    return uniform(0, 1) < 0.2 ? -v : v;
  }
  double signedPowerOfTwo(int maxExponent) {
    std::uniform_int_distribution<int> exponent(-maxExponent, maxExponent);
    const double v = std::ldexp(1.0, exponent(rng_));
    return uniform(0, 1) < 0.3 ? -v : v;
  }
  double shortMantissa(int maxExponent) {
    const int m = 2 * std::uniform_int_distribution<int>(0, 511)(rng_) + 1;
    return signedPowerOfTwo(maxExponent) * m;
  }

  // Every state in the sums of C and Rn.
  static constexpr int derivedSumTerms[] = {
      state::PoC, state::PtC, state::PopC, state::PtpC, state::PoppC, state::PtppC,
      state::PopCRo, state::PopCRt, state::PtpCRo, state::PtpCRt, state::PoppCRo,
      state::PoppCRt, state::PtppCRo, state::PtppCRt, state::PonpCn, state::PtnpCn,
      state::PonppCn, state::PtnppCn, state::PonpCnRon, state::PonpCnRtn, state::PtnpCnRon,
      state::PtnpCnRtn, state::PonppCnRon, state::PonppCnRtn, state::PtnppCnRon,
      state::PtnppCnRtn, state::Cn, state::Ron, state::PonpRon, state::PonppRon,
      state::PtnpRon, state::PtnppRon, state::Rtn, state::PonpRtn, state::PonppRtn,
      state::PtnpRtn, state::PtnppRtn};

  std::mt19937_64 rng_;
};

}  // namespace kelvor::model::testing
