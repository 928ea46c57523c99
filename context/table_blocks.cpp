#include "context/table_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace kelvor {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

TableBlock allocateTableBlock(std::size_t values) {
  const std::size_t bytes = std::max<std::size_t>(values, 1) * sizeof(double);
  void* block = nullptr;
  // Rounded up to whole huge pages when that adds at most an eighth of one: a table's full
  // blocks, whole rows of about 2 MiB, fall just short of it.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded - bytes <= kHugePage / 8 && bytes > kHugePage / 2) {
    block = std::aligned_alloc(kHugePage, rounded);
    // Only advice: without huge pages the block works the same, with small pages.
    if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
  } else {
    block = std::malloc(bytes);
  }
  if (!block) throw std::bad_alloc();
  return TableBlock(static_cast<double*>(block));
}

}  // namespace kelvor
