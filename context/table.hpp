// A recording table: rows of a fixed number of columns, stored row after row, that grows
// geometrically as rows are appended. Room for a preset number of rows is reserved up front.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvor {

class Table {
 public:
  std::size_t cols() const { return columns_; }
  std::size_t rows() const { return rows_; }
  const double* row(std::size_t r) const { return values_.data() + r * columns_; }
  double* row(std::size_t r) { return values_.data() + r * columns_; }
  double at(std::size_t r, std::size_t c) const { return values_[r * columns_ + c]; }
  bool empty() const { return rows_ == 0; }

  // An empty table of `columns` columns with room for `presetRows` rows.
  void create(std::size_t columns, std::size_t presetRows) {
    columns_ = columns;
    rows_ = 0;
    values_.clear();
    values_.reserve(columns * presetRows);
  }
  void appendRow(const double* src) {
    values_.insert(values_.end(), src, src + columns_);
    ++rows_;
  }
  void truncate(std::size_t keepRows) {
    if (rows_ > keepRows) {
      values_.resize(keepRows * columns_);
      rows_ = keepRows;
    }
  }

 private:
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::vector<double> values_;
};

}  // namespace kelvor
