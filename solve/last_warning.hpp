// The process's one last-warning record: the text and the identifier of the most recent warning.
// Any code may raise a warning, which overwrites both; the limit-cycle search clears the record
// before it calls the boundary value solver and reads the identifier afterwards to tell a
// converged search from one that returned after an identified warning.
#pragma once

#include <string>

namespace kelvor {

struct LastWarning {
  std::string text;
  std::string identifier;
};

// Empties both fields.
void clearLastWarning();

// Records a warning; the identifier may be empty (a warning with text only).
void raiseWarning(std::string text, std::string identifier);

const LastWarning& lastWarning();

}  // namespace kelvor
