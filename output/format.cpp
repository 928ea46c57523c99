#include "output/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvor {
namespace {

char* copyText(const char* text, char* out) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

char* appendFixed6(double v, char* out) {
  if (std::isnan(v)) return copyText(std::signbit(v) ? "-nan" : "nan", out);
  if (std::isinf(v)) return copyText(v < 0 ? "-inf" : "inf", out);
  // Fixed notation at precision 6 prints the exactly rounded decimal expansion, as printf does,
  // the sign of a negative zero included.
  return std::to_chars(out, out + kMaxFixed6Chars, v, std::chars_format::fixed, 6).ptr;
}

char* OutputBuffer::room(std::size_t bytes) {
  if (bytes_.size() - used_ < bytes) bytes_.resize(std::max(bytes_.size() * 2, used_ + bytes));
  return bytes_.data() + used_;
}

void OutputBuffer::append(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
}

void OutputBuffer::appendRow(const double* values, std::size_t count, char separator) {
  for (std::size_t c = 0; c < count; ++c) {
    appendFixed(values[c]);
    append(separator);
  }
  if (separator != '\n') append('\n');
}

void OutputBuffer::appendTable(const Table& table, std::size_t rows, char separator) {
  if (rows > table.rows()) rows = table.rows();
  // A typical value takes about ten bytes; reserving that much saves most regrowths.
  reserve(used_ + rows * table.cols() * 12 + rows);
  for (std::size_t r = 0; r < rows; ++r) appendRow(table.row(r), table.cols(), separator);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  const char* next = data;
  std::size_t left = size;
  while (left > 0) {
    const ssize_t wrote = ::write(fd, next, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace kelvor
