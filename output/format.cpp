#include "output/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kelvor {
namespace {

char* copyText(const char* text, char* out) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

// Below this magnitude the integer part and the millionths fit integers exactly.
constexpr double kFastLimit = 1e15;

// The millionths of `fraction` (in [0, 1)) rounded to nearest, ties to even, as printf rounds the
// exact value. Rounding is monotone, so comparing the rounded product with units + 0.5 decides as
// the exact product would; only at equality does the product's rounding error (exact by fma)
// break the tie. Integer conversions truncate, which is floor for these non-negative values.
std::int64_t roundedMillionths(double fraction) {
  const double scaled = fraction * 1e6;
  const std::int64_t units = static_cast<std::int64_t>(scaled);
  const double rest = scaled - static_cast<double>(units);
  if (rest == 0.5) [[unlikely]] {
    const double error = std::fma(fraction, 1e6, -scaled);
    const bool up = error > 0 || (error == 0 && (units & 1) != 0);
    return units + (up ? 1 : 0);
  }
  return units + (rest > 0.5 ? 1 : 0);  // without a branch: which way it goes is random
}

// "00" to "99": two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* appendPair(unsigned pair, char* out) {
  std::memcpy(out, &kDigitPairs[2 * pair], 2);
  return out + 2;
}

char* appendFixed6Fast(double v, char* out) {
  if (std::signbit(v)) *out++ = '-';
  const double magnitude = std::fabs(v);
  // Signed conversions: a single instruction each way, and the magnitudes here fit.
  std::int64_t integer = static_cast<std::int64_t>(magnitude);
  std::int64_t millionths = roundedMillionths(magnitude - static_cast<double>(integer));
  if (millionths == 1000000) {
    ++integer;
    millionths = 0;
  }
  if (integer < 10) *out++ = static_cast<char>('0' + integer);
  else if (integer < 100) out = appendPair(static_cast<unsigned>(integer), out);
  else out = std::to_chars(out, out + 20, integer).ptr;
  *out++ = '.';
  const auto m = static_cast<unsigned>(millionths);
  out = appendPair(m / 10000, out);
  out = appendPair(m / 100 % 100, out);
  return appendPair(m % 100, out);
}

}  // namespace

char* appendFixed6(double v, char* out) {
  if (std::isnan(v)) return copyText(std::signbit(v) ? "-nan" : "nan", out);
  if (std::isinf(v)) return copyText(v < 0 ? "-inf" : "inf", out);
  if (std::fabs(v) < kFastLimit) return appendFixed6Fast(v, out);
  // Fixed notation at precision 6 prints the exactly rounded decimal expansion, as printf does.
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
  // Room for the longest text of a group of values once, then they go in through a plain
  // pointer; groups, so that a very wide row does not ask for hundreds of bytes per value.
  constexpr std::size_t kGroup = 64;
  for (std::size_t first = 0; first < count; first += kGroup) {
    const std::size_t last = std::min(count, first + kGroup);
    char* const start = room((last - first) * (kMaxFixed6Chars + 1) + 1);
    char* out = start;
    for (std::size_t c = first; c < last; ++c) {
      out = appendFixed6(values[c], out);
      *out++ = separator;
    }
    used_ += static_cast<std::size_t>(out - start);
  }
  if (separator != '\n') append('\n');
}

void OutputBuffer::appendRows(const Table& table, std::size_t first, std::size_t last, char separator) {
  last = std::min(last, table.rows());
  if (first >= last) return;
  reserveRows(last - first, table.cols());
  for (std::size_t r = first; r < last; ++r) appendRow(table.row(r), table.cols(), separator);
}

void OutputBuffer::appendPackedRows(const double* values, std::size_t rows, std::size_t cols, char separator) {
  reserveRows(rows, cols);
  for (std::size_t r = 0; r < rows; ++r) appendRow(values + r * cols, cols, separator);
}

void OutputBuffer::reserveRows(std::size_t rows, std::size_t cols) {
  // A typical value takes about ten bytes; reserving that much saves most regrowths.
  reserve(used_ + rows * (cols * 12 + 1));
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
