// The output quantities against the independent evaluation of the code table, and the
// selection rules: which codes count, what the others leave alone.
#include "model/rates.hpp"
#include "tests/model/expression_tables.hpp"
#include "tests/model/sample_points.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvor::model {
namespace {

using testing::SamplePoint;
using testing::SampleSource;
using testing::tables;

// Codes are doubles because that is what selectOutputs takes. Code k sits at index k - 1, which is
// why the tests below read its result as out[code - 1].
std::vector<double> allCodes() {
  std::vector<double> codes;
  for (int k = 1; k <= numOutputCodes; ++k) codes.push_back(k);
  return codes;
}

// Each slot starts at fill, so a code that selectOutputs skips still shows fill afterwards. Tests
// of skipped codes pass their own fill and look for it; elsewhere the default stands out as a
// mismatch.
std::vector<double> select(const SamplePoint& s, const std::vector<double>& codes,
                           double fill = -12345.0) {
  std::vector<double> out(codes.size(), fill);
  selectOutputs(s.y.data(), s.p.data(), s.light, codes.data(), codes.size(), out.data());
  return out;
}

TEST(Outputs, AgreeWithTheCodeTableAtSpreadRandomPoints) {
  SampleSource source(31);
  const auto codes = allCodes();
  for (int sample = 0; sample < 2000; ++sample) {
    const SamplePoint s = source.spread();
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    const auto out = select(s, codes);
    const double C = freeC(s.y.data(), s.p.data());
    for (int code = 1; code <= numOutputCodes; ++code) {
      const auto truth = tables().output(code, values);
      // The tolerance scales with the sum of the absolute terms, not with the result: terms near
      // 1e6 that cancel to 1 can be off by about 1e-10, far more than the round-off of 1 itself.
      ASSERT_TRUE(testing::withinRoundOff(out[code - 1], truth.value, truth.magnitude,
                                          tables().outputOperations(code)))
          << "code " << code << " = " << tables().outputEntries[code - 1].text << ": "
          << out[code - 1] << " vs " << truth.value << " (sample " << sample << ")";
      // The single-code form, given C by the caller, must equal the array form exactly; no
      // tolerance applies between the two.
      ASSERT_EQ(outputQuantity(code, s.y.data(), s.p.data(), s.light, C), out[code - 1]);
    }
  }
}

// As for the rates: with exact products the last bit shows the order of the sums.
TEST(Outputs, FollowTheWrittenOrder) {
  SampleSource source(32);
  const auto codes = allCodes();
  for (int sample = 0; sample < 500; ++sample) {
    const SamplePoint s = source.exactProducts();
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    const auto out = select(s, codes);
    for (int code = 1; code <= numOutputCodes; ++code) {
      // C and Rn inside values come from their own formula texts, so an output that reads them
      // matches to the last bit only if the compiled sums round the same way.
      ASSERT_EQ(out[code - 1], tables().output(code, values).value) << "code " << code;
    }
  }
}

// Codes 1-73 and the ten constitutive-copy state codes read back as the state vector.
TEST(Outputs, TheStateCodesGiveTheStateVector) {
  std::vector<double> codes;
  for (int k = 1; k <= 73; ++k) codes.push_back(k);
  // The order matters, since position k is compared with state k: code 222 lands at index 73,
  // which is MnPoox, and code 225 at index 78.
  for (double c : {222, 228, 234, 240, 246, 225, 231, 237, 243, 249}) codes.push_back(c);
  SampleSource source(33);
  const SamplePoint s = source.spread();
  const auto out = select(s, codes);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(numStates));
  for (int k = 0; k < numStates; ++k) EXPECT_EQ(out[k], s.y[k]) << stateNames[k];
}

TEST(Outputs, OnlyWholeCodesFrom1To251AreSelected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double code;
    bool selected;
  };
  // The fractions next to whole codes would be taken by a mere truncation or rounding: 73.0000001
  // would pass for 73 and 250.9999 for 250 or 251. NaN, the infinities and 1e300 have no int
  // value, so the range has to be settled before any conversion.
  const Row rows[] = {{1, true},      {0, false},    {251, true},    {252, false},
                      {-1, false},    {2.5, false},  {nan, false},   {inf, false},
                      {-inf, false},  {1e300, false}, {73.0000001, false}, {0.5, false},
                      {250.9999, false}, {222, true}};
  SampleSource source(34);
  const SamplePoint s = source.spread();
  const double C = freeC(s.y.data(), s.p.data());
  std::vector<double> codes;
  for (const Row& r : rows) codes.push_back(r.code);
  const double untouched = -777.0;
  const auto out = select(s, codes, untouched);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (rows[i].selected) {
      // The cast to int is made for selected rows alone, because converting NaN or 1e300 to int is
      // undefined.
      EXPECT_EQ(out[i], outputQuantity(static_cast<int>(rows[i].code), s.y.data(), s.p.data(),
                                       s.light, C))
          << "code " << rows[i].code;
    } else {
      EXPECT_EQ(out[i], untouched) << "code " << rows[i].code;
    }
  }
}

