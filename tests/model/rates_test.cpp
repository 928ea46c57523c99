// The rate function against an independent evaluation of the expression tables, and
// against what the reaction scheme implies without any table: hand-worked values, the
// terms that vanish at chosen states, balance laws and the Po/Pt twin symmetry.
#include "model/rates.hpp"
#include "tests/model/expression_tables.hpp"
#include "tests/model/sample_points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace kelvor::model {
namespace {

using testing::SamplePoint;
using testing::SampleSource;
using testing::tables;

// Gives the 0-based index into y. An unknown name throws, so a misspelt name in a law or a twin
// without a partner stops the test instead of reading a wrong element.
int stateIndex(const std::string& name) {
  const auto it = std::find(stateNames.begin(), stateNames.end(), name);
  if (it == stateNames.end()) throw std::runtime_error("no state " + name);
  return static_cast<int>(it - stateNames.begin());
}

// The same lookup for the parameter vector. Only the names in paramNames can be found, so values
// appended after them cannot be reached by name.
int paramIndex(const std::string& name) {
  const auto it = std::find(paramNames.begin(), paramNames.end(), name);
  if (it == paramNames.end()) throw std::runtime_error("no parameter " + name);
  return static_cast<int>(it - paramNames.begin());
}

std::array<double, numStates> ratesAt(const SamplePoint& s) {
  std::array<double, numStates> dydt;
  // Starting from NaN exposes a rate that is never written: NaN is unequal to whatever value is
  // expected, while a leftover 0 could pass for a correct rate.
  dydt.fill(std::numeric_limits<double>::quiet_NaN());
  rates(s.y.data(), s.p.data(), s.light, dydt.data());
  return dydt;
}

// ---- the tables themselves --------------------------------------------------------------

TEST(ModelLayout, NamesAndIndicesFollowTheLayoutTable) {
  const auto states = testing::readTable("states.txt");
  const auto params = testing::readTable("params.txt");
  ASSERT_EQ(states.size(), static_cast<std::size_t>(numStates));
  ASSERT_EQ(params.size(), static_cast<std::size_t>(numParams));
  for (int i = 0; i < numStates; ++i) {
    EXPECT_EQ(states[i].number, i + 1);
    EXPECT_EQ(stateNames[i], states[i].text) << "state " << i + 1;
  }
  for (int i = 0; i < numParams; ++i) {
    EXPECT_EQ(params[i].number, i + 1);
    EXPECT_EQ(paramNames[i], params[i].text) << "parameter " << i + 1;
  }
  // The loops above check only the arrays of names. These lines pin the index constants
  // themselves, at both ends of each vector and at the step from Cn to MnPoox.
  EXPECT_EQ(state::G, 0);
  EXPECT_EQ(state::PonpCnRon, 62);
  EXPECT_EQ(state::Cn, 72);
  EXPECT_EQ(state::MnPoox, 73);
  EXPECT_EQ(state::McRvox, 82);
  EXPECT_EQ(param::tlp, 0);
  EXPECT_EQ(param::Ct, 17);
  EXPECT_EQ(param::tlrvox, 45);
  EXPECT_EQ(numOutputCodes, 251);
}

TEST(ExpressionTables, EveryStateHasExactlyOneRateExpression) {
  // A multiset keeps repeats, so a state listed twice is seen as a count of 2, where a plain set
  // would hide it.
  std::multiset<int> seen;
  for (const auto& e : tables().rateEntries) {
    seen.insert(e.number);
    // The range is asserted before the number is used as an index into stateNames; a bad entry
    // ends the test here rather than reading outside the array.
    ASSERT_GE(e.number, 1);
    ASSERT_LE(e.number, numStates);
    EXPECT_EQ(e.name, stateNames[e.number - 1]) << "state " << e.number;
  }
  for (int k = 1; k <= numStates; ++k) EXPECT_EQ(seen.count(k), 1u) << "state " << k;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(numStates));
}

TEST(ExpressionTables, EveryOutputCodeAppearsExactlyOnce) {
  std::multiset<int> seen;
  for (const auto& e : tables().outputEntries) seen.insert(e.number);
  for (int k = 1; k <= numOutputCodes; ++k) EXPECT_EQ(seen.count(k), 1u) << "code " << k;
  // One entry for each code and a total equal to the number of codes together leave no room for an
  // entry outside 1 to 251.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(numOutputCodes));
}

// ---- agreement with the independent evaluation ------------------------------------------

