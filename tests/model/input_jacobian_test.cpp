// The rates' derivatives with respect to the parameters and the light, formed a group of
// structurally orthogonal inputs a lane: against the same derivatives formed one input a pass,
// against central differences in each input, against entries worked out by hand; the traced
// pattern against the entries that are non-zero, and the groups' orthogonality.
#include "context/readers.hpp"
#include "model/input_jacobian.hpp"
#include "model/rates.hpp"
#include "tests/model/sample_points.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kelvor::model {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

struct InputPoint {
  std::string name;
  std::vector<double> y;
  std::vector<double> p;
  double light = 0;
};

void PrintTo(const InputPoint& s, std::ostream* out) { *out << s.name; }

InputPoint shippedCase(double light) {
  const std::string dir = KELVOR_EXAMPLE_DIR;
  return {"", readNumberStream(dir + "/States.txt"), readNumberStream(dir + "/Params.txt"), light};
}

// The shipped case with every state and parameter scaled by its own factor 10^u, u uniform in
// [-spread, spread].
InputPoint perturbed(double spread, double light, unsigned seed) {
  InputPoint s = shippedCase(light);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-spread, spread);
  for (double& v : s.y) v *= std::pow(10.0, u(rng));
  for (double& v : s.p) v *= std::pow(10.0, u(rng));
  return s;
}

// Values over six orders of magnitude, of both signs, site fractions outside [0, 1].
InputPoint spreadPoint(unsigned seed) {
  testing::SampleSource source(seed);
  const testing::SamplePoint s = source.spread();
  return {"", std::vector<double>(s.y.begin(), s.y.end()), s.p, s.light};
}

std::vector<InputPoint> points() {
  std::vector<InputPoint> out;
  const auto add = [&](std::string name, InputPoint s) {
    s.name = std::move(name);
    out.push_back(std::move(s));
  };
  add("shipped case in the dark", shippedCase(0.0));
  add("shipped case in the light", shippedCase(0.05));
  add("states and parameters within a factor 2, dark", perturbed(0.3, 0.0, 1));
  add("states and parameters within a factor 2, light", perturbed(0.3, 0.05, 2));
  add("states and parameters within a factor 30, light", perturbed(1.5, 0.05, 3));
  add("states and parameters within a factor 30, dark", perturbed(1.5, 0.0, 4));
  add("spread values of both signs", spreadPoint(5));
  add("spread values of both signs, another", spreadPoint(6));
  return out;
}

// The inputs as one vector: the parameters, then the light.
VectorXd inputsOf(const InputPoint& s) {
  VectorXd x(numInputs);
  for (int j = 0; j < numParams; ++j) x[j] = s.p[static_cast<std::size_t>(j)];
  x[lightInput] = s.light;
  return x;
}

VectorXd ratesAt(const InputPoint& s, const VectorXd& x) {
  VectorXd dydt(numStates);
  rates(s.y.data(), x.data(), x[lightInput], dydt.data());
  return dydt;
}

// The reference: one input a pass, seeded in the first lane alone.
MatrixXd oneInputAPass(const InputPoint& s) {
  MatrixXd D(numStates, numInputs);
  std::array<JacobianDual, numStates> y, dydt;
  std::array<JacobianDual, numParams> p;
  for (int k = 0; k < numStates; ++k) y[static_cast<std::size_t>(k)] = JacobianDual(s.y[static_cast<std::size_t>(k)]);
  for (int j = 0; j < numInputs; ++j) {
    for (int k = 0; k < numParams; ++k) p[static_cast<std::size_t>(k)] = JacobianDual(s.p[static_cast<std::size_t>(k)]);
    JacobianDual light(s.light);
    (j == lightInput ? light : p[static_cast<std::size_t>(j)]).setDerivative(0, 1.0);
    rates(y.data(), p.data(), light, dydt.data());
    for (int i = 0; i < numStates; ++i) D(i, j) = dydt[static_cast<std::size_t>(i)].derivative(0);
  }
  return D;
}

