// The contract that all seven integrators share: each is found by its identifier, hands every
// output point to the output function right after evaluating the rate function there (never at
// a stage, a Newton iterate or a Jacobian's perturbed state), stops when asked, and refuses
// unusable options and spans, naming itself and the option.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using EveryIntegrator = OverIntegrators<>;

// A mildly stiff linear pair with the oscillation of a harmonic oscillator.
const RateFn dampedOscillator = [](double, const Vector& y, Vector& d) {
  // The eigenvalues are -25 ± sqrt(624), about -0.02 and -49.98: one component dies out within a
  // fraction of a time unit while the other barely changes over the spans used here.
  d[0] = y[1];
  d[1] = -y[0] - 50 * y[1];
};

}  // namespace

// Comparing function pointers proves that the name leads to this very solver and not merely to
// some solver; the count of 1 rejects both a missing and a duplicated entry in the list.
TEST_P(EveryIntegrator, IsFoundByItsIdentifierListedOnceAmongTheLibrarysIdentifiers) {
  EXPECT_EQ(findIntegrator(GetParam().name), GetParam().solve);
  EXPECT_EQ(std::count(integratorIds.begin(), integratorIds.end(), GetParam().name), 1);
}

TEST(IntegratorIds, EachListedIdentifierFindsAnIntegratorAndAStepper) {
  for (std::string_view id : integratorIds) {
    EXPECT_NE(findIntegrator(id), nullptr) << id;
    EXPECT_NO_THROW(Stepper(id, dampedOscillator, {0, 1}, Vector::Constant(2, 1.0), Options{})) << id;
  }
  // An unknown name yields a null pointer, not an exception, so callers have to test the result
  // before calling it.
  EXPECT_EQ(findIntegrator("bvp4c"), nullptr);
}

TEST_P(EveryIntegrator, OutputFunctionSeesEachPointRightAfterTheRateFunctionWasEvaluatedThere) {
  // NaN compares unequal to every number, so an output call that came before any rate evaluation
  // would fail the comparison of times below.
  double lastT = std::numeric_limits<double>::quiet_NaN();
  Vector lastY;
  const RateFn recording = [&](double t, const Vector& y, Vector& d) {
    lastT = t;
    lastY = y;
    dampedOscillator(t, y, d);
  };
  int inits = 0, points = 0, dones = 0;
  // Lies below the span's start, so the first point, t = 0, passes the strict comparison; after
  // that a repeated or backward time fails.
  double previous = -1;
  Options o = tolerances(1e-5, 1e-8);
  o.refine = 3;
  o.output = [&](double t, const Vector& y, OutputFlag flag) {
    // The closing call is only counted: it returns before the checks on time and state, which hold
    // for output points alone.
    if (flag == OutputFlag::Done) {
      ++dones;
      return 0;
    }
    (flag == OutputFlag::Init ? inits : points)++;
    EXPECT_GT(t, previous);
    previous = t;
    EXPECT_EQ(lastT, t);
    // Exact equality is intended: the rate function must have received the very state handed out,
    // not one recomputed with different rounding.
    EXPECT_EQ(lastY, y);
    return 0;
  };
  Solution s = solve(recording, {0, 3}, vec({1, 0}), o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(dones, 1);
  // The Init call delivers the first point of the solution, so the other calls account for all but
  // one of the stored times.
  EXPECT_EQ(static_cast<std::size_t>(points), s.t.size() - 1);
  EXPECT_EQ(s.stats.outputEvals, 1 + points);
}

// Off, the output points are the same and f is called only for the method's own evaluations.
TEST_P(EveryIntegrator, WithoutRateAtOutputPointsTheSamePointsComeWithNoEvaluationForThem) {
  long calls = 0;
  const RateFn counting = [&](double t, const Vector& y, Vector& d) {
    ++calls;
    dampedOscillator(t, y, d);
  };
  std::vector<double> handed;
  Options o = tolerances(1e-5, 1e-8);
  o.refine = 3;
  o.output = [&](double t, const Vector&, OutputFlag flag) {
    if (flag != OutputFlag::Done) handed.push_back(t);
    return 0;
  };
  const Solution with = solve(dampedOscillator, {0, 3}, vec({1, 0}), o);
  // The output function holds this vector by reference, so it is emptied between the runs;
  // otherwise the second run's times would follow the first's.
  handed.clear();
  o.rateAtOutputPoints = false;
  const Solution without = solve(counting, {0, 3}, vec({1, 0}), o);
  ASSERT_EQ(without.status, Status::Success) << without.message;
  EXPECT_EQ(without.t, with.t);
  EXPECT_EQ(without.y, with.y);
  EXPECT_EQ(handed, with.t);
  EXPECT_EQ(without.stats.outputEvals, 0);
  // The independent counter shows that no evaluation goes unreported once the output ones are off.
  EXPECT_EQ(calls, without.stats.rateEvals);
  // Equal counts in both runs mean that evaluations made for output points are kept out of
  // rateEvals and reported in outputEvals.
  EXPECT_EQ(without.stats.rateEvals, with.stats.rateEvals);
}

TEST_P(EveryIntegrator, NonZeroOutputStatusStops) {
  Options o = tolerances(1e-5, 1e-8);
  int calls = 0;
  // The Init call counts too: the fifth call, the one that asks to stop, is for the fifth point,
  // and that point stays in the solution.
  o.output = [&](double, const Vector&, OutputFlag) { return ++calls >= 5 ? 1 : 0; };
  Solution s = solve(dampedOscillator, {0, 10}, vec({1, 0}), o);
  EXPECT_EQ(s.status, Status::Stopped);
  EXPECT_EQ(s.t.size(), 5u);
}

TEST_P(EveryIntegrator, RefusesUnusableOptionsAndSpansNamingItselfAndTheOption) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double relTol, absTol, maxStep;
    int refine;
    Span span;
  };
  // Each row spoils one value and leaves the others usable, so the option named in the message can
  // only be the one at fault.
  const Case cases[] = {
      {"RelTol", nan, 1e-6, inf, 1, {0, 1}},      {"RelTol", 0, 1e-6, inf, 1, {0, 1}},
      {"RelTol", inf, 1e-6, inf, 1, {0, 1}},      {"AbsTol", 1e-3, -1, inf, 1, {0, 1}},
      {"AbsTol", 1e-3, inf, inf, 1, {0, 1}},      {"MaxStep", 1e-3, 1e-6, 0, 1, {0, 1}},
      {"MaxStep", 1e-3, 1e-6, nan, 1, {0, 1}},    {"Refine", 1e-3, 1e-6, inf, 0, {0, 1}},
      {"span", 1e-3, 1e-6, inf, 1, {1, 1}},       {"span", 1e-3, 1e-6, inf, 1, {0, -inf}},
      {"span", 1e-3, 1e-6, inf, 1, {nan, 1}},
  };
  for (const Case& c : cases) {
    Options o = tolerances(c.relTol, c.absTol);
    o.maxStep = c.maxStep;
    o.refine = c.refine;
    try {
      solve(dampedOscillator, c.span, vec({1, 0}), o);
      // Reached only when solve returns normally; the failure is recorded and the remaining rows
      // still run.
      ADD_FAILURE() << c.what << " accepted";
    } catch (const InvalidOptions& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(GetParam().name), std::string::npos) << e.what();
    }
  }
  // Infinity is refused as a tolerance but is a valid MaxStep, meaning no bound.
  Options unbounded = tolerances(1e-3, 1e-6);
  unbounded.maxStep = inf;
  EXPECT_EQ(solve(dampedOscillator, {0, 1}, vec({1, 0}), unbounded).status, Status::Success);
}