TEST(Rates, AgreeWithTheTablesAtSpreadRandomPoints) {
  // The fixed seed repeats the same points on every run, so the sample number in a failure message
  // is enough to find the point again.
  SampleSource source(20240611);
  int negativeC = 0;
  for (int sample = 0; sample < 2000; ++sample) {
    const SamplePoint s = source.spread();
    // Here C and Rn are evaluated from their formula texts, not by the compiled freeC and
    // nuclearR, so a mistake in those functions cannot cancel out of the comparison.
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    const auto dydt = ratesAt(s);
    for (int k = 1; k <= numStates; ++k) {
      const auto truth = tables().rate(k, values);
      // The tables count states from 1 and dydt from 0, hence k and k - 1. The allowance grows
      // with the magnitude of the terms and with the number of operations, so strong cancellation
      // does not cause false failures.
      ASSERT_TRUE(testing::withinRoundOff(dydt[k - 1], truth.value, truth.magnitude,
                                          tables().rateOperations(k)))
          << "state " << k << " " << stateNames[k - 1] << ": " << dydt[k - 1] << " vs "
          << truth.value << " (sample " << sample << ")";
    }
    const auto c = tables().freeC().evaluate(values);
    const auto rn = tables().nuclearR().evaluate(values);
    ASSERT_TRUE(testing::withinRoundOff(freeC(s.y.data(), s.p.data()), c.value, c.magnitude, 28));
    ASSERT_TRUE(testing::withinRoundOff(nuclearR(s.y.data()), rn.value, rn.magnitude, 18));
    if (c.value < 0) ++negativeC;
  }
  // C is Ct minus the bound forms and can drop below 0 at random points. A rate function that
  // clamped it at 0 would agree with the tables wherever C is positive, so enough negative cases
  // must occur for this test to notice.
  EXPECT_GT(negativeC, 100) << "the samples should also exercise a negative free C";
}

// With exact products only the order of the sums decides the rounding, so agreement to the
// last bit shows that every sum runs left to right in the written order.
TEST(Rates, SumInTheWrittenOrder) {
  SampleSource source(77);
  for (int sample = 0; sample < 2000; ++sample) {
    const SamplePoint s = source.exactProducts();
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    const auto dydt = ratesAt(s);
    for (int k = 1; k <= numStates; ++k) {
      // Addition in doubles is not associative: (1 + 1e16) - 1e16 gives 0, but 1 + (1e16 - 1e16)
      // gives 1. A reordered sum therefore shows up under exact equality, though a tolerance would
      // let it through.
      ASSERT_EQ(dydt[k - 1], tables().rate(k, values).value)
          << "state " << k << " " << stateNames[k - 1] << " (sample " << sample << ")";
    }
  }
}

TEST(Rates, FormTheDerivedSumsInTheWrittenOrder) {
  SampleSource source(79);
  for (int sample = 0; sample < 2000; ++sample) {
    const SamplePoint s = source.wideSums();
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    // C and Rn are compared directly here because inside a rate they are multiplied and added to
    // other terms, which can hide a difference in their last bit.
    ASSERT_EQ(freeC(s.y.data(), s.p.data()), tables().freeC().evaluate(values).value);
    ASSERT_EQ(nuclearR(s.y.data()), tables().nuclearR().evaluate(values).value);
  }
}

// The powers of the free site fractions multiply out left to right: (1 - G)^5 is
// (((x x) x) x) x. With tmc and the light 0 the production terms stand alone in the rates,
// and every product rounds.
TEST(Rates, MultiplyOutIntegerPowersLeftToRight) {
  SampleSource source(78);
  for (int sample = 0; sample < 2000; ++sample) {
    SamplePoint s = source.spread();
    // The transport loss tmc times the transcript and the added light would each bring another
    // rounding that could mask a last-bit difference in the power.
    s.p[param::tmc] = 0.0;
    s.light = 0.0;
    const auto values = tables().values(s.y.data(), s.p.data(), s.light);
    const auto dydt = ratesAt(s);
    // These four rates hold a power of a site fraction; MnRt has only the first power of 1 - G and
    // is left out. The tables number states from 1, hence k + 1.
    for (int k : {state::MnRo, state::MnPo, state::MnPt, state::MnRv}) {
      ASSERT_EQ(dydt[k], tables().rate(k + 1, values).value) << stateNames[k];
    }
  }
}

// ---- values worked by hand --------------------------------------------------------------

