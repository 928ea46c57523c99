// The library's one way of writing a number into a message: printf's "%.<digits>g" (17 digits
// read back as the same double; 3 are enough for a residual). Internal to the solver library.
#pragma once

#include <cstdio>
#include <string>

namespace odesuite::detail {

inline std::string numberText(double v, int digits) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*g", digits, v);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace odesuite::detail
