// The output files of a run, written once the solver has returned.
#pragma once

#include "context/context.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvor {

// `name` inside `directory` ("" for the working directory).
std::string pathIn(const std::string& directory, const std::string& name);

// Writes `bytes` as the file `path`: first under a fresh temporary name in the same directory
// (output/temporary_files.hpp), then renamed into place, so the real name never holds a
// half-written file. Fails naming `path` and the system's reason.
void replaceFile(const std::string& path, std::string_view bytes);

// Writes, from the first `ubound` rows of the recording tables, in this order: "Time.txt",
// "Data.txt", "LD.txt" (HAS_LD > 0), "Temp.txt" (HAS_TEMP > 0), "Vern.txt" (HAS_VERN > 0) and
// "ParamVals.txt" (perturbed parameters). Numbers as "%f", rows "%f\t" per value then "\n".
// `directory` is prefixed to each name (empty: the working directory). A file that cannot be
// written fails naming it; the files before it stay written.
void writeOutputFiles(const Context& ctx, std::size_t ubound, const std::string& directory = "");

}  // namespace kelvor
