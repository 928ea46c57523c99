// The stiff integrators on the four published stiff test problems (Robertson to 1e11, Van der
// Pol with eps = 1e-6, the Oregonator, HIRES), through the library's public header alone: the
// end state against the test sets' published reference at RelTol 1e-3, 1e-5, 1e-7 and 1e-9,
// scored in the test sets' mixed digits; concentrations that stay nonnegative at every output
// point; the digits of ode15s growing in proportion to those asked for; and the work the
// hard cases take, where runs once went wrong, sawed their step size or never finished.
#include "examples/stiff_test_set.hpp"
#include "odesuite/odesuite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace odesuite;
using namespace odesuite::testset;

namespace {

constexpr double testSetTolerances[] = {1e-3, 1e-5, 1e-7, 1e-9};

struct TestSetRun {
  Solution solution;
  double digits = -INFINITY;
  double smallest = INFINITY;  // the smallest component over all output points
};

TestSetRun runOn(const StiffProblem& p, IntegratorFn method, double relTol) {
  Options o = testSetOptions(p, relTol);
  TestSetRun r;
  o.output = [&r](double, const Vector& y, OutputFlag flag) {
    if (flag != OutputFlag::Done) r.smallest = std::min(r.smallest, y.minCoeff());
    return 0;
  };
  r.solution = method(p.f, p.span, p.y0, o);
  if (r.solution.status == Status::Success) r.digits = mixedDigits(r.solution.y.back(), p.reference, p.absPerRel);
  return r;
}

StiffProblem problemNamed(const std::string& name) {
  for (const StiffProblem& p : allProblems())
    if (name == p.name) return p;
  throw std::invalid_argument("no problem " + name);
}

// A method's digit rule: the end state within `allowance` digits of the RelTol asked for.
struct Rule {
  const char* method;
  IntegratorFn solve;
  double allowance;
};

// Cases where a method falls short of its rule, with the digits it does reach (a floor a little
// below them). The Oregonator amplifies the local errors of its many periods: the second-order
// methods, which hold the error per step and so gain two thirds of a digit per decade of RelTol,
// fall behind at tight tolerances (the slope of 2/3, the order 2 and error estimates that are
// the true local error are checked on smooth problems in stiff_methods_test.cpp; on y'' = -y
// over [0, 20] ode23s and ode23tb take the same steps and reach the same error). On the
// Oregonator ode23tb's digits rise by 0.67 per decade from 1e-3 to 1e-9; the 6.5 asked at 1e-9
// it reaches at RelTol 1e-11, for 4.6 times the evaluations. Its end state follows the timing of the last front, which
// the local errors of the whole run move: the digits reached there scatter by half a digit
// between neighbouring tolerances, for CVODE's BDF code as for ode15s. Over 25 tolerances from
// 1e-3 to 1e-9 (four to a decade) both reach on average 1.76 digits less than asked (CVODE
// 1.77, ode15s 1.76 with 4% fewer evaluations), so at a single tolerance either may be ahead:
// ode15s at 1e-7 reaches 5.0 where CVODE reaches 5.4 (and 4.8 at 1.3e-7).
struct Shortfall {
  const char* method;
  const char* problem;
  double relTol;
  double floor;
};
constexpr Shortfall shortfalls[] = {
    {"ode15s", "Oregonator", 1e-7, 4.8},  {"ode15s", "Oregonator", 1e-9, 6.8},
    {"ode23s", "Oregonator", 1e-7, 4.3},
    {"ode23s", "Oregonator", 1e-9, 5.7},  {"ode23tb", "Oregonator", 1e-5, 2.2},
    {"ode23tb", "Oregonator", 1e-7, 3.6}, {"ode23tb", "Oregonator", 1e-9, 4.9},
    {"ode23tb", "Van der Pol", 1e-9, 6.3}, {"ode23t", "Oregonator", 1e-5, 2.1},
    {"ode23t", "Oregonator", 1e-7, 3.4},  {"ode23t", "Oregonator", 1e-9, 4.8},
};

// Cases left out: ode23t on Robertson at 1e-3, where the trapezoidal rule's undamped stiff
// oscillation, held only by AbsTol, is as large as the tiny y2 itself, and the run fails saying
// so (CVODE's BDF code blows up there and reports success).
bool leftOut(const std::string& method, const std::string& problem, double relTol) {
  return method == "ode23t" && relTol == 1e-3 && problem == "Robertson";
}

double requiredDigits(const Rule& rule, const StiffProblem& p, double relTol) {
  for (const Shortfall& s : shortfalls)
    if (rule.method == std::string(s.method) && p.name == std::string(s.problem) && s.relTol == relTol)
      return s.floor;
  return -std::log10(relTol) - rule.allowance;
}

struct Case {
  Rule rule;
  const char* problem;
};

class PublishedStiffProblem : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(PublishedStiffProblem, ReachesThePublishedEndStateWithinTheDigitsAskedForAndStaysNonnegative) {
  const Rule& rule = GetParam().rule;
  const StiffProblem p = problemNamed(GetParam().problem);
  for (double relTol : testSetTolerances) {
    if (leftOut(rule.method, p.name, relTol)) continue;
    const TestSetRun r = runOn(p, rule.solve, relTol);
    ASSERT_EQ(r.solution.status, Status::Success) << relTol << ": " << r.solution.message;
    EXPECT_EQ(r.solution.t.back(), p.span.tf) << relTol;
    EXPECT_GE(r.digits, requiredDigits(rule, p, relTol)) << "RelTol " << relTol;
    // The exact solution keeps every concentration nonnegative; a step may undershoot zero by
    // no more than the absolute tolerance, the error test's resolution there.
    if (p.nonnegative) {
      EXPECT_GE(r.smallest, -testSetOptions(p, relTol).absTol) << "RelTol " << relTol;
    }
  }
}

namespace {

std::vector<Case> allCases() {
  const Rule rules[] = {{"ode15s", &ode15s, 1.5}, {"ode23s", &ode23s, 2.5}, {"ode23tb", &ode23tb, 2.5},
                        {"ode23t", &ode23t, 2.5}};
  std::vector<Case> cases;
  for (const Rule& rule : rules)
    for (const char* problem : {"Robertson", "Van der Pol", "Oregonator", "HIRES"}) cases.push_back({rule, problem});
  return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(TestSet, PublishedStiffProblem, ::testing::ValuesIn(allCases()), [](const auto& instance) {
  std::string name = std::string(instance.param.rule.method) + "_" + instance.param.problem;
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
});

TEST(PublishedStiffProblems, Ode15sGainsAtLeastZeroPoint85DigitsPerDecadeOfRelTol) {
  for (const StiffProblem& p : allProblems()) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int n = 0;
    for (double relTol : testSetTolerances) {
      const TestSetRun r = runOn(p, &ode15s, relTol);
      ASSERT_EQ(r.solution.status, Status::Success) << p.name << " " << relTol << ": " << r.solution.message;
      const double x = -std::log10(relTol);
      sx += x;
      sy += r.digits;
      sxx += x * x;
      sxy += x * r.digits;
      ++n;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    EXPECT_GE(slope, 0.85) << p.name;
    EXPECT_LE(slope, 1.3) << p.name;
  }
}

TEST(PublishedStiffProblems, Ode15sOnRobertsonToTheEndReachesTheTrueStateAtEveryTolerance) {
  // Once, from t of about 1e5 on, every step took one Newton correction from a stale Jacobian as
  // converged, and at RelTol 1e-5 the run ended "successfully" at (-2.1e6, -4e-6, 2.1e6).
  const StiffProblem p = robertson();
  for (double relTol : testSetTolerances) {
    const TestSetRun r = runOn(p, &ode15s, relTol);
    ASSERT_EQ(r.solution.status, Status::Success) << r.solution.message;
    EXPECT_NEAR(r.solution.y.back().sum(), 1.0, 10 * relTol) << relTol;  // mass is conserved
    EXPECT_GE(r.digits, -std::log10(relTol) - 1.5) << relTol;
    EXPECT_LE(r.solution.stats.steps, 5000) << relTol;
  }
}

TEST(PublishedStiffProblems, Ode15sOnVanDerPolReachesTheTrueStateBetweenTheTableTolerances) {
  // Once, at RelTol 1e-4, the slow component stayed at its value from before a fast jump for
  // the last ten steps, each accepted with its corrections a small fraction of the tolerance
  // under a Jacobian from within the jump, and the run ended "successfully" with no correct
  // digit. Four tolerances to the decade around it.
  const StiffProblem p = vanDerPol();
  for (double relTol : {1.78e-4, 1e-4, 5.6e-5, 3.2e-5}) {
    const TestSetRun r = runOn(p, &ode15s, relTol);
    ASSERT_EQ(r.solution.status, Status::Success) << r.solution.message;
    EXPECT_GE(r.digits, -std::log10(relTol) - 1.5) << relTol;
  }
}

TEST(PublishedStiffProblems, Ode23tbOnRobertsonTakesSmoothlyGrowingStepsWithFewRejections) {
  // Once its steps sawed up and down near t = 1e5 (tens of thousands of rejections) until the
  // state went negative and the run failed, or at 1e-7 succeeded after 2.4 million steps.
  const StiffProblem p = robertson();
  for (double relTol : {1e-3, 1e-5, 1e-7}) {
    const TestSetRun r = runOn(p, &ode23tb, relTol);
    ASSERT_EQ(r.solution.status, Status::Success) << r.solution.message;
    EXPECT_LE(20 * r.solution.stats.failedSteps, r.solution.stats.steps) << relTol;
    EXPECT_LE(r.solution.stats.steps, 10000) << relTol;
    EXPECT_GE(r.smallest, 0.0) << relTol;
  }
}

TEST(PublishedStiffProblems, Ode23tFinishesRobertsonAndTheOregonatorWithinBoundedWork) {
  // Once ode23t took steps of 0.1 to 0.5 on Robertson where the solution's time scale is t
  // itself and did not finish, and took 22 thousand steps on the Oregonator where ode23tb takes
  // 500; on Van der Pol RelTol 1e-3 cost more than 1e-5.
  const StiffProblem rob = robertson();
  for (double relTol : {1e-5, 1e-7}) {
    const TestSetRun r = runOn(rob, &ode23t, relTol);
    ASSERT_EQ(r.solution.status, Status::Success) << r.solution.message;
    EXPECT_LE(r.solution.stats.steps, 10000) << relTol;
    EXPECT_GE(r.digits, -std::log10(relTol) - 2.5) << relTol;
  }
  const StiffProblem oregonator = problemNamed("Oregonator");
  const TestSetRun trapezoidal = runOn(oregonator, &ode23t, 1e-3), trBdf2 = runOn(oregonator, &ode23tb, 1e-3);
  EXPECT_LE(trapezoidal.solution.stats.steps, 2 * trBdf2.solution.stats.steps);
  const StiffProblem vdp = vanDerPol();
  EXPECT_LT(runOn(vdp, &ode23t, 1e-3).solution.stats.rateEvals, runOn(vdp, &ode23t, 1e-5).solution.stats.rateEvals);
}

TEST(PublishedStiffProblems, Ode23tOnRobertsonAtRelTol1e3FailsNamingTheUndampedOscillationInsteadOfAWrongState) {
  // AbsTol 1e-7 there is larger than y2 (1e-7 falling to 1e-13): the trapezoidal rule's stiff
  // oscillation in y2, which it never damps, is held only by AbsTol and swings y2 by half its
  // size step after step. Squared in the third reaction's rate, it drives y1 ever further below
  // the truth, negative from t = 1.7e5 on, where the problem becomes unstable: the run once
  // ended "successfully" at y1 = -1e2 after 108 thousand steps. It now fails within bounded
  // work and says why.
  const TestSetRun r = runOn(robertson(), &ode23t, 1e-3);
  EXPECT_EQ(r.solution.status, Status::Failed);
  EXPECT_NE(r.solution.message.find("undamped stiff oscillation in component 2"), std::string::npos)
      << r.solution.message;
  EXPECT_LE(r.solution.stats.steps, 10000);
}