// Every parameter 1, light 0.25, and these states (all others 0):
//   G = GRv = 0.5, MnRo = 1, Rv = 1, RvRv = 0.5, RvnRvn = 3, Po = 2, PoC = 0.25,
//   PonpCn = 0.5, Ron = 2, McPoox = 4.
// Then Rn = Ron = 2 and C = Ct - PoC - PonpCn = 0.25.
TEST(Rates, MatchValuesWorkedByHand) {
  SamplePoint s;
  std::fill(s.p.begin(), s.p.end(), 1.0);
  s.light = 0.25;
  s.y[state::G] = 0.5;
  s.y[state::GRv] = 0.5;
  s.y[state::MnRo] = 1;
  s.y[state::Rv] = 1;
  s.y[state::RvRv] = 0.5;
  s.y[state::RvnRvn] = 3;
  s.y[state::Po] = 2;
  s.y[state::PoC] = 0.25;
  s.y[state::PonpCn] = 0.5;
  s.y[state::Ron] = 2;
  s.y[state::McPoox] = 4;
  EXPECT_EQ(freeC(s.y.data(), s.p.data()), 0.25);
  EXPECT_EQ(nuclearR(s.y.data()), 2.0);

  struct Worked {
    int state;
    double rate;
    const char* how;
  };
  // The inputs are small multiples of powers of two, so each product and sum is exact in a double
  // and the rates can be compared with EXPECT_EQ: 0.5 * 0.125 - 1 is exactly -0.9375. With all
  // parameters 1, a swapped parameter goes unnoticed here; the table comparison and the balance
  // laws cover that.
  const Worked worked[] = {
      {state::G, 0.5, "Rn (1 - G) - G = 2 * 0.5 - 0.5"},
      {state::GRv, 1.0, "RvnRvn (1 - GRv) - GRv = 3 * 0.5 - 0.5"},
      {state::MnRo, -0.9375, "(1 - G)(1 - GRv)^3 - MnRo = 0.5 * 0.125 - 1"},
      {state::McRo, 1.0, "MnRo - McRo"},
      {state::MnRt, 0.5, "1 - G"},
      {state::MnPo, 0.28125, "(1 - G)^5 + light = 0.03125 + 0.25"},
      {state::MnPt, 0.28125, "(1 - G)^5 + light"},
      {state::MnRv, 0.125, "(1 - G)^3"},
      {state::Rv, -3.0, "-2 Rv Rv + 2 RvRv - Rv - Rv = -2 + 1 - 1 - 1"},
      {state::Rvn, 7.0, "2 RvnRvn + Rv = 6 + 1"},
      {state::RvRv, 2.0, "Rv Rv - RvRv - RvRv + RvnRvn - 2 RvRv = 1 - 0.5 - 0.5 + 3 - 1"},
      {state::RvnRvn, -11.5, "-RvnRvn + RvRv - RvnRvn - 2 RvnRvn = -3 + 0.5 - 3 - 6"},
      {state::Po, 1.75, "McPoox - Po C + PoC - Po = 4 - 0.5 + 0.25 - 2"},
      {state::PoC, -0.25, "Po C - 3 PoC = 0.5 - 0.75"},
      {state::PopC, 0.75, "PoC + PonpCn"},
      {state::Ro, 0.0, "nothing binds or makes Ro"},
      {state::PonpCn, -3.0, "-PonpCn (dc, hto, ne, up) - PonpCn Ron = -2 - 1"},
      {state::Ponp, 0.5, "dc PonpCn"},
      {state::PonppCn, 0.5, "hto PonpCn"},
      {state::PonpCnRon, 1.0, "PonpCn Ron"},
      {state::Ron, -3.0, "-Ron PonpCn - Ron = -1 - 2"},
      {state::Cn, 1.0, "dc PonpCn + up PonpCn"},
      {state::McPoox, -4.0, "-umPo McPoox"},
      {state::MnPoox, 1.0, "trPoox"},
  };
  const auto dydt = ratesAt(s);
  for (const Worked& w : worked) {
    EXPECT_EQ(dydt[w.state], w.rate) << stateNames[w.state] << ": " << w.how;
  }
}

// ---- chosen states ------------------------------------------------------------------------

