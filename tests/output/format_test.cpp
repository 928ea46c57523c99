/*
 * Compares appendFixed6 byte for byte with what snprintf gives for "%f", then checks the table
 * text that OutputBuffer builds. Two helpers turn one double into a string, one by each route, and
 * the tests feed both with chosen values, exact ties, carries and random bit patterns. Comparing
 * text instead of numbers lets NaN match itself and tells -0.0 from 0.0.
 */
#include "output/format.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kelvor {
namespace {

std::string viaAppendFixed6(double v) {
  char buffer[kMaxFixed6Chars];
  return std::string(buffer, appendFixed6(v, buffer));
}

// The 16 extra bytes leave room for the terminating zero that snprintf writes even after a text of
// kMaxFixed6Chars characters.
std::string viaPrintf(double v) {
  char buffer[kMaxFixed6Chars + 16];
  const int length = std::snprintf(buffer, sizeof buffer, "%f", v);
  return std::string(buffer, static_cast<std::size_t>(length));
}

TEST(AppendFixed6, MatchesPrintfOnChosenValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {
      0.0, -0.0, 12.5, -0.25, 1234.5, 1.0, -1.0, 0.1, 0.2, 1e-6, -1e-9, 5e-7, -5e-7,
      // Near the rounding boundary of the sixth decimal.
      0.0000005, 2.5e-7, 1.0000005, 0.0000015, 2.0000025, 0.1234565, 999999.9999995, 0.9999995,
      // Large values print every integer digit.
      1e15, 1e16, 9007199254740993.0, 1e22, 1e23, 1e300, -1e300, DBL_MAX, -DBL_MAX,
      // Small and subnormal values.
      DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(), 1e-310, 4.9e-324,
      inf, -inf, nan, -nan};
  for (double v : values) EXPECT_EQ(viaAppendFixed6(v), viaPrintf(v)) << "value " << v;
}

TEST(AppendFixed6, ExactTiesRoundToEvenAsPrintfDoes) {
  // j / 2^k with k >= 7 can end in a 5 at the seventh decimal exactly: a true tie.
  for (int k = 7; k <= 26; ++k) {
    for (int j = -300; j <= 300; ++j) {
      const double v = std::ldexp(static_cast<double>(j), -k);
      ASSERT_EQ(viaAppendFixed6(v), viaPrintf(v)) << j << " / 2^" << k;
      // 123456789 lies between 2^26 and 2^27, where doubles are 2^-26 apart. With k at most 26 the
      // sum is therefore exact, and a tie stays a tie behind nine integer digits.
      const double shifted = v + 123456789.0;
      ASSERT_EQ(viaAppendFixed6(shifted), viaPrintf(shifted)) << "123456789 + " << j << " / 2^" << k;
    }
  }
  // 1/128 = 0.0078125 is a tie whose last kept digit, 2, is even and stays; in 3/128 = 0.0234375
  // the 7 is odd and goes up to 8.
  EXPECT_EQ(viaAppendFixed6(0.0078125), "0.007812");
  EXPECT_EQ(viaAppendFixed6(0.0234375), "0.023438");
}

TEST(AppendFixed6, MatchesPrintfAroundEveryCarryAndTheFastPathsEdge) {
  for (double base : {0.0, 1.0, 9.0, 99.0, 999999.0, 4294967295.0, 999999999999999.0, 1e15}) {
    for (double offset : {0.9999994, 0.9999995, 0.9999996, 0.4999995, 0.0000005, 0.0000004999}) {
      // Both signs, and the next double on either side: 99.9999996 must carry through to
      // 100.000000, while 99.9999994 stays at 99.999999.
      for (double v : {base + offset, -(base + offset), std::nextafter(base + offset, 0.0),
                       std::nextafter(base + offset, 2e15)}) {
        EXPECT_EQ(viaAppendFixed6(v), viaPrintf(v)) << "value " << v;
      }
    }
  }
}

TEST(AppendFixed6, NonFiniteValuesPrintAsPrintfDoes) {
  EXPECT_EQ(viaAppendFixed6(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(viaAppendFixed6(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(viaAppendFixed6(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(viaAppendFixed6(-std::numeric_limits<double>::quiet_NaN()), "-nan");
  EXPECT_EQ(viaAppendFixed6(-0.0), "-0.000000");
}

TEST(AppendFixed6, MatchesPrintfOnRandomValuesOfEveryMagnitude) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int> exponent(-330, 310);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  for (int k = 0; k < 200000; ++k) {
    double v;
    if (k % 2 == 0) {  // every bit pattern, so every binary exponent and subnormals
      const std::uint64_t bits = random();
      std::memcpy(&v, &bits, sizeof v);
    } else {  // decimal magnitudes, weighted toward the values an output table holds
      // The remainder keeps the exponent's sign, so a quarter of the values get powers from -11 to
      // 11 (-330 % 12 is -6). Another quarter uses the full range, which runs past both ends of a
      // double into zero and infinity.
      v = mantissa(random) * std::pow(10.0, k % 4 == 1 ? exponent(random) % 12 : exponent(random));
    }
    const std::string expected = viaPrintf(v);
    ASSERT_EQ(viaAppendFixed6(v), expected) << "bits of " << v;
    ASSERT_LE(expected.size(), kMaxFixed6Chars);
  }
}

TEST(OutputBuffer, LaysOutRowsAndColumns) {
  Table table;
  table.create(2, 0);
  const double rows[3][2] = {{1, 0.2}, {-0.25, 1234.5}, {0, -0.0}};
  for (const auto& row : rows) table.appendRow(row);

  OutputBuffer buffer;
  // The separator follows the last value of a row too, and then comes the newline; a single column
  // separated by newlines gets no second one.
  buffer.appendTable(table, 3, '\t');
  EXPECT_EQ(buffer.view(),
            "1.000000\t0.200000\t\n"
            "-0.250000\t1234.500000\t\n"
            "0.000000\t-0.000000\t\n");

  Table column;
  column.create(1, 0);
  for (double t : {0.0, 0.5, 1.0}) column.appendRow(&t);
  buffer.clear();
  buffer.appendTable(column, 2, '\n');  // only the rows asked for
  EXPECT_EQ(buffer.view(), "0.000000\n0.500000\n");
  buffer.clear();
  buffer.appendTable(column, 10, '\n');  // no more than the table holds
  EXPECT_EQ(buffer.view(), "0.000000\n0.500000\n1.000000\n");
}

// The loop appends more than 100,000 bytes in small pieces, so a growth step that dropped or
// repeated bytes would show in the final comparison.
TEST(OutputBuffer, GrowsPastAnyReserveWithoutLosingBytes) {
  OutputBuffer buffer;
  std::string expected;
  for (int k = 0; k < 5000; ++k) {
    const double v = k * 1e10 - 7.125;
    buffer.appendFixed(v);
    buffer.append("|");
    expected += viaPrintf(v) + "|";
  }
  EXPECT_EQ(buffer.view(), expected);
}

}  // namespace
}  // namespace kelvor