TEST(Outputs, TheSameCodeTwiceFillsBoth) {
  SampleSource source(35);
  const SamplePoint s = source.spread();
  // Results go by position in the list, not by code. The different code between the two equal ones
  // shows that the match is not just one value written everywhere.
  const auto out = select(s, {104, 7, 104});
  EXPECT_EQ(out[0], out[2]);
  EXPECT_NE(out[0], out[1]);
}

TEST(Outputs, NoCodesWriteNothing) {
  SampleSource source(36);
  const SamplePoint s = source.spread();
  double sentinel = 3.0;
  selectOutputs(s.y.data(), s.p.data(), s.light, static_cast<const double*>(nullptr), 0, &sentinel);
  EXPECT_EQ(sentinel, 3.0);
}

TEST(Outputs, CodesOutsideTheTableHaveNoQuantity) {
  SampleSource source(37);
  const SamplePoint s = source.spread();
  for (int code : {0, -1, 252, 1000}) {
    // Where selectOutputs leaves the slot alone, this form has to return something and gives NaN.
    // The 0.0 stands in for C.
    EXPECT_TRUE(std::isnan(outputQuantity(code, s.y.data(), s.p.data(), s.light, 0.0)));
  }
}

// The fluxes are the terms of the rate expressions: where the other terms vanish, a rate
// is exactly its flux.
TEST(Outputs, FluxesAreTheTermsOfTheRates) {
  SampleSource source(38);
  for (int sample = 0; sample < 100; ++sample) {
    SamplePoint s = source.spread();
    std::array<double, numStates> dydt;
    {
      // with the site G full, code 82 is the light alone
      SamplePoint full = s;
      // With 1 - G exactly 0, the transcription term is 0 whatever its power and rate constant, so
      // the light comes back without rounding.
      full.y[state::G] = 1.0;
      EXPECT_EQ(select(full, {82, 86})[0], full.light);
      EXPECT_EQ(select(full, {82, 86})[1], full.light);
    }
    // RvRv with only its loss left: its rate is minus code 100
    SamplePoint lossOnly = s;
    // Zeroing these four stops dimer formation, its dissociation and the moves between nucleus and
    // cytoplasm. What stays is loss, plus translation for Rv.
    for (int k : {param::arv, param::drv, param::nl, param::ne}) lossOnly.p[k] = 0.0;
    rates(lossOnly.y.data(), lossOnly.p.data(), lossOnly.light, dydt.data());
    const auto out = select(lossOnly, {100, 101, 96, 98});
    EXPECT_EQ(dydt[state::RvRv], -out[0]);
    EXPECT_EQ(dydt[state::RvnRvn], -out[1]);
    // Both production terms are added before the loss is subtracted. Another grouping could round
    // differently and break the exact comparison.
    EXPECT_EQ(dydt[state::Rv], s.p[param::tlrv] * s.y[state::McRv] +
                                   s.p[param::tlrvox] * s.y[state::McRvox] - out[2]);
    EXPECT_EQ(dydt[state::Rvn], -out[3]);
    // a transcript pair: made minus passed on, passed on minus lost
    rates(s.y.data(), s.p.data(), s.light, dydt.data());
    // Positions follow the list: t[0] to t[2] are codes 74 to 76, t[3] to t[5] are 82 to 84, and
    // t[6] to t[10] are 222 to 226. The middle flux of a pair is the loss of one state and the
    // gain of the next.
    const auto t = select(s, {74, 75, 76, 82, 83, 84, 222, 223, 224, 225, 226});
    EXPECT_EQ(dydt[state::MnRo], t[0] - t[1]);
    EXPECT_EQ(dydt[state::McRo], t[1] - t[2]);
    EXPECT_EQ(dydt[state::MnPo], t[3] - t[4]);
    EXPECT_EQ(dydt[state::McPo], t[4] - t[5]);
    EXPECT_EQ(t[6], s.y[state::MnPoox]);
    EXPECT_EQ(dydt[state::MnPoox], t[7] - t[8]);
    EXPECT_EQ(t[9], s.y[state::McPoox]);
    EXPECT_EQ(dydt[state::McPoox], t[8] - t[10]);
  }
}

TEST(Outputs, ParametersAfterThe46thChangeNothing) {
  SampleSource source(39);
  const SamplePoint s = source.spread();
  SamplePoint longer = s;
  // NaN spreads through arithmetic and never equals itself, so an output that read one of these
  // four extra values would fail the vector comparison.
  longer.p.insert(longer.p.end(), 4, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(select(s, allCodes()), select(longer, allCodes()));
}

}  // namespace
}  // namespace kelvor::model
