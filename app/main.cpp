// Process entry: refuses a fourth argument before anything is read, then hands the arguments to
// the main function.
#include "app/kelvor_03.hpp"

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc - 1 > 3) {
    std::fputs(
        "Run-time Error: File: kelvor_03 Line: 1 Column: 1 The function \"kelvor_03\" was called with more than "
        "the declared number of inputs (3).\n",
        stderr);
    return 2;
  }
  auto arg = [&](int i) { return i < argc ? std::optional<std::string>(argv[i]) : std::nullopt; };
  return kelvor::kelvor_03(arg(1), arg(2), arg(3));
}
