/*
 * Checks the conversions between text and double against tables of cases and against seeded random
 * values. parseNumber and parseNumberText must use up the whole text, scanNumber takes a prefix
 * and reports its length, and parseWholeNumber narrows the result to finite integral values.
 * numberText goes the other way, and its output is fed back through parseNumber to show that
 * nothing is lost. Values are compared with sameDouble, since plain equality would fail for NaN
 * and let -0 pass for 0.
 */
#include "context/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Equal as doubles, with NaN equal to NaN and the sign of zeros and NaNs compared too.
::testing::AssertionResult sameDouble(double actual, double expected) {
  // `==` is false as soon as one side is NaN, so a pair of NaNs needs its own test; it is true for
  // -0.0 and 0.0, which is why the signs are compared separately.
  const bool same = (std::isnan(actual) && std::isnan(expected)) || actual == expected;
  if (same && std::signbit(actual) == std::signbit(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << actual << " (sign " << std::signbit(actual) << "), expected "
                                       << expected << " (sign " << std::signbit(expected) << ")";
}

struct ParseCase {
  std::string text;
  double expected;
};

TEST(ParseNumber, ReadsTheDecimalAndNonFiniteNotations) {
  // With 400 zeros the mantissa alone leaves the range of a double, so range may only be judged
  // once the exponent is applied: 1e-401 times 1e401 must give 1.
  const std::string zeros400(400, '0');
  const std::vector<ParseCase> cases = {
      {"1.5", 1.5},
      {" 2 ", 2},
      {"\t-3e2\r\n", -300},
      {"+4", 4},
      {".5", 0.5},
      {"5.", 5},
      {"-.25E+1", -2.5},
      {"007", 7},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999999", kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"-0", -0.0},
      {"4.9e-324", 4.9e-324},
      {"1" + zeros400, kInf},                           // 401 digits: too large
      {"0." + zeros400 + "1", 0.0},                      // 1e-401: too small
      {"0." + zeros400 + "1e401", 1.0},                  // long mantissa, exponent brings it back
      {"1" + zeros400 + "e-400", 1.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"inf", kInf},
      {"INF", kInf},
      {"Infinity", kInf},
      {"-inf", -kInf},
      {"+iNfInItY", kInf},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"-nan", -std::numeric_limits<double>::quiet_NaN()},
  };
  for (const ParseCase& c : cases) {
    EXPECT_TRUE(sameDouble(parseNumber(c.text), c.expected)) << "text \"" << c.text << "\"";
    // parseNumber returns NaN both for the text "nan" and for text that is no number; only the
    // optional of parseNumberText tells them apart.
    EXPECT_TRUE(parseNumberText(c.text).has_value()) << "text \"" << c.text << "\"";
  }
}

TEST(ParseNumber, EverythingElseIsNaN) {
  // The null case passes its length because a plain literal would end at the null and leave "1", a
  // valid number. A vertical tab is refused although spaces, tabs, CR and LF around a number are
  // accepted.
  const std::vector<std::string> notNumbers = {
      "", " ", "\r\n", "abc", "1,5", "0x10", "1e", "1e+", "1.5.3", "--1", "+-1", "1 2", "e5", ".", "-.",
      "infinit", "nanx", "nan(1)", "1e5x", "12abc", "1\v", std::string("1\0", 2), "\xef\xbc\x91", "+"};
  for (const std::string& text : notNumbers) {
    EXPECT_TRUE(std::isnan(parseNumber(text))) << "text \"" << text << "\"";
    EXPECT_FALSE(parseNumberText(text).has_value()) << "text \"" << text << "\"";
  }
}

TEST(ParseNumber, RoundTripsRandomDoublesOfEveryMagnitude) {
  std::mt19937_64 random(20240611);
  char text[64];
  for (int k = 0; k < 100000; ++k) {
    // Random bits make each exponent equally likely, so tiny and subnormal values turn up as well
    // as huge ones; a uniform distribution over values would give almost only huge ones.
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    // 17 significant digits identify each double uniquely. The longest such text, like
    // -2.2250738585072014e-308, has 24 characters and fits the buffer.
    std::snprintf(text, sizeof text, "%.17g", value);
    ASSERT_TRUE(sameDouble(parseNumber(text), value)) << text;
  }
}

struct ScanCase {
  std::string text;
  double value;
  std::size_t length;
};

TEST(ScanNumber, TakesTheLongestNumberPrefix) {
  // An exponent counts only when digits follow: "1e+" gives 1 with length 1, while "3.e2 " gives
  // 300 with length 4. Likewise "-infinit" falls back to "-inf", length 4.
  const std::vector<ScanCase> cases = {
      {"1,5", 1, 1},        {"0x10", 0, 1},          {"12abc", 12, 2},    {"-.5e-1z", -0.05, 6},
      {"1e+", 1, 1},        {"1e", 1, 1},            {"3.e2 ", 300, 4},   {"infinity!", kInf, 8},
      {"infx", kInf, 3},    {"-infinit", -kInf, 4},  {"7 8", 7, 1},       {"5-3", 5, 1},
  };
  for (const ScanCase& c : cases) {
    const auto scan = scanNumber(c.text);
    ASSERT_TRUE(scan.has_value()) << c.text;
    EXPECT_TRUE(sameDouble(scan->value, c.value)) << c.text;
    EXPECT_EQ(scan->length, c.length) << c.text;
  }
  const auto nanScan = scanNumber("-nan(");
  ASSERT_TRUE(nanScan.has_value());
  EXPECT_TRUE(std::isnan(nanScan->value) && std::signbit(nanScan->value));
  EXPECT_EQ(nanScan->length, 4u);
}

TEST(ScanNumber, FindsNothingWhereNoNumberStarts) {
  // Unlike parseNumber, the scan does not skip leading white space, so " 1" yields nothing.
  for (const std::string text : {"", "+", "-", ".", "-.", " 1", "abc", "e5", "x1", ",5"}) {
    EXPECT_FALSE(scanNumber(text).has_value()) << "text \"" << text << "\"";
  }
}

TEST(ParseWholeNumber, AcceptsFiniteIntegralValuesOnly) {
  // The value decides, not the spelling: "30e-1" is 3. 1e20 exceeds a 64-bit integer, so the
  // result has to stay a double.
  const std::vector<ParseCase> whole = {{"3", 3}, {"3.0", 3}, {"3e0", 3}, {"-7", -7}, {"+2", 2}, {"1e20", 1e20},
                                        {"30e-1", 3}, {"-0", -0.0}};
  for (const ParseCase& c : whole) {
    const auto value = parseWholeNumber(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_TRUE(sameDouble(*value, c.expected)) << c.text;
  }
  for (const std::string text : {"2.5", "1e-1", "inf", "-inf", "nan", "abc", "", "1e400", "0x3", "3a", "3,0"}) {
    EXPECT_FALSE(parseWholeNumber(text).has_value()) << "text \"" << text << "\"";
  }
}

TEST(NumberText, ShortestTextReadsBackAndFixedDigitsFollowPrintf) {
  struct Case {
    double v;
    int digits;
    std::string expected;
  };
  // Zero digits asks for the shortest text that reads back; other counts are significant digits as
  // in %g, so 4.0 with 6 gives "4".
  const std::vector<Case> cases = {
      {0.1, 0, "0.1"},       {24, 0, "24"},      {-2.5e-300, 0, "-2.5e-300"},
      {kInf, 0, "inf"},      {-kInf, 0, "-inf"}, {0.1, 17, "0.10000000000000001"},
      {1e308, 17, "1e+308"}, {4.0, 6, "4"},      {1.0 / 3, 3, "0.333"},
      {kInf, 17, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberText(c.v, c.digits), c.expected) << c.expected;

  std::mt19937_64 random(7);
  // Drawing the exponent instead of the value spreads the magnitudes evenly from 1e-300 to 1e300;
  // odd k makes the value negative.
  std::uniform_real_distribution<double> exponent(-300, 300);
  for (int k = 0; k < 1000; ++k) {
    const double v = std::pow(10.0, exponent(random)) * (k % 2 ? -1 : 1);
    EXPECT_TRUE(sameDouble(parseNumber(numberText(v)), v)) << numberText(v);
    EXPECT_TRUE(sameDouble(parseNumber(numberText(v, 17)), v)) << numberText(v, 17);
  }
}

}  // namespace
}  // namespace kelvor
