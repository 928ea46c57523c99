// Vern.txt: every line with its line end, byte for byte, so the lines put together are the file.
#include "context/readers.hpp"
#include "fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  const std::string_view text = asText(data, size);
  const auto lines = kelvor::readVernLines(asFile(text, "Vern.txt"));
  std::string joined;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    require(!lines[k].empty(), "no line is empty: each holds at least its line end");
    require(lines[k].find('\n') == std::string::npos || lines[k].find('\n') == lines[k].size() - 1,
            "a line end only at the end of a line");
    joined += lines[k];
  }
  require(joined == text, "the lines put together are the file");
  return 0;
}
