// Settings.txt: one (key, value) per non-blank line, split at the line's first "=".
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "fuzz/fuzz_file.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  const std::string_view text = asText(data, size);
  // Nothing is caught here, so an exception from the reader on any input ends the target as a
  // finding.
  const auto settings = kelvor::readSettings(asFile(text, "Settings.txt"));
  // The added one counts a last line without a line end: two settings separated by a single line
  // end give 1 + 1 = 2 lines.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  require(settings.size() <= lines, "no more settings than lines");
  for (const auto& [key, value] : settings) {
    require(key.find('=') == std::string::npos, "a key holds no \"=\"");
    require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "keys and values are one line");
    require(key.size() + value.size() <= size, "a setting is a part of its line");
  }
  return 0;
}
