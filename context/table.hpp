// A recording table: rows of a fixed number of columns, appended one at a time. Rows are stored
// in blocks of a fixed number of rows, so that a growing table never copies the rows it already
// holds and touches no more memory than its rows need. Room for a preset number of rows is
// reserved up front.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace kelvor {

class Table {
 public:
  std::size_t cols() const { return columns_; }
  std::size_t rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  const double* row(std::size_t r) const { return blocks_[r / rowsPerBlock].get() + (r % rowsPerBlock) * columns_; }
  double* row(std::size_t r) { return blocks_[r / rowsPerBlock].get() + (r % rowsPerBlock) * columns_; }
  double at(std::size_t r, std::size_t c) const { return row(r)[c]; }

  // An empty table of `columns` columns with room for `presetRows` rows.
  void create(std::size_t columns, std::size_t presetRows) {
    columns_ = columns;
    rows_ = 0;
    blocks_.clear();
    firstBlockRows_ = std::max<std::size_t>(1, std::min(presetRows, rowsPerBlock));
    blocks_.reserve(presetRows / rowsPerBlock + 1);
    if (presetRows > 0) addBlock();
  }
  void appendRow(const double* src) {
    if (rows_ == capacity()) addBlock();
    std::copy(src, src + columns_, row(rows_));
    ++rows_;
  }
  void truncate(std::size_t keepRows) {
    if (rows_ > keepRows) rows_ = keepRows;
  }

 private:
  static constexpr std::size_t rowsPerBlock = 4096;

  std::size_t capacity() const {
    if (blocks_.empty()) return 0;
    return (blocks_.size() - 1) * rowsPerBlock + (blocks_.size() == 1 ? firstBlockRows_ : rowsPerBlock);
  }
  // The first block holds the preset rows (up to a whole block); a table that outgrows it gets
  // whole blocks, and its first block is widened to a whole block first.
  void addBlock() {
    if (blocks_.size() == 1 && firstBlockRows_ < rowsPerBlock) {
      auto wider = std::make_unique<double[]>(rowsPerBlock * std::max<std::size_t>(columns_, 1));
      std::copy(blocks_[0].get(), blocks_[0].get() + rows_ * columns_, wider.get());
      blocks_[0] = std::move(wider);
      firstBlockRows_ = rowsPerBlock;
      return;
    }
    const std::size_t blockRows = blocks_.empty() ? firstBlockRows_ : rowsPerBlock;
    blocks_.push_back(std::make_unique_for_overwrite<double[]>(blockRows * std::max<std::size_t>(columns_, 1)));
  }

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::size_t firstBlockRows_ = 1;
  std::vector<std::unique_ptr<double[]>> blocks_;
};

}  // namespace kelvor