// With every state 0, C = Ct and only the transcription terms, the constitutive production
// and the light are left.
TEST(Rates, AtTheZeroStateOnlyProductionRemains) {
  SampleSource source(5);
  for (int sample = 0; sample < 50; ++sample) {
    SamplePoint s = source.spread();
    s.y.fill(0.0);
    const auto& p = s.p;
    EXPECT_EQ(freeC(s.y.data(), p.data()), p[param::Ct]);
    // At G = GRv = 0 each free fraction is 1, and so is any power of it, so the rate constants
    // arrive unscaled and the comparison can be exact.
    const std::pair<int, double> production[] = {
        {state::MnRo, p[param::trRo]},
        {state::MnRt, p[param::trRt]},
        {state::MnPo, p[param::trPo] + s.light},
        {state::MnPt, p[param::trPt] + s.light},
        {state::MnRv, p[param::trRv]},
        {state::MnPoox, p[param::trPoox]},
        {state::MnPtox, p[param::trPtox]},
        {state::MnRoox, p[param::trRoox]},
        {state::MnRtox, p[param::trRtox]},
        {state::MnRvox, p[param::trRvox]},
    };
    // The braces set everything to 0, so a state not listed above must have a zero rate. A
    // vanished term may leave -0.0, which still compares equal to 0.
    std::array<double, numStates> expected{};
    for (const auto& [k, v] : production) expected[k] = v;
    const auto dydt = ratesAt(s);
    for (int k = 0; k < numStates; ++k) EXPECT_EQ(dydt[k], expected[k]) << stateNames[k];
  }
}

// With the site G fully taken, the regulated transcripts are made from nothing but light.
TEST(Rates, AFullSiteGLeavesOnlyTheLight) {
  SampleSource source(6);
  for (int sample = 0; sample < 200; ++sample) {
    SamplePoint s = source.spread();
    // 1 - G is now exactly 0. It multiplies the whole production term, so for MnRo the value of
    // GRv no longer matters either.
    s.y[state::G] = 1.0;
    const auto& y = s.y;
    const auto& p = s.p;
    const auto dydt = ratesAt(s);
    const double tmc = p[param::tmc];
    EXPECT_EQ(dydt[state::MnPo], s.light - tmc * y[state::MnPo]);
    EXPECT_EQ(dydt[state::MnPt], s.light - tmc * y[state::MnPt]);
    // Production is 0 here and subtracting from 0 does not round, so the negated product is the
    // exact result.
    EXPECT_EQ(dydt[state::MnRo], -(tmc * y[state::MnRo]));
    EXPECT_EQ(dydt[state::MnRt], -(tmc * y[state::MnRt]));
    EXPECT_EQ(dydt[state::MnRv], -(tmc * y[state::MnRv]));
  }
}

// Only once-modified forms move into the nucleus, so with an empty nucleus the nuclear
// rates are the arrivals at nl and nothing else.
TEST(Rates, AnEmptyNucleusOnlyReceives) {
  SampleSource source(8);
  // Each pair gives the nuclear form first and the cytoplasmic form it arrives from second.
  // Nuclear states without a pair, Cn among them, must have a rate of 0.
  const std::pair<int, int> arrivals[] = {
      {state::PonpCn, state::PopC},      {state::PtnpCn, state::PtpC},
      {state::Ponp, state::Pop},         {state::Ptnp, state::Ptp},
      {state::PonpRon, state::PopRo},    {state::PtnpRon, state::PtpRo},
      {state::PonpRtn, state::PopRt},    {state::PtnpRtn, state::PtpRt},
      {state::PonpCnRon, state::PopCRo}, {state::PtnpCnRon, state::PtpCRo},
      {state::PonpCnRtn, state::PopCRt}, {state::PtnpCnRtn, state::PtpCRt},
  };
  for (int sample = 0; sample < 50; ++sample) {
    SamplePoint s = source.spread();
    // This relies on the layout: the nuclear forms are cleared, and checked below, as one run of
    // indices from PonpCn to Cn. A form moved outside that run would silently drop out of the
    // test.
    for (int k = state::PonpCn; k <= state::Cn; ++k) s.y[k] = 0.0;
    std::array<double, numStates> expected{};
    for (const auto& [nuclear, cytoplasmic] : arrivals) {
      // One product is all that is left of the rate, since the other terms each carry a state that
      // was just set to 0; this is why exact equality holds.
      expected[nuclear] = s.p[param::nl] * s.y[cytoplasmic];
    }
    const auto dydt = ratesAt(s);
    for (int k = state::PonpCn; k <= state::Cn; ++k) {
      EXPECT_EQ(dydt[k], expected[k]) << stateNames[k];
    }
  }
}

TEST(Rates, ParametersAfterThe46thChangeNothing) {
  SampleSource source(9);
  for (int sample = 0; sample < 20; ++sample) {
    SamplePoint s = source.spread();
    SamplePoint longer = s;
    longer.p.insert(longer.p.end(), {std::numeric_limits<double>::quiet_NaN(), 1e300, -7.0,
                                     std::numeric_limits<double>::infinity()});
    // Four values were added, so a size of 50 confirms that the sample had 46 and that the odd
    // values begin right after the last real parameter.
    ASSERT_EQ(longer.p.size(), 50u);
    EXPECT_EQ(ratesAt(s), ratesAt(longer));
  }
}

