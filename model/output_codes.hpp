// What each output code records, as text: the names the front end and readers of a run's
// columns go by. The computation itself is outputQuantity (rates.hpp); a test evaluates
// these texts over a run's states and compares them with the columns the run recorded.
#pragma once

#include "model/layout.hpp"

#include <array>
#include <string_view>

namespace kelvor::model {

struct OutputCodeInfo {
  int code;                   // 1..numOutputCodes
  std::string_view quantity;  // the expression, over the names of layout.hpp, C and LD_VAL(1)
  std::string_view group;     // the group of the code table the code belongs to
  int state;                  // the 0-based state the code reports, or -1 for a flux or rate term
};

// The description of code 1..numOutputCodes; throws std::out_of_range for any other code.
OutputCodeInfo outputCodeInfo(int code);

// The derived quantities that the expressions use, with their defining sums.
struct DerivedQuantity {
  std::string_view name;
  std::string_view definition;
};
extern const std::array<DerivedQuantity, 2> derivedQuantities;

}  // namespace kelvor::model