// Central differences with increments h_j and 2 h_j, h_j = 1e-4 max(|x_j|, 1e-6), combined by
// Richardson extrapolation: the rates are polynomials of low degree in each input, so what is
// left is round-off, about eps times the size of the row's terms over h_j.
MatrixXd centralDifferences(const InputPoint& s, VectorXd& h) {
  const VectorXd x = inputsOf(s);
  const auto difference = [&](int j, double step) -> VectorXd {
    VectorXd up = x, down = x;
    up[j] += step;
    down[j] -= step;
    return (ratesAt(s, up) - ratesAt(s, down)) / (up[j] - down[j]);
  };
  MatrixXd D(numStates, numInputs);
  h.resize(numInputs);
  for (int j = 0; j < numInputs; ++j) {
    h[j] = 1e-4 * std::max(std::abs(x[j]), 1e-6);
    D.col(j) = (4 * difference(j, h[j]) - difference(j, 2 * h[j])) / 3;
  }
  return D;
}

std::string inputName(int j) { return j == lightInput ? "light" : std::string(paramNames[static_cast<std::size_t>(j)]); }

std::string entryName(int i, int j) { return "d " + std::string(stateNames[static_cast<std::size_t>(i)]) + " / d " + inputName(j); }

class InputJacobianAt : public ::testing::TestWithParam<InputPoint> {};

TEST_P(InputJacobianAt, GroupedLanesGiveTheOneInputAPassDerivatives) {
  const InputPoint& s = GetParam();
  InputJacobian inputs;
  MatrixXd D;
  inputs.dense(s.y.data(), s.p.data(), s.light, D);
  const MatrixXd reference = oneInputAPass(s);
  ASSERT_EQ(D.rows(), numStates);
  ASSERT_EQ(D.cols(), numInputs);
  for (int j = 0; j < numInputs; ++j)
    for (int i = 0; i < numStates; ++i)
      ASSERT_LE(std::abs(D(i, j) - reference(i, j)), 1e-14 * std::abs(reference(i, j))) << entryName(i, j);
}

TEST_P(InputJacobianAt, AgreesWithCentralDifferencesInEachInput) {
  const InputPoint& s = GetParam();
  InputJacobian inputs;
  MatrixXd D;
  inputs.dense(s.y.data(), s.p.data(), s.light, D);
  VectorXd h;
  const MatrixXd differences = centralDifferences(s, h);
  const VectorXd x = inputsOf(s);
  const VectorXd terms = ratesAt(s, x).cwiseAbs() + D.cwiseAbs() * x.cwiseAbs();
  const double eps = std::numeric_limits<double>::epsilon();
  for (int j = 0; j < numInputs; ++j)
    for (int i = 0; i < numStates; ++i) {
      const double allowed = 1e-6 * std::abs(D(i, j)) + 16 * eps * terms[i] / h[j];
      ASSERT_NEAR(D(i, j), differences(i, j), allowed) << entryName(i, j);
    }
}

// Every entry that is non-zero here, by the dual numbers or by differences, is in the pattern:
// a rate that does not read an input gives bit for bit the same value when it changes.
TEST_P(InputJacobianAt, PatternHoldsEveryNonZeroEntry) {
  const InputPoint& s = GetParam();
  InputJacobian inputs;
  MatrixXd D;
  inputs.dense(s.y.data(), s.p.data(), s.light, D);
  VectorXd h;
  const MatrixXd differences = centralDifferences(s, h);
  const MatrixXd reference = oneInputAPass(s);
  for (int j = 0; j < numInputs; ++j)
    for (int i = 0; i < numStates; ++i) {
      if (inputs.pattern().contains(i, j)) continue;
      EXPECT_EQ(reference(i, j), 0.0) << entryName(i, j);
      EXPECT_EQ(differences(i, j), 0.0) << entryName(i, j);
      EXPECT_EQ(D(i, j), 0.0) << entryName(i, j);
    }
}

INSTANTIATE_TEST_SUITE_P(States, InputJacobianAt, ::testing::ValuesIn(points()),
                         [](const ::testing::TestParamInfo<InputPoint>& instance) {
                           return "case" + std::to_string(instance.index);
                         });

// And no entry more: each entry of the pattern is non-zero at the shipped case.
TEST(InputJacobian, PatternIsNoLargerThanTheShippedCaseNeeds) {
  const InputPoint s = shippedCase(0.05);
  const MatrixXd reference = oneInputAPass(s);
  InputJacobian inputs;
  EXPECT_EQ(inputs.pattern(), odesuite::SparsityPattern::nonZerosOf(reference));
}