TEST(Rates, NonFiniteValuesPassThroughUnchecked) {
  SampleSource source(10);
  SamplePoint s = source.spread();
  s.y[state::Rv] = std::numeric_limits<double>::quiet_NaN();
  const auto dydt = ratesAt(s);
  // The NaN reaches Rvn by import and RvRv through the product Rv Rv. No check or clamp may stop
  // it or throw.
  for (int k : {state::Rv, state::Rvn, state::RvRv}) EXPECT_TRUE(std::isnan(dydt[k]));
  EXPECT_TRUE(std::isfinite(dydt[state::RvnRvn]));  // Rv does not enter the nuclear dimer
  EXPECT_TRUE(std::isfinite(dydt[state::Po]));
}

// ---- balance laws -----------------------------------------------------------------------

// A weighted total of states changes only by the production and loss that the reaction
// scheme gives it: every binding, modification and transfer term must cancel.
struct BalanceLaw {
  // More than a label: the conservation test below decides by the lead "MnP" whether to turn the
  // light off, so renaming a law can change what that test does.
  const char* name;
  std::function<bool(const std::string&)> member;  // which states count, with weight 1 ...
  std::vector<std::pair<const char*, double>> weights;  // ... unless given here
  // The rate at which the weighted total must change, worked out from states and parameters alone.
  // It does not use the computed rates, so it stays an independent check on them.
  std::function<double(const SamplePoint&)> source;
  std::vector<const char*> sourceRates;  // zeroing these makes the total constant
};

double at(const SamplePoint& s, const char* name) { return s.y[stateIndex(name)]; }
double par(const SamplePoint& s, const char* name) { return s.p[paramIndex(name)]; }
double sumOf(const SamplePoint& s, std::initializer_list<const char*> names) {
  double total = 0;
  for (const char* n : names) total += at(s, n);
  return total;
}
// Searching backwards from position 0 can only match at the very start, which makes this a test
// for a prefix.
bool startsWith(const std::string& s, const char* lead) { return s.rfind(lead, 0) == 0; }
// Transcript names such as MnRo and McRoox contain "Ro" as well but belong to other laws, so names
// starting with M are kept out. PonpCnRon counts as a form of Ro.
bool holdsR(const std::string& s, const char* r) {
  return !startsWith(s, "M") && s.find(r) != std::string::npos;
}

