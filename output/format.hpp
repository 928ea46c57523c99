// Fast "%f" formatting of numbers and tables into one growing byte buffer that is written out
// whole: no printf in the loop, no allocation per value beyond the buffer's geometric growth.
#pragma once

#include "context/table.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelvor {

// The most bytes appendFixed6 writes: a sign, the 309 integer digits of DBL_MAX, the point and
// six decimals, with room to spare.
inline constexpr std::size_t kMaxFixed6Chars = 330;

// Writes v as printf("%f", v) does (six decimals, no exponent; "inf", "-inf", "nan", "-nan") at
// `out`, which must have room for kMaxFixed6Chars bytes, and returns the end of what it wrote.
char* appendFixed6(double v, char* out);

// Writes all `size` bytes to the file descriptor; false with errno set when it cannot.
bool writeAll(int fd, const char* data, std::size_t size);

// A byte buffer for one output file.
class OutputBuffer {
 public:
  // Room for `bytes` bytes in all, so that appending up to there does not regrow.
  void reserve(std::size_t bytes) {
    if (bytes_.size() < bytes) bytes_.resize(bytes);
  }
  void clear() { used_ = 0; }
  std::size_t size() const { return used_; }
  const char* data() const { return bytes_.data(); }
  std::string_view view() const { return {bytes_.data(), used_}; }

  void append(char c) { *room(1) = c; ++used_; }
  void append(std::string_view text);
  void appendFixed(double v) {
    used_ = static_cast<std::size_t>(appendFixed6(v, room(kMaxFixed6Chars)) - bytes_.data());
  }

  // Every value of the row followed by `separator` ('\t' for rows, '\n' for one-column tables),
  // then a line end when the separator is a tab.
  void appendRow(const double* values, std::size_t count, char separator);
  // The rows [first, last) of `table` (last capped at its row count) in the layout above.
  void appendRows(const Table& table, std::size_t first, std::size_t last, char separator);
  // `rows` rows of `cols` values each, stored one after another at `values`, in the layout above.
  void appendPackedRows(const double* values, std::size_t rows, std::size_t cols, char separator);
  // Every row of `table` up to `rows`.
  void appendTable(const Table& table, std::size_t rows, char separator) { appendRows(table, 0, rows, separator); }

 private:
  // Room for about `rows` more rows of `cols` values.
  void reserveRows(std::size_t rows, std::size_t cols);
  // A pointer to at least `bytes` free bytes after the used ones.
  char* room(std::size_t bytes);

  std::vector<char> bytes_;
  std::size_t used_ = 0;
};

}  // namespace kelvor
