// The spans cut 0..tmax at the state perturbation times, taken in file order.
#include "app/timespans.hpp"

#include <gtest/gtest.h>

using kelvor::StatePerturbation;

TEST(Timespans, CutAtThePerturbationTimesInFileOrder) {
  struct Case {
    std::vector<double> times;
    double tmax;
    std::vector<std::array<double, 2>> spans;
  };
  // Equal times in a row make one cut, so 6, 6, 30 gives three spans. A first time of 0 adds no
  // empty span, and -5 replaces 0 as the start. With 60 against a tmax of 48 the last span ends at
  // 60; 20 before 10 gives a span running backwards.
  const Case cases[] = {
      {{}, 48, {{0, 48}}},
      {{6, 6, 30}, 48, {{0, 6}, {6, 30}, {30, 48}}},
      {{0}, 48, {{0, 48}}},
      {{0, 12}, 48, {{0, 12}, {12, 48}}},
      {{10, 60}, 48, {{0, 10}, {10, 60}}},
      {{20, 10}, 48, {{0, 20}, {20, 10}, {10, 48}}},
      {{-5, 10}, 24, {{-5, 10}, {10, 24}}},
      {{}, -24, {{0, -24}}},
  };
  for (const Case& c : cases) {
    std::vector<StatePerturbation> pets;
    // Only the time differs between perturbations.
    for (double t : c.times) pets.push_back({7, t, 1, 'a'});
    const Eigen::MatrixXd spans = kelvor::buildTimespans(pets, c.tmax);
    // Stops here on a mismatch, since the loop below indexes rows by the expected count.
    ASSERT_EQ(spans.rows(), static_cast<Eigen::Index>(c.spans.size())) << c.times.size();
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(spans(static_cast<Eigen::Index>(i), 0), c.spans[i][0]);
      EXPECT_EQ(spans(static_cast<Eigen::Index>(i), 1), c.spans[i][1]);
    }
  }
}
