#include "output/output_files.hpp"

#include "context/failure.hpp"
#include "output/format.hpp"
#include "output/temporary_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kelvor {
namespace {

[[noreturn]] void failToWrite(const std::string& path, int error) {
  throw Failure("Could not write \"" + path + "\": " + std::strerror(error) + ".");
}

// An output file under construction: written under a temporary name of its own, renamed into
// place by commit(); removed when it is dropped without a commit (a failure on the way).
class ReplacementFile {
 public:
  explicit ReplacementFile(std::string path) : path_(std::move(path)) {
    fd_ = createTemporaryFile(path_.c_str(), temporary_.data());
    if (fd_ < 0) failToWrite(path_, errno);
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile() {
    if (fd_ >= 0) discardTemporaryFile(fd_, temporary_.data());
  }

  // Appends the bytes and starts their way to the disk.
  void write(std::string_view bytes) {
    if (!writeAll(fd_, bytes.data(), bytes.size())) failToWrite(path_, errno);
    startWriteback(fd_, written_, bytes.size());
    written_ += bytes.size();
  }
  // Writes what the buffer holds and empties it.
  void drain(OutputBuffer& buffer) {
    write(buffer.view());
    buffer.clear();
  }
  void commit() {
    const int fd = fd_;
    fd_ = -1;
    if (commitTemporaryFile(fd, temporary_.data(), path_.c_str()) != 0) failToWrite(path_, errno);
  }

 private:
  std::string path_;
  std::array<char, kMaxTemporaryPath> temporary_{};
  int fd_ = -1;
  std::size_t written_ = 0;
};

// The text goes to the file in pieces of about this size, so a huge table never needs its whole
// text in memory at once; each piece starts on its way to the disk as soon as it is written,
// and small pieces leave the flush at the end only the last one to wait for.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Number of rows to write of a table: the recorded ones, at most ubound.
std::size_t rowsOf(const Table& table, std::size_t ubound) { return std::min(table.rows(), ubound); }

// The first `rows` rows of `table`, one line per row ('\t' after each value) or one value per line
// ('\n'), appended to the file through the buffer.
void writeRows(ReplacementFile& file, OutputBuffer& buffer, const Table& table, std::size_t rows, char separator) {
  const std::size_t rowsPerChunk = std::max<std::size_t>(1, kChunkBytes / (table.cols() * 12 + 1));
  for (std::size_t first = 0; first < rows; first += rowsPerChunk) {
    buffer.appendRows(table, first, std::min(rows, first + rowsPerChunk), separator);
    file.drain(buffer);
  }
}

void writeTableFile(const std::string& path, const Table& table, std::size_t ubound, char separator,
                    OutputBuffer& buffer) {
  ReplacementFile file(path);
  writeRows(file, buffer, table, rowsOf(table, ubound), separator);
  file.commit();
}

void writeVernFile(const std::string& path, const std::vector<std::string>& lines) {
  ReplacementFile file(path);
  for (const std::string& line : lines) file.write(line);
  file.commit();
}

void writeParamValsFile(const std::string& path, const Context& ctx, std::size_t ubound, OutputBuffer& buffer) {
  ReplacementFile file(path);
  for (int number : ctx.PETURBED_PARAMS) {
    buffer.appendFixed(static_cast<double>(number));
    buffer.append('\t');
  }
  buffer.append('\n');
  file.drain(buffer);
  writeRows(file, buffer, ctx.PARAMETERS, rowsOf(ctx.PARAMETERS, ubound), '\t');
  file.commit();
}

}  // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

void replaceFile(const std::string& path, std::string_view bytes) {
  ReplacementFile file(path);
  file.write(bytes);
  file.commit();
}

void writeOutputFiles(const Context& ctx, std::size_t ubound, const std::string& directory) {
  OutputBuffer buffer;  // one buffer, reused by every file
  writeTableFile(pathIn(directory, "Time.txt"), ctx.TIME_POINTS, ubound, '\n', buffer);
  writeTableFile(pathIn(directory, "Data.txt"), ctx.RESULTS, ubound, '\t', buffer);
  if (ctx.HAS_LD > 0) writeTableFile(pathIn(directory, "LD.txt"), ctx.LD_CYCLE, ubound, '\t', buffer);
  if (ctx.HAS_TEMP > 0) writeTableFile(pathIn(directory, "Temp.txt"), ctx.TEMP_CYCLE, ubound, '\n', buffer);
  if (ctx.HAS_VERN > 0) writeVernFile(pathIn(directory, "Vern.txt"), ctx.VERN_VALS);
  if (!ctx.PETURBED_PARAMS.empty()) writeParamValsFile(pathIn(directory, "ParamVals.txt"), ctx, ubound, buffer);
}

}  // namespace kelvor
