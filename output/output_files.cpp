#include "output/output_files.hpp"

#include "context/failure.hpp"
#include "output/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvor {
namespace {

[[noreturn]] void failToWrite(const std::string& path, int error) {
  throw Failure("Could not write \"" + path + "\": " + std::strerror(error) + ".");
}

// Number of rows to write of a table: the recorded ones, at most ubound.
std::size_t rowsOf(const Table& table, std::size_t ubound) { return std::min(table.rows(), ubound); }

void writeColumnFile(const std::string& path, const Table& table, std::size_t ubound, OutputBuffer& buffer) {
  buffer.clear();
  buffer.appendTable(table, rowsOf(table, ubound), '\n');
  replaceFile(path, buffer.view());
}

void writeRowsFile(const std::string& path, const Table& table, std::size_t ubound, OutputBuffer& buffer) {
  buffer.clear();
  buffer.appendTable(table, rowsOf(table, ubound), '\t');
  replaceFile(path, buffer.view());
}

void writeVernFile(const std::string& path, const std::vector<std::string>& lines, OutputBuffer& buffer) {
  buffer.clear();
  for (const std::string& line : lines) buffer.append(line);
  replaceFile(path, buffer.view());
}

void writeParamValsFile(const std::string& path, const Context& ctx, std::size_t ubound, OutputBuffer& buffer) {
  buffer.clear();
  for (int number : ctx.PETURBED_PARAMS) {
    buffer.appendFixed(static_cast<double>(number));
    buffer.append('\t');
  }
  buffer.append('\n');
  buffer.appendTable(ctx.PARAMETERS, rowsOf(ctx.PARAMETERS, ubound), '\t');
  replaceFile(path, buffer.view());
}

}  // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string temporaryPathFor(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".partial-" + std::to_string(::getpid());
}

void replaceFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporaryPathFor(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) failToWrite(path, errno);
  const bool wrote = writeAll(fd, bytes.data(), bytes.size());
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  const int closeError = errno;
  if (!wrote || !closed) {
    ::unlink(temporary.c_str());
    failToWrite(path, !wrote ? writeError : closeError);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    failToWrite(path, renameError);
  }
}

void writeOutputFiles(const Context& ctx, std::size_t ubound, const std::string& directory) {
  OutputBuffer buffer;  // one buffer, reused by every file
  writeColumnFile(pathIn(directory, "Time.txt"), ctx.TIME_POINTS, ubound, buffer);
  writeRowsFile(pathIn(directory, "Data.txt"), ctx.RESULTS, ubound, buffer);
  if (ctx.HAS_LD > 0) writeRowsFile(pathIn(directory, "LD.txt"), ctx.LD_CYCLE, ubound, buffer);
  if (ctx.HAS_TEMP > 0) writeColumnFile(pathIn(directory, "Temp.txt"), ctx.TEMP_CYCLE, ubound, buffer);
  if (ctx.HAS_VERN > 0) writeVernFile(pathIn(directory, "Vern.txt"), ctx.VERN_VALS, buffer);
  if (!ctx.PETURBED_PARAMS.empty()) writeParamValsFile(pathIn(directory, "ParamVals.txt"), ctx, ubound, buffer);
}

}  // namespace kelvor