std::vector<BalanceLaw> balanceLaws() {
  std::vector<BalanceLaw> laws = {
      {"all Po forms", [](const std::string& n) { return startsWith(n, "Po"); }, {},
       [](const SamplePoint& s) {
         // Complexes that hold an Ro or Rt, such as PopRo, count in the total but have no loss
         // term here. Binding and release just move Po between members and cancel.
         return par(s, "tlp") * at(s, "McPo") + par(s, "tlpoox") * at(s, "McPoox") -
                par(s, "upu") * sumOf(s, {"Po", "PoC"}) -
                par(s, "up") * sumOf(s, {"Pop", "PopC", "Popp", "PoppC", "Ponp", "PonpCn",
                                         "Ponpp", "PonppCn"});
       },
       {"tlp", "tlpoox", "upu", "up"}},
      {"all Pt forms", [](const std::string& n) { return startsWith(n, "Pt"); }, {},
       [](const SamplePoint& s) {
         return par(s, "tlp") * at(s, "McPt") + par(s, "tlptox") * at(s, "McPtox") -
                par(s, "upu") * sumOf(s, {"Pt", "PtC"}) -
                par(s, "up") * sumOf(s, {"Ptp", "PtpC", "Ptpp", "PtppC", "Ptnp", "PtnpCn",
                                         "Ptnpp", "PtnppCn"});
       },
       {"tlp", "tlptox", "upu", "up"}},
      {"all Ro forms", [](const std::string& n) { return holdsR(n, "Ro"); }, {},
       [](const SamplePoint& s) {
         // Only unbound Ro and Ron are lost. Bound forms are in the total, so binding to a Po or
         // Pt form leaves it unchanged.
         return par(s, "tlr") * at(s, "McRo") + par(s, "tlroox") * at(s, "McRoox") -
                par(s, "uro") * sumOf(s, {"Ro", "Ron"});
       },
       {"tlr", "tlroox", "uro"}},
      {"all Rt forms", [](const std::string& n) { return holdsR(n, "Rt"); }, {},
       [](const SamplePoint& s) {
         return par(s, "tlr") * at(s, "McRt") + par(s, "tlrtox") * at(s, "McRtox") -
                par(s, "urt") * sumOf(s, {"Rt", "Rtn"});
       },
       {"tlr", "tlrtox", "urt"}},
      {"Rv monomers", [](const std::string& n) { return n == "Rv" || n == "Rvn"; },
       {{"RvRv", 2.0}, {"RvnRvn", 2.0}},
       [](const SamplePoint& s) {
         // A dimer counts twice because it holds two monomers. It is itself lost at 2 uRv, once
         // for each monomer, and 2 times 2 gives the factor 4.
         return par(s, "tlrv") * at(s, "McRv") + par(s, "tlrvox") * at(s, "McRvox") -
                par(s, "uRv") * (sumOf(s, {"Rv", "Rvn"}) + 4 * sumOf(s, {"RvRv", "RvnRvn"}));
       },
       {"tlrv", "tlrvox", "uRv"}},
      // A lost nuclear C complex frees its C into Cn, so up does not change nuclear C.
      {"nuclear C", [](const std::string& n) { return n.find("Cn") != std::string::npos; }, {},
       [](const SamplePoint& s) {
         // Cn is a member of the total but missing from the ne sum: C crosses between nucleus and
         // cytoplasm only inside a complex, and free Cn stays where it is.
         return par(s, "nl") * sumOf(s, {"PopC", "PtpC", "PopCRo", "PtpCRo", "PopCRt", "PtpCRt"}) -
                par(s, "ne") * sumOf(s, {"PonpCn", "PtnpCn", "PonppCn", "PtnppCn", "PonpCnRon",
                                         "PtnpCnRon", "PonpCnRtn", "PtnpCnRtn", "PonppCnRon",
                                         "PtnppCnRon", "PonppCnRtn", "PtnppCnRtn"});
       },
       {"nl", "ne"}},
  };
  // Each transcript and its cytoplasmic form: made in the nucleus, lost in the cytoplasm.
  struct Pair {
    const char* nuclear;
    const char* cytoplasmic;
    // Names the parameter that multiplies the cytoplasmic form in its loss. Transport by tmc
    // leaves one form and enters the other, so it cancels in the sum and needs no field.
    const char* loss;
    std::function<double(const SamplePoint&)> made;
    // Becomes the sourceRates of the law: set to 0, these parameters stop the production and the
    // loss of the pair, apart from the light.
    std::vector<const char*> rates;
  };
  const auto freeG = [](const SamplePoint& s) { return 1 - at(s, "G"); };
  const auto freeGRv = [](const SamplePoint& s) { return 1 - at(s, "GRv"); };
  const Pair pairs[] = {
      {"MnRo", "McRo", "umR",
       [=](const SamplePoint& s) {
         const double f = freeGRv(s);
         return par(s, "trRo") * freeG(s) * (f * f * f);
       },
       {"trRo", "umR"}},
      {"MnRt", "McRt", "umR", [=](const SamplePoint& s) { return par(s, "trRt") * freeG(s); },
       {"trRt", "umR"}},
      {"MnPo", "McPo", "umPo",
       [=](const SamplePoint& s) { return par(s, "trPo") * std::pow(freeG(s), 5) + s.light; },
       {"trPo", "umPo"}},
      {"MnPt", "McPt", "umPt",
       [=](const SamplePoint& s) { return par(s, "trPt") * std::pow(freeG(s), 5) + s.light; },
       {"trPt", "umPt"}},
      {"MnRv", "McRv", "umRv",
       [=](const SamplePoint& s) { return par(s, "trRv") * std::pow(freeG(s), 3); },
       {"trRv", "umRv"}},
      {"MnPoox", "McPoox", "umPo", [](const SamplePoint& s) { return par(s, "trPoox"); },
       {"trPoox", "umPo"}},
      {"MnPtox", "McPtox", "umPt", [](const SamplePoint& s) { return par(s, "trPtox"); },
       {"trPtox", "umPt"}},
      {"MnRoox", "McRoox", "umR", [](const SamplePoint& s) { return par(s, "trRoox"); },
       {"trRoox", "umR"}},
      {"MnRtox", "McRtox", "umR", [](const SamplePoint& s) { return par(s, "trRtox"); },
       {"trRtox", "umR"}},
      {"MnRvox", "McRvox", "umRv", [](const SamplePoint& s) { return par(s, "trRvox"); },
       {"trRvox", "umRv"}},
  };
  for (const Pair& pr : pairs) {
    const std::string n = pr.nuclear, c = pr.cytoplasmic;
    // The lambdas hold copies of the names and of the pair, since the returned laws outlive the
    // local array. Names are matched whole, so the law for MnPo does not also collect MnPoox.
    laws.push_back({pr.nuclear, [n, c](const std::string& s) { return s == n || s == c; }, {},
                    [pr](const SamplePoint& s) {
                      return pr.made(s) - par(s, pr.loss) * at(s, pr.cytoplasmic);
                    },
                    pr.rates});
  }
  return laws;
}

