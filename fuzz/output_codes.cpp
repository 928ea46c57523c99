// The model's output list: white-space separated whole numbers; anything else fails naming the
// entry.
#include "context/failure.hpp"
#include "context/readers.hpp"
#include "fuzz/fuzz_file.hpp"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  try {
    const auto codes = kelvor::readOutputCodes(asFile(asText(data, size), "kelvor_03.ops"));
    require(codes.size() <= size / 2 + 1, "at most one code per two bytes");
    for (double c : codes) require(std::isfinite(c) && std::trunc(c) == c, "every code is a whole number");
  } catch (const kelvor::Failure& f) {
    require(std::string_view(f.what()).find("kelvor_03.ops\"") != std::string_view::npos, "the failure names the file");
  }
  return 0;
}
