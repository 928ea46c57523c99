// Params.txt and States.txt: the numbers from the start up to the first text that is not one.
// Checked against the numbers found by taking the text apart at white space independently.
#include "context/numbers.hpp"
#include "context/readers.hpp"
#include "fuzz/fuzz_file.hpp"

#include <cmath>
#include <vector>

namespace {

// The leading numbers of `text`, each token scanned on its own: a token that is a number with
// text after it ("1,5") gives its number and ends the stream.
std::vector<double> leadingNumbers(std::string_view text) {
  std::vector<double> values;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && kelvor::isWhiteSpace(text[pos])) ++pos;
    if (pos == text.size()) return values;
    const auto scan = kelvor::scanNumber(text.substr(pos));
    if (!scan) return values;
    values.push_back(scan->value);
    pos += scan->length;
  }
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  const std::string_view text = asText(data, size);
  const auto values = kelvor::readNumberStream(asFile(text, "Params.txt"));
  const auto expected = leadingNumbers(text);
  require(values.size() == expected.size(), "the stream holds the leading numbers");
  for (std::size_t k = 0; k < values.size(); ++k) require(same(values[k], expected[k]), "each number read as scanned");
  return 0;
}
