// A recording table: rows of a fixed number of columns, appended one at a time. Rows are stored
// in blocks of about 256 Ki values (a huge page), so that a growing table copies only the rows of its first
// block and takes no more memory than its rows need. Room for a preset number of rows is
// reserved up front.
#pragma once

#include "context/table_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kelvor {

class Table {
 public:
  std::size_t cols() const { return columns_; }
  std::size_t rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  const double* row(std::size_t r) const { return blocks_[r / blockRows_].get() + (r % blockRows_) * columns_; }
  double* row(std::size_t r) { return blocks_[r / blockRows_].get() + (r % blockRows_) * columns_; }
  double at(std::size_t r, std::size_t c) const { return row(r)[c]; }

  // An empty table of `columns` columns with room for `presetRows` rows.
  void create(std::size_t columns, std::size_t presetRows) {
    columns_ = columns;
    rows_ = 0;
    blocks_.clear();
    // A block holds about the same number of values whatever the width, so that a table of very
    // wide rows does not take a block of thousands of them for its first few.
    blockRows_ = std::max<std::size_t>(1, blockValues / std::max<std::size_t>(columns_, 1));
    firstBlockRows_ = std::max<std::size_t>(1, std::min(presetRows, blockRows_));
    blocks_.reserve(presetRows / blockRows_ + 1);
    if (presetRows > 0) addBlock();
  }
  void appendRow(const double* src) {
    if (rows_ == capacity()) addBlock();
    std::copy(src, src + columns_, row(rows_));
    ++rows_;
  }
  // The rows that will not move again: all of them once the first block has its full size (only
  // a first block smaller than that is copied when it grows), none before. Another thread may
  // read them through their pointers while rows are appended after them.
  std::size_t settledRows() const { return blocks_.size() >= 2 || firstBlockRows_ == blockRows_ ? rows_ : 0; }
  // How many rows from row r on lie in r's block, so are contiguous at row(r) (up to rows()).
  std::size_t contiguousRowsFrom(std::size_t r) const { return blockRows_ - r % blockRows_; }
  // Where the table takes its full-size blocks from when set: a source that may have one ready,
  // its pages already touched, so that the thread appending rows does not wait for the kernel to
  // clear them. An empty block from it means none: the table allocates its own.
  using BlockSource = std::function<TableBlock(std::size_t values)>;
  void setBlockSource(BlockSource source) { blockSource_ = std::move(source); }
  // The values of a full-size block.
  std::size_t fullBlockValues() const { return blockRows_ * columns_; }
  void truncate(std::size_t keepRows) {
    if (rows_ > keepRows) rows_ = keepRows;
  }

 private:
  static constexpr std::size_t blockValues = std::size_t{1} << 18;

  std::size_t capacity() const {
    if (blocks_.empty()) return 0;
    return (blocks_.size() - 1) * blockRows_ + (blocks_.size() == 1 ? firstBlockRows_ : blockRows_);
  }
  // The first block holds the preset rows (up to a whole block); a table that outgrows it has its
  // first block doubled until it is a whole block, then gets whole blocks.
  void addBlock() {
    if (blocks_.size() == 1 && firstBlockRows_ < blockRows_) {
      const std::size_t widerRows = std::min(2 * firstBlockRows_, blockRows_);
      TableBlock wider = allocateTableBlock(widerRows * columns_);
      std::copy(blocks_[0].get(), blocks_[0].get() + rows_ * columns_, wider.get());
      blocks_[0] = std::move(wider);
      firstBlockRows_ = widerRows;
      return;
    }
    const std::size_t rowsInBlock = blocks_.empty() ? firstBlockRows_ : blockRows_;
    blocks_.push_back(newBlock(rowsInBlock * columns_));
  }
  TableBlock newBlock(std::size_t values) {
    if (blockSource_) {
      if (TableBlock ready = blockSource_(values)) return ready;
    }
    return allocateTableBlock(values);
  }

  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::size_t blockRows_ = 1;
  std::size_t firstBlockRows_ = 1;
  std::vector<TableBlock> blocks_;
  BlockSource blockSource_;
};

}  // namespace kelvor
