// Suites run over several integrators: the parameter names one, and solve() calls it.
#pragma once

#include "explicit_problems.hpp"

#include <gtest/gtest.h>

#include <string>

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

// All seven integrators, for INSTANTIATE_TEST_SUITE_P, and the test name of each.
inline auto everyIntegrator() {
  return ::testing::Values(Method{"ode45", &ode45}, Method{"ode23", &ode23}, Method{"ode113", &ode113},
                           Method{"ode23s", &ode23s}, Method{"ode23t", &ode23t}, Method{"ode23tb", &ode23tb},
                           Method{"ode15s", &ode15s});
}
inline std::string methodName(const ::testing::TestParamInfo<Method>& instance) { return instance.param.name; }

}  // namespace odesuite::testing
