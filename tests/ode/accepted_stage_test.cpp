// Every stage an implicit integrator accepts lies near the true root of its equation: checked
// on the published stiff problems against the root a full Newton iteration with a fresh Jacobian
// finds from the accepted stage (see stage_audit.hpp).
#include "examples/stiff_test_set.hpp"
#include "ode/stage_audit.hpp"
#include "odesuite/odesuite.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <iostream>
#include <string>

using namespace odesuite;
using namespace odesuite::testset;

namespace {

struct StageCase {
  const char* method;
  IntegratorFn solve;
  StiffProblem (*problem)();
  double relTol;
};

// The iteration's remaining error is estimated from the ratio of its corrections, which after
// two of them may miss the true one by a few times; an iteration that has not converged misses
// it by thousands (a stalled component), so the bound is ten times the iteration's tolerance.
constexpr double acceptedStageBound = 10;

class AcceptedStage : public ::testing::TestWithParam<StageCase> {};

TEST_P(AcceptedStage, LiesWithinAFewTolerancesOfItsEquationsRoot) {
  const StageCase& c = GetParam();
  const StiffProblem p = c.problem();
  const Options o = testSetOptions(p, c.relTol);
  Solution s;
  const audit::StageAuditResult r =
      audit::auditAcceptedStages(p.f, o.relTol, o.absTol, [&] { s = c.solve(p.f, p.span, p.y0, o); });
  std::cout << c.method << " " << p.name << " " << c.relTol << ": stages " << r.stages << " (first correction "
            << r.firstCorrectionStages << "), worst " << r.worst << " at t = " << r.worstT << " after " << r.worstCorrections << " corrections at rate " << r.worstRate << " ("
            << r.worstInTolerances << " tolerances), worst after one correction " << r.worstFirstCorrection
            << ", other root " << r.otherRoot << ", root not found " << r.rootNotFound << ", evaluations "
            << s.stats.rateEvals << "\n";
  EXPECT_GT(r.stages, 0);
  EXPECT_EQ(r.rootNotFound, 0);
  EXPECT_LE(r.worstInTolerances, acceptedStageBound);
}

// The one-step methods on the three problems they finish at both tolerances, and on Robertson
// where they do (the trapezoidal rule stops there at 1e-3 with a message); ode15s where its
// stalled components are judged on top of the norm's rate.
std::vector<StageCase> stageCases() {
  std::vector<StageCase> cases;
  for (double relTol : {1e-3, 1e-5}) {
    for (auto problem : {&vanDerPol, &oregonator, &hires, &robertson}) {
      if (problem != &robertson || relTol < 1e-3) cases.push_back({"ode23t", &ode23t, problem, relTol});
      cases.push_back({"ode23tb", &ode23tb, problem, relTol});
    }
    for (auto problem : {&vanDerPol, &hires, &robertson}) cases.push_back({"ode15s", &ode15s, problem, relTol});
  }
  // Where ode15s once accepted a stalled slow component (the end state then had no correct
  // digit), and the Oregonator where its tightest tolerance holds.
  cases.push_back({"ode15s", &ode15s, &vanDerPol, 1e-4});
  cases.push_back({"ode15s", &ode15s, &oregonator, 1e-5});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PublishedStiffProblems, AcceptedStage, ::testing::ValuesIn(stageCases()), [](const auto& instance) {
  std::string name = std::string(instance.param.method) + "_" + instance.param.problem().name + "_" +
                     std::to_string(static_cast<int>(-std::log10(instance.param.relTol) + 0.5));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
