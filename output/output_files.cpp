/*
 * Turns the recording tables and text lines of a run into its output files, either on disk or as
 * strings in memory. Both routes take their list of tables from tableFilesOf and format rows
 * through formatRows, which fills an OutputBuffer piece by piece and passes it to a drain: one
 * drain writes to a ReplacementFile, the other appends to a string. One buffer is shared by
 * successive files, so each step has to leave it empty for the next. On disk, a file gets its real
 * name only at commit, after its last piece.
 */
#include "output/output_files.hpp"

#include "output/format.hpp"
#include "output/replacement_file.hpp"

#include <algorithm>

namespace kelvor {
namespace {

// Number of rows to write of a table: the recorded ones, at most ubound.
std::size_t rowsOf(const Table& table, std::size_t ubound) { return std::min(table.rows(), ubound); }

// The first `rows` rows of `table`, one line per row ('\t' after each value) or one value per line
// ('\n'), formatted into the buffer a write piece at a time and handed to `drain` (which empties
// the buffer).
template <class Drain>
void formatRows(OutputBuffer& buffer, const Table& table, std::size_t rows, char separator, Drain drain) {
  const std::size_t rowsPerChunk = rowsPerWritePiece(table.cols());
  for (std::size_t first = 0; first < rows; first += rowsPerChunk) {
    // The cap keeps the last piece within `rows`, since appendRows itself stops only at the
    // table's own row count.
    buffer.appendRows(table, first, std::min(rows, first + rowsPerChunk), separator);
    drain(buffer);
  }
}

void writeRows(ReplacementFile& file, OutputBuffer& buffer, const Table& table, std::size_t rows, char separator) {
  formatRows(buffer, table, rows, separator, [&file](OutputBuffer& b) { file.drain(b); });
}

// The first line of ParamVals.txt: the numbers of the perturbed parameters.
void appendParamValsHeader(OutputBuffer& buffer, const Context& ctx) {
  // The numbers go through the same "%f" formatting as the values, so parameter 3 appears as
  // "3.000000" and a tab.
  for (int number : ctx.PETURBED_PARAMS) {
    buffer.appendFixed(static_cast<double>(number));
    buffer.append('\t');
  }
  buffer.append('\n');
}

// Appends what the buffer holds to `text` and empties the buffer.
void drainInto(std::string& text, OutputBuffer& buffer) {
  text.append(buffer.view());
  buffer.clear();
}

std::string tableText(const Table& table, std::size_t rows, char separator, OutputBuffer& buffer) {
  std::string text;
  formatRows(buffer, table, rows, separator, [&text](OutputBuffer& b) { drainInto(text, b); });
  return text;
}

void writeTableFile(const std::string& path, const Table& table, std::size_t ubound, char separator,
                    OutputBuffer& buffer) {
  ReplacementFile file(path);
  writeRows(file, buffer, table, rowsOf(table, ubound), separator);
  file.commit();
}

void writeVernFile(const std::string& path, const std::vector<std::string>& lines) {
  ReplacementFile file(path);
  // Nothing is added between the strings, so any line end must already be in them; `ubound` does
  // not limit them either.
  for (const std::string& line : lines) file.write(line);
  file.commit();
}

void writeParamValsFile(const std::string& path, const Context& ctx, std::size_t ubound, OutputBuffer& buffer) {
  ReplacementFile file(path);
  appendParamValsHeader(buffer, ctx);
  // Drained here because formatRows never calls its drain for zero rows: the header would then
  // miss the file and stay in the buffer.
  file.drain(buffer);
  writeRows(file, buffer, ctx.PARAMETERS, rowsOf(ctx.PARAMETERS, ubound), '\t');
  file.commit();
}

void writeFilesAfterTables(const Context& ctx, std::size_t ubound, const std::string& directory,
                           OutputBuffer& buffer) {
  if (ctx.HAS_VERN > 0) writeVernFile(pathIn(directory, "Vern.txt"), ctx.VERN_VALS);
  if (!ctx.PETURBED_PARAMS.empty()) writeParamValsFile(pathIn(directory, "ParamVals.txt"), ctx, ubound, buffer);
}

}  // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::size_t rowsPerWritePiece(std::size_t cols) {
  // Estimates 12 bytes per value and one for the line end: 10 columns give 1048576 / 121 = 8665
  // rows. From 87382 columns on the quotient is 0, and the minimum of 1 keeps the loop in
  // formatRows advancing.
  return std::max<std::size_t>(1, kWritePieceBytes / (cols * 12 + 1));
}

// The entries point at tables inside `ctx`, which must outlive the list.
std::vector<TableFile> tableFilesOf(const Context& ctx) {
  std::vector<TableFile> files = {{"Time.txt", &ctx.TIME_POINTS, '\n'}, {"Data.txt", &ctx.RESULTS, '\t'}};
  if (ctx.HAS_LD > 0) files.push_back({"LD.txt", &ctx.LD_CYCLE, '\t'});
  if (ctx.HAS_TEMP > 0) files.push_back({"Temp.txt", &ctx.TEMP_CYCLE, '\n'});
  return files;
}

void replaceFile(const std::string& path, std::string_view bytes) {
  ReplacementFile file(path);
  file.write(bytes);
  file.commit();
}

void writeOutputFiles(const Context& ctx, std::size_t ubound, const std::string& directory) {
  OutputBuffer buffer;  // one buffer, reused by every file
  for (const TableFile& f : tableFilesOf(ctx))
    writeTableFile(pathIn(directory, f.name), *f.table, ubound, f.separator, buffer);
  writeFilesAfterTables(ctx, ubound, directory, buffer);
}

void writeFilesAfterTables(const Context& ctx, std::size_t ubound, const std::string& directory) {
  OutputBuffer buffer;
  writeFilesAfterTables(ctx, ubound, directory, buffer);
}

// Repeats the file order and conditions of the writing route, so a change to either has to be made
// in both.
std::vector<OutputFileText> outputFileTexts(const Context& ctx, std::size_t ubound) {
  OutputBuffer buffer;
  std::vector<OutputFileText> texts;
  for (const TableFile& f : tableFilesOf(ctx))
    texts.push_back({f.name, tableText(*f.table, rowsOf(*f.table, ubound), f.separator, buffer)});
  if (ctx.HAS_VERN > 0) {
    std::string vern;
    for (const std::string& line : ctx.VERN_VALS) vern += line;
    texts.push_back({"Vern.txt", std::move(vern)});
  }
  if (!ctx.PETURBED_PARAMS.empty()) {
    appendParamValsHeader(buffer, ctx);
    std::string params(buffer.view());
    // The header is already copied into `params`; left in the buffer, it would come out again
    // ahead of the rows.
    buffer.clear();
    params += tableText(ctx.PARAMETERS, rowsOf(ctx.PARAMETERS, ubound), '\t', buffer);
    texts.push_back({"ParamVals.txt", std::move(params)});
  }
  return texts;
}

}  // namespace kelvor