TEST(InputJacobian, GroupsAreFewestStructurallyOrthogonalOnesInTwoPasses) {
  InputJacobian inputs;
  const odesuite::SparsityPattern& pattern = inputs.pattern();
  EXPECT_EQ(pattern.rows(), numStates);
  EXPECT_EQ(pattern.cols(), numInputs);
  std::vector<int> seen(numInputs, 0);
  for (const auto& group : inputs.groups().columns) {
    for (Eigen::Index j : group) ++seen[static_cast<std::size_t>(j)];
    for (int i = 0; i < numStates; ++i) {
      int inRow = 0;
      for (Eigen::Index j : group) inRow += pattern.contains(i, j) ? 1 : 0;
      EXPECT_LE(inRow, 1) << "row " << stateNames[static_cast<std::size_t>(i)];
    }
  }
  for (int j = 0; j < numInputs; ++j) EXPECT_EQ(seen[static_cast<std::size_t>(j)], 1) << inputName(j);
  // No partition has fewer groups than a row has entries; the colouring reaches that bound.
  EXPECT_EQ(inputs.groups().count(), pattern.maxPerRow());
  EXPECT_EQ(inputs.passes(), 2);
}

// Entries worked out by hand from the rate laws, at the shipped case and at perturbed points.
struct HandEntry {
  const char* law;
  int row;
  int input;
  std::function<double(const double* y, const double* p)> value;
};

void PrintTo(const HandEntry& e, std::ostream* out) { *out << e.law; }

class InputJacobianByHand : public ::testing::TestWithParam<HandEntry> {};

TEST_P(InputJacobianByHand, MatchesTheDerivativeOfTheRateLaw) {
  const HandEntry& e = GetParam();
  InputJacobian inputs;
  MatrixXd D;
  for (unsigned trial = 0; trial < 4; ++trial) {
    const InputPoint s = trial == 0 ? shippedCase(0.05) : perturbed(0.5, trial % 2 == 0 ? 0.0 : 0.05, 20 + trial);
    inputs.dense(s.y.data(), s.p.data(), s.light, D);
    const double expected = e.value(s.y.data(), s.p.data());
    EXPECT_NEAR(D(e.row, e.input), expected, 1e-13 * std::max(1.0, std::abs(expected))) << e.law;
  }
}

namespace s = state;
namespace q = param;

INSTANTIATE_TEST_SUITE_P(
    RateLaws, InputJacobianByHand,
    ::testing::Values(
        HandEntry{"light adds to MnPo", s::MnPo, lightInput, [](const double*, const double*) { return 1.0; }},
        HandEntry{"light adds to MnPt", s::MnPt, lightInput, [](const double*, const double*) { return 1.0; }},
        HandEntry{"d MnPo / d trPo = (1 - G)^5", s::MnPo, q::trPo,
                  [](const double* y, const double*) { return std::pow(1 - y[s::G], 5); }},
        HandEntry{"d MnPo / d tmc = -MnPo", s::MnPo, q::tmc, [](const double* y, const double*) { return -y[s::MnPo]; }},
        HandEntry{"d G / d bin = Rn (1 - G)", s::G, q::bin,
                  [](const double* y, const double*) { return nuclearR(y) * (1 - y[s::G]); }},
        HandEntry{"d Rvn / d Nf = -2 arv Rvn^2", s::Rvn, q::Nf,
                  [](const double* y, const double* p) { return -2 * p[q::arv] * y[s::Rvn] * y[s::Rvn]; }},
        HandEntry{"free C through Ct: d Po / d Ct = -ac Po", s::Po, q::Ct,
                  [](const double* y, const double* p) { return -p[q::ac] * y[s::Po]; }},
        HandEntry{"constitutive transcription: d MnPoox / d trPoox = 1", s::MnPoox, q::trPoox,
                  [](const double*, const double*) { return 1.0; }}),
    [](const ::testing::TestParamInfo<HandEntry>& instance) {
      std::string name = "d";
      name += stateNames[static_cast<std::size_t>(instance.param.row)];
      name += "_d";
      name += inputName(instance.param.input);
      return name;
    });

}  // namespace
}  // namespace kelvor::model
