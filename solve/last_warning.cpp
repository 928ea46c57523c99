/*
 * Keeps one warning in a function-local static, built on first use, that clearing, raising and
 * reading share.
 */
#include "solve/last_warning.hpp"

#include <utility>

namespace kelvor {

namespace {

LastWarning& record() {
  static LastWarning warning;
  return warning;
}

}  // namespace

void clearLastWarning() { record() = LastWarning{}; }

void raiseWarning(std::string text, std::string identifier) {
  record() = LastWarning{std::move(text), std::move(identifier)};
}

// The reference is to the live record, so a later raise or clear changes it.
const LastWarning& lastWarning() { return record(); }

}  // namespace kelvor