void expectBalance(const BalanceLaw& law, const SamplePoint& s) {
  const auto dydt = ratesAt(s);
  double total = 0, magnitude = 0;
  for (int k = 0; k < numStates; ++k) {
    // Members weigh 1 and others 0, then an explicit weight replaces either. That is how RvRv
    // enters the Rv law with weight 2 although its member function rejects it.
    double w = law.member(std::string(stateNames[k])) ? 1.0 : 0.0;
    for (const auto& [name, weight] : law.weights) {
      if (stateNames[k] == name) w = weight;
    }
    total += w * dydt[k];
    magnitude += std::abs(w * dydt[k]);
  }
  const double expected = law.source(s);
  // Each derivative carries the round-off of its own terms, so scale by a generous bound.
  const SamplePoint absolute = [&] {
    // Taking absolute values of the states and parameters gives a second point whose rates reflect
    // the size of the terms even where they nearly cancel at the original one.
    SamplePoint a = s;
    for (double& v : a.y) v = std::abs(v);
    for (double& v : a.p) v = std::abs(v);
    return a;
  }();
  const auto absRates = ratesAt(absolute);
  double scale = magnitude + std::abs(expected);
  // The scale takes in the rates of all states, not just the members of the law. With a scale of
  // 1000 the total may be off by 1e-10.
  for (double r : absRates) scale += std::abs(r);
  EXPECT_NEAR(total, expected, 1e-13 * scale) << law.name;
}

TEST(Rates, ObeyTheBalanceLawsOfTheReactionScheme) {
  SampleSource source(11);
  const auto laws = balanceLaws();
  for (int sample = 0; sample < 300; ++sample) {
    SamplePoint s = source.spread();
    // keep the values positive here so the scale of the round-off stays readable
    for (double& v : s.y) v = std::abs(v);
    // The light needs no such step to keep the laws valid: they hold for either sign, and only the
    // size of the round-off is at stake here.
    for (double& v : s.p) v = std::abs(v);
    for (const BalanceLaw& law : laws) expectBalance(law, s);
  }
}

TEST(Rates, ConserveEachTotalWhenItsProductionAndLossStop) {
  SampleSource source(12);
  for (const BalanceLaw& law : balanceLaws()) {
    for (int sample = 0; sample < 100; ++sample) {
      SamplePoint s = source.spread();
      for (double& v : s.y) v = std::abs(v);
      for (double& v : s.p) v = std::abs(v);
      // Works on a fresh sample each time, so the zeros of one law do not carry over to the next.
      for (const char* r : law.sourceRates) s.p[paramIndex(r)] = 0.0;
      // The light is not a parameter and cannot be listed in sourceRates, yet it makes MnPo and
      // MnPt. The prefix also matches MnPoox and MnPtox, whose laws do not read the light.
      if (std::string(law.name).rfind("MnP", 0) == 0) s.light = 0.0;
      // Confirms that sourceRates is complete: a production or loss parameter left off the list
      // would leave a source other than 0, and the total would not be constant.
      ASSERT_EQ(law.source(s), 0.0) << law.name;
      expectBalance(law, s);
    }
  }
}

// ---- symmetry ---------------------------------------------------------------------------

std::string swapped(std::string name, const std::string& a, const std::string& b) {
  // Both positions are found before anything is replaced, so a name goes one way only. Just the
  // first occurrence changes, and a name with neither part comes back as it is, which makes that
  // state its own twin.
  const std::size_t i = name.find(a), j = name.find(b);
  if (i != std::string::npos) return name.replace(i, a.size(), b);
  if (j != std::string::npos) return name.replace(j, b.size(), a);
  return name;
}

