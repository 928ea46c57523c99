// What the program says of itself to a person: `kelvor_03 --help` and `kelvor_03 --version`.
#pragma once

#include <string>

namespace kelvor {

inline constexpr const char* kVersion = "1.0.0";

// The help text: usage, the files read and written, the exit statuses.
std::string helpText();

}  // namespace kelvor
