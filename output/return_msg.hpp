// The return-message file through which the controlling program learns how a run ended.
#pragma once

#include <cstddef>
#include <string>

namespace kelvor {

// Writes `s` exactly (no line end added) as "ReturnMsg.txt" in the working directory, replacing
// the file. Fails naming the file when it cannot be written.
void ReturnMsg(const std::string& s);

// The same into `directory` ("" for the working directory).
void writeReturnMsg(const std::string& directory, const std::string& s);

// The same for a signal handler: async-signal-safe, no allocation, no exception; false when the
// file could not be written.
bool ReturnMsgFromSignalHandler(const char* text, std::size_t size);

}  // namespace kelvor
