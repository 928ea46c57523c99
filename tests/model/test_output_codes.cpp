// The descriptions of the output codes that names.json carries: their texts are those of the
// code table that the output quantities are tested against, the state each code names is the
// value the code records, and the derived sums are the table's.
#include "model/output_codes.hpp"
#include "model/rates.hpp"
#include "tests/model/expression_tables.hpp"
#include "tests/model/sample_points.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace kelvor::model {
namespace {

TEST(OutputCodes, QuantityTextsAreTheCodeTable) {
  const auto& entries = testing::tables().outputEntries;
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(numOutputCodes));
  for (const auto& e : entries) {
    EXPECT_EQ(std::string(outputCodeInfo(e.number).quantity), e.text) << "code " << e.number;
  }
}

TEST(OutputCodes, TheStateACodeNamesIsTheValueItRecords) {
  testing::SampleSource source(7);
  const testing::SamplePoint s = source.spread();
  const double C = freeC(s.y.data(), s.p.data());
  int stateCodes = 0;
  for (int code = 1; code <= numOutputCodes; ++code) {
    const OutputCodeInfo info = outputCodeInfo(code);
    const double value = outputQuantity(code, s.y.data(), s.p.data(), s.light, C);
    if (info.state >= 0) {
      ++stateCodes;
      EXPECT_EQ(value, s.y[static_cast<std::size_t>(info.state)]) << "code " << code;
      EXPECT_EQ(info.quantity, stateNames[static_cast<std::size_t>(info.state)]) << "code " << code;
    } else {
      EXPECT_NE(info.group, "state") << "code " << code;
    }
  }
  EXPECT_EQ(stateCodes, 83);  // every state is reachable through exactly one code
}

TEST(OutputCodes, DerivedSumsAreTheTableOnes) {
  std::ifstream in(std::string(KELVOR_TEST_DATA_DIR) + "/model/derived.txt");
  ASSERT_TRUE(in);
  std::size_t i = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ASSERT_LT(i, derivedQuantities.size());
    const std::string lead = std::string(derivedQuantities[i].name) + " = ";
    EXPECT_EQ(line, lead + std::string(derivedQuantities[i].definition));
    ++i;
  }
  EXPECT_EQ(i, derivedQuantities.size());
}

TEST(OutputCodes, CodesOutsideTheTableAreRefused) {
  for (int code : {0, -1, numOutputCodes + 1}) {
    EXPECT_THROW(outputCodeInfo(code), std::out_of_range) << code;
  }
}

}  // namespace
}  // namespace kelvor::model
