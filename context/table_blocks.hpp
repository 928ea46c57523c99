// Storage for the blocks of a recording table. A block of about a huge page (2 MiB) or more is
// placed on a huge-page boundary and the kernel is asked to back it with huge pages, so that
// filling a table of many rows takes one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace kelvor {

struct TableBlockRelease {
  void operator()(double* block) const { std::free(block); }
};
using TableBlock = std::unique_ptr<double[], TableBlockRelease>;

// Uninitialized room for `values` doubles; throws std::bad_alloc when there is none.
TableBlock allocateTableBlock(std::size_t values);

}  // namespace kelvor
