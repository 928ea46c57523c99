// The output files' "%f" formatting, against printf itself for any 64-bit pattern: the numbers
// every output file is made of, and what the seed reader and the controlling program read back.
#include "fuzz/fuzz_file.hpp"
#include "output/format.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::fuzz;
  if (size < sizeof(double)) return 0;
  double v;
  std::memcpy(&v, data, sizeof v);
  char ours[kelvor::kMaxFixed6Chars];
  char* end = kelvor::appendFixed6(v, ours);
  char theirs[kelvor::kMaxFixed6Chars];
  const int n = std::snprintf(theirs, sizeof theirs, "%f", v);
  require(end - ours == n && std::memcmp(ours, theirs, static_cast<std::size_t>(n)) == 0, "the text is printf's");
  return 0;
}
