// Events: zero crossings of functions of the solution, by direction, located on the step's
// interpolant, with the state at the crossing; a terminal one ends the integration there. The
// crossing times are those of problems solved by hand.
#include "integrator_suite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using namespace odesuite;
using namespace odesuite::testing;

namespace {

using EventsOfEveryIntegrator = OverIntegrators<>;
constexpr double pi = std::numbers::pi;

// y = (sin t, cos t): y1 rises through zero at 2 pi k and falls at pi + 2 pi k.
const RateFn harmonic = [](double, const Vector& y, Vector& d) {
  d[0] = y[1];
  d[1] = -y[0];
};

// Tight enough that the global error of the second-order methods, some hundred times RelTol,
// stays below 1e-6 per unit time on these problems.
Options tight() { return tolerances(1e-10, 1e-13); }
double allowedError(double t) { return 1e-6 * std::max(1.0, std::abs(t)); }

std::vector<double> timesOf(const Solution& s) {
  std::vector<double> t;
  for (const EventHit& e : s.events) t.push_back(e.t);
  return t;
}

}  // namespace

TEST_P(EventsOfEveryIntegrator, ExponentialDecayCrossesOneHalfAtLnTwo) {
  Options o = tight();
  o.events = {{[](double, const Vector& y) { return y[0] - 0.5; }, Direction::Falling, false}};
  const RateFn decay = [](double, const Vector& y, Vector& d) { d[0] = -y[0]; };
  const Solution s = solve(decay, {0, 2}, vec({1}), o);
  ASSERT_EQ(s.status, Status::Success) << s.message;
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].index, 0u);
  EXPECT_NEAR(s.events[0].t, std::numbers::ln2, 1e-6);
  EXPECT_NEAR(s.events[0].y[0], 0.5, 1e-7);
  EXPECT_EQ(s.t.back(), 2.0);  // not terminal: the integration went on to the end
}

TEST_P(EventsOfEveryIntegrator, HarmonicOscillatorZeroCrossingsByDirection) {
  struct Row {
    Direction direction;
    std::vector<double> times;
  };
  const Row rows[] = {
      {Direction::Either, {pi, 2 * pi, 3 * pi, 4 * pi}},  // the zero at the start is no crossing
      {Direction::Rising, {2 * pi, 4 * pi}},
      {Direction::Falling, {pi, 3 * pi}},
  };
  for (const Row& row : rows) {
    Options o = tight();
    o.events = {{[](double, const Vector& y) { return y[0]; }, row.direction, false}};
    const Solution s = solve(harmonic, {0, 4 * pi + 1}, vec({0, 1}), o);
    ASSERT_EQ(s.status, Status::Success) << s.message;
    const std::vector<double> found = timesOf(s);
    ASSERT_EQ(found.size(), row.times.size()) << "direction " << static_cast<int>(row.direction);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i], row.times[i], allowedError(row.times[i]));
      EXPECT_NEAR(s.events[i].y[0], 0, 1e-7);
      EXPECT_NEAR(s.events[i].y[1], std::cos(row.times[i]), 1e-6);
    }
  }
}

TEST_P(EventsOfEveryIntegrator, AFallingBodyStopsWhereItHitsTheGround) {
  // h'' = -g from h = 10 at rest: it hits the ground at sqrt(2 h / g) with speed g t.
  const double g = 9.81, height = 10, hit = std::sqrt(2 * height / g);
  const RateFn fall = [g](double, const Vector& y, Vector& d) {
    d[0] = y[1];
    d[1] = -g;
  };
  Options o = tight();
  o.refine = 4;
  o.events = {{[](double, const Vector& y) { return y[0]; }, Direction::Falling, true}};
  std::vector<double> seen;
  int done = 0;
  o.output = [&](double t, const Vector&, OutputFlag flag) {
    if (flag == OutputFlag::Done) ++done;
    else seen.push_back(t);
    return 0;
  };
  const Solution s = solve(fall, {0, 10}, vec({height, 0}), o);
  ASSERT_EQ(s.status, Status::Terminal) << s.message;
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_NEAR(s.events[0].t, hit, 1e-7);
  EXPECT_NEAR(s.events[0].y[0], 0, 1e-7);
  EXPECT_NEAR(s.events[0].y[1], -g * hit, 1e-6);
  // The event's point is the solution's last, and no point beyond it was handed on.
  EXPECT_EQ(s.t.back(), s.events[0].t);
  EXPECT_EQ(s.y.back(), s.events[0].y);
  EXPECT_EQ(seen.back(), s.events[0].t);
  for (double t : seen) EXPECT_LE(t, s.events[0].t);
  EXPECT_EQ(done, 1);
}

TEST_P(EventsOfEveryIntegrator, SeveralEventsComeInTimeOrderAndATerminalOneEndsThemBackwardsToo) {
  // Backwards from t = 0: y1 = sin t crosses zero at -pi, y2 = cos t at -pi/2 and -3pi/2, and
  // the terminal event t + 5 = 0 ends the integration at -5.
  Options o = tight();
  o.events = {
      {[](double, const Vector& y) { return y[0]; }, Direction::Either, false},
      {[](double, const Vector& y) { return y[1]; }, Direction::Either, false},
      {[](double t, const Vector&) { return t + 5; }, Direction::Either, true},
  };
  const Solution s = solve(harmonic, {0, -10}, vec({0, 1}), o);
  ASSERT_EQ(s.status, Status::Terminal) << s.message;
  const std::vector<double> expected = {-pi / 2, -pi, -3 * pi / 2, -5};
  const std::vector<std::size_t> which = {1, 0, 1, 2};
  ASSERT_EQ(s.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(s.events[i].t, expected[i], allowedError(expected[i]));
    EXPECT_EQ(s.events[i].index, which[i]);
  }
  EXPECT_EQ(s.t.back(), s.events.back().t);
}

TEST(Events, AnEventWithoutAFunctionIsRefused) {
  Options o;
  o.events.resize(1);
  EXPECT_THROW(ode45(harmonic, {0, 1}, vec({0, 1}), o), InvalidOptions);
}

INSTANTIATE_TEST_SUITE_P(Integrators, EventsOfEveryIntegrator, everyIntegrator(), methodName);
