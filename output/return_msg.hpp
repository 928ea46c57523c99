// The return-message file: "ReturnMsg.txt" holds the most recent message of the run.
#pragma once

#include <string>

namespace kelvor {

// Replaces "ReturnMsg.txt" with s exactly, no line end added; throws Failure when it cannot.
void ReturnMsg(const std::string& s);

}  // namespace kelvor
