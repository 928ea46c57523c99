// The number notation of every reader, against the C library: a text made only of digits,
// signs, points and exponent letters that the notation takes whole reads as strtod reads it
// (strtod also takes hexadecimal and "nan(...)", which such a text cannot hold); a scan never
// runs past the text and reads back alike from its own length; a whole number is integral.
#include "context/numbers.hpp"
#include "fuzz/fuzz_file.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

bool decimalCharactersOnly(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  const std::string_view text = asText(data, size);
  const auto scan = kelvor::scanNumber(text);
  if (scan) {
    require(scan->length > 0 && scan->length <= text.size(), "a scan takes part of the text");
    const auto again = kelvor::parseNumberText(text.substr(0, scan->length));
    require(again && same(*again, scan->value), "the scanned prefix reads back alike");
    const auto twice = kelvor::scanNumber(text.substr(0, scan->length));
    require(twice && twice->length == scan->length, "the scanned prefix is scanned whole");
  }
  const auto whole = kelvor::parseNumberText(text);
  if (whole && decimalCharactersOnly(text) && !text.empty()) {
    const std::string copy(text);
    char* end = nullptr;
    const double expected = std::strtod(copy.c_str(), &end);
    require(end == copy.c_str() + copy.size(), "strtod takes the whole text too");
    require(same(*whole, expected), "the value is strtod's, overflow to infinity and underflow to zero included");
  }
  if (const auto integral = kelvor::parseWholeNumber(text)) {
    require(std::isfinite(*integral) && std::trunc(*integral) == *integral, "a whole number is integral");
  }
  require(std::isnan(kelvor::parseNumber(text)) == (!whole || std::isnan(*whole)), "NaN exactly for what is no number");
  return 0;
}
