// The output files of a run, written once the solver has returned (or streamed while it runs:
// output/streamed_output_files.hpp).
#pragma once

#include "context/context.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor {

// `name` inside `directory` ("" for the working directory).
std::string pathIn(const std::string& directory, const std::string& name);

// The text goes to a file in pieces of about this size, so a huge table never needs its whole
// text in memory at once; each piece starts on its way to the disk as soon as it is written,
// and small pieces leave the flush at the end only the last one to wait for.
inline constexpr std::size_t kWritePieceBytes = std::size_t{1} << 20;

// Rows of `cols` values per write piece.
std::size_t rowsPerWritePiece(std::size_t cols);

// An output file written from a recording table: a row per line, each value followed by the
// separator ('\t'; '\n' for a one-column file, whose rows then need no line end of their own).
struct TableFile {
  const char* name;
  const Table* table;
  char separator;
};

// The table files of the run, in the order they are written: "Time.txt", "Data.txt", "LD.txt"
// (HAS_LD > 0), "Temp.txt" (HAS_TEMP > 0).
std::vector<TableFile> tableFilesOf(const Context& ctx);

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

// The text of each file that writeOutputFiles(ctx, ubound) writes, in the same order, byte for
// byte: the outputs of a run that writes no files.
struct OutputFileText {
  std::string name;
  std::string text;
};
std::vector<OutputFileText> outputFileTexts(const Context& ctx, std::size_t ubound);

// Writes the files that follow the table files, "Vern.txt" and "ParamVals.txt", as
// writeOutputFiles does.
void writeFilesAfterTables(const Context& ctx, std::size_t ubound, const std::string& directory);

}  // namespace kelvor