// Exchanging two families of states (every name that holds `a` with its twin that holds
// `b`) together with their own rates maps the model onto itself term for term, except
// for the states listed as broken.
struct Symmetry {
  const char* a;
  const char* b;
  // Only parameters that belong to one family are exchanged. Those shared by both, such as tlp, up
  // and upu for Po and Pt, must keep their values.
  std::vector<std::pair<const char*, const char*>> paramPairs;
  std::vector<int> broken;  // rates that do not map unless GRv is 0
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter in its messages.
void PrintTo(const Symmetry& s, std::ostream* os) { *os << s.a << " with " << s.b; }

class RatesSymmetry : public ::testing::TestWithParam<Symmetry> {};

TEST_P(RatesSymmetry, MapsTheModelOntoItself) {
  const Symmetry& sym = GetParam();
  std::array<int, numStates> twin{};
  for (int k = 0; k < numStates; ++k) {
    // A twin name that is not a state throws in stateIndex, so a family without a full set of
    // partners cannot pass unnoticed.
    twin[k] = stateIndex(swapped(std::string(stateNames[k]), sym.a, sym.b));
  }
  SampleSource source(13);
  int brokenSeen = 0;
  for (int sample = 0; sample < 1000; ++sample) {
    SamplePoint s = source.spread();
    // On even samples the rates listed as broken must map as well; on odd ones GRv keeps its
    // random value and they are expected to differ.
    if (sample % 2 == 0) s.y[state::GRv] = 0.0;
    SamplePoint m = s;
    // m is the same point with the two families exchanged. The rate of twin[k] at m must then
    // equal the rate of k at s, which is what the loop below compares.
    for (int k = 0; k < numStates; ++k) m.y[twin[k]] = s.y[k];
    for (const auto& [a, b] : sym.paramPairs) std::swap(m.p[paramIndex(a)], m.p[paramIndex(b)]);
    const auto mags = tables().magnitudes(s.y.data(), s.p.data(), s.light);
    const auto dydt = ratesAt(s);
    const auto mirrored = ratesAt(m);
    for (int k = 0; k < numStates; ++k) {
      // the twins meet in another order inside C, Rn and the long sums: allow the round-off
      const bool maps = testing::withinRoundOff(mirrored[twin[k]], dydt[k],
                                                tables().rate(k + 1, mags).magnitude, 200);
      const bool broken = s.y[state::GRv] != 0.0 &&
          std::find(sym.broken.begin(), sym.broken.end(), k) != sym.broken.end();
      if (broken) {
        // Differences are counted, not required at each sample, because a broken rate may still
        // agree within the tolerance at some points.
        brokenSeen += !maps;
      } else {
        ASSERT_TRUE(maps) << stateNames[k] << " vs " << stateNames[twin[k]] << ": " << dydt[k]
                          << " vs " << mirrored[twin[k]] << " (sample " << sample << ")";
      }
    }
  }
  if (!sym.broken.empty()) {
    // Half of the 1000 samples have GRv set to 0, which leaves 500 for each of the two broken
    // states and so at most 1000 differences. Over 900 shows that the exception is real and not a
    // needless entry in the list.
    EXPECT_GT(brokenSeen, 900) << "the exchange should not be exact";
  }
}

// The Po and Pt families are exact twins. The Ro and Rt families differ in one place:
// MnRo is also gated by the free fraction 1 - GRv, so they are twins only where GRv = 0.
INSTANTIATE_TEST_SUITE_P(
    Families, RatesSymmetry,
    ::testing::Values(Symmetry{"Po", "Pt",
                               {{"hoo", "hot"}, {"hto", "ht"}, {"tlpoox", "tlptox"},
                                {"umPo", "umPt"}, {"trPo", "trPt"}, {"trPoox", "trPtox"}},
                               {}},
                      Symmetry{"Ro", "Rt",
                               {{"trRo", "trRt"}, {"tlroox", "tlrtox"}, {"uro", "urt"},
                                {"trRoox", "trRtox"}},
                               {state::MnRo, state::MnRt}}),
    [](const auto& instance) { return std::string(instance.param.a) + std::string(instance.param.b); });

TEST(Rates, TwinExchangePairsTheRightStates) {
  // The cases cover both directions of the exchange, a family part at the start, in the middle and
  // at the end of a name, and a name that must stay unchanged.
  EXPECT_EQ(swapped("MnPoox", "Po", "Pt"), "MnPtox");
  EXPECT_EQ(swapped("PtnppCnRtn", "Po", "Pt"), "PonppCnRtn");
  EXPECT_EQ(swapped("Ron", "Ro", "Rt"), "Rtn");
  EXPECT_EQ(swapped("PoppCRt", "Ro", "Rt"), "PoppCRo");
  EXPECT_EQ(swapped("Cn", "Po", "Pt"), "Cn");
}

}  // namespace
}  // namespace kelvor::model
