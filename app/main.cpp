// Process entry: answers --help and --version, refuses a fourth argument before anything is
// read, then hands the arguments to the main function.
#include "app/kelvor_03.hpp"
#include "app/usage.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kelvor::helpText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kelvor_03 %s\n", kelvor::kVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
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
