// The return-message file through which the controlling program learns how a run ended.
#pragma once

#include <string>

namespace kelvor {

// Writes `s` exactly (no line end added) as "ReturnMsg.txt" in the working directory, replacing
// the file. Fails naming the file when it cannot be written.
void ReturnMsg(const std::string& s);

// The same into `directory` ("" for the working directory).
void writeReturnMsg(const std::string& directory, const std::string& s);

}  // namespace kelvor