TEST_P(EveryIntegrator, MaxStepBoundsEveryStepTheLastOneOfASpanIncluded) {
  // Steps of exactly MaxStep from the start (an easy problem, loose tolerances), so that the
  // rest before each span's end is 1.05 MaxStep: stretching the last step to land on the end
  // would pass MaxStep.
  const RateFn decay = [](double, const Vector& y, Vector& d) { d = -y; };
  const double maxStep = 0.1;
  // Nine steps of 0.1 leave 0.105 of the first span, 99 leave the same of the second, and 20 of
  // the third, which runs backwards over a length of 2.105.
  const Span spans[] = {{0, 1.005}, {0, 10.005}, {2, -0.105}};
  for (const Span& span : spans) {
    Options o = tolerances(1e-2, 1e-4);
    o.maxStep = maxStep;
    o.initialStep = maxStep;
    Solution s = solve(decay, span, vec({1}), o);
    ASSERT_EQ(s.status, Status::Success) << s.message;
    EXPECT_EQ(s.t.back(), span.tf) << span.tf;
    // The tiny relative allowance covers the rounding in the difference of two stored times, far
    // below the 5 % that a stretched last step would add.
    for (std::size_t i = 1; i < s.t.size(); ++i)
      ASSERT_LE(std::abs(s.t[i] - s.t[i - 1]), maxStep * (1 + 1e-12)) << "step " << i << " of [" << span.t0 << ", "
                                                                       << span.tf << "] ends at " << s.t[i];
    // Dividing by the exact value makes this a relative bound of 5 %, which suits both the decayed
    // end, about 4.5e-5 on the longest span, and the grown one, about 8.2 on the backward span.
    EXPECT_NEAR(s.y.back()[0] / std::exp(-(span.tf - span.t0)), 1, 5e-2) << span.tf;
  }
}

INSTANTIATE_TEST_SUITE_P(Integrators, EveryIntegrator,
                         ::testing::Values(Method{"ode45", &ode45}, Method{"ode23", &ode23}, Method{"ode113", &ode113},
                                           Method{"ode23s", &ode23s}, Method{"ode23t", &ode23t},
                                           Method{"ode23tb", &ode23tb}, Method{"ode15s", &ode15s}),
                         [](const auto& instance) { return std::string(instance.param.name); });
