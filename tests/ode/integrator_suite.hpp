// Suites run over several integrators: the parameter names one, and solve() calls it.
#pragma once

#include "explicit_problems.hpp"

#include <gtest/gtest.h>

namespace odesuite::testing {

// An integrator under test, by identifier, for suites run over several of them.
struct Method {
  const char* name;
  IntegratorFn solve;
};

// The base of such suites: solve() calls the integrator of the parameter.
template <class Param = Method>
class OverIntegrators : public ::testing::TestWithParam<Param> {
 protected:
  Solution solve(const RateFn& f, Span span, const Vector& y0, const Options& o) const {
    return this->GetParam().solve(f, span, y0, o);
  }
};

}  // namespace odesuite::testing
