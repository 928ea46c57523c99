// The stiff integrators on the model itself: over the example's first day, the light switching
// unannounced at 12 h, each agrees with classical RK4 on steps that land on the switch (an
// independent reference) and with the others, at tight tolerances.
#include "bench/model_problem.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace odesuite;

namespace {

struct MethodRun {
  const char* name;
  IntegratorFn solve;
  double relTol;  // the second-order methods at a tolerance they reach in reasonable time
  // The global error allowed after the day, in units of RelTol: about a thousand steps each
  // within the tolerance add up, the more so for the second-order methods.
  double allowed;
};

constexpr double absPerRel = 1e-3;

// The difference in the error test's own terms: relative where a state is larger than
// AbsTol/RelTol, absolute below, in units of RelTol.
double inTolerances(const Vector& y, const Vector& ref, double relTol) {
  const double floor = absPerRel;
  return ((y - ref).array().abs() / ref.array().abs().max(floor)).maxCoeff() / relTol;
}

}  // namespace

TEST(StiffOnTheModel, EachMethodAgreesWithRk4AndWithTheOthersOverADayOfLightAndDark) {
  const kelvor::bench::ExampleModel model;
  const Vector reference = model.rk4(24, 12 * 512);
  ASSERT_LT(kelvor::bench::maxRelativeDifference(model.rk4(24, 12 * 256), reference), 1e-9) << "reference not converged";

  const MethodRun runs[] = {{"ode15s", &ode15s, 1e-9, 20},
                            {"ode23s", &ode23s, 1e-7, 200},
                            {"ode23t", &ode23t, 1e-7, 200},
                            {"ode23tb", &ode23tb, 1e-7, 200}};
  std::vector<Vector> finals;
  for (const MethodRun& r : runs) {
    Options o;
    o.relTol = r.relTol;
    o.absTol = r.relTol * absPerRel;
    o.maxStep = 1;
    o.keep = Keep::LastPoint;
    const Solution s = r.solve(model.rateFunction(), {0, 24}, model.y0, o);
    ASSERT_EQ(s.status, Status::Success) << r.name << ": " << s.message;
    EXPECT_EQ(s.t.back(), 24) << r.name;
    EXPECT_LT(inTolerances(s.y.back(), reference, r.relTol), r.allowed) << r.name;
    finals.push_back(s.y.back());
  }
  for (std::size_t i = 0; i < finals.size(); ++i)
    for (std::size_t j = i + 1; j < finals.size(); ++j)
      EXPECT_LT(inTolerances(finals[i], finals[j], runs[i].allowed * runs[i].relTol + runs[j].allowed * runs[j].relTol), 1)
          << runs[i].name << " against " << runs[j].name;
}

TEST(StiffOnTheModel, Ode15sNeedsFewerEvaluationsThanOde45OnTheExampleSettings) {
  // The model is mildly stiff (fastest decay 23 to 60 per hour): ode45 is held to short steps by
  // stability, the NDF code is not.
  const kelvor::bench::ExampleModel model;
  Options o;
  o.relTol = 1e-6;
  o.absTol = 1e-9;
  o.maxStep = 1;
  o.keep = Keep::LastPoint;
  const Solution stiff = ode15s(model.rateFunction(), {0, 48}, model.y0, o);
  const Solution explicitRk = ode45(model.rateFunction(), {0, 48}, model.y0, o);
  ASSERT_EQ(stiff.status, Status::Success) << stiff.message;
  ASSERT_EQ(explicitRk.status, Status::Success) << explicitRk.message;
  EXPECT_LT(2 * stiff.stats.rateEvals, explicitRk.stats.rateEvals);
  EXPECT_LT(stiff.stats.steps, explicitRk.stats.steps);
  EXPECT_LT(kelvor::bench::maxRelativeDifference(stiff.y.back(), explicitRk.y.back()), 1e-4);
}
