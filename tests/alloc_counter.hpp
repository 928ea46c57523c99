// Counts the heap allocations of the test binary that includes it (in one source file only), so
// that a test can check that a hot path allocates nothing: the count over a long run equals that
// over a short one. It wraps malloc, which Eigen, operator new and the standard library all end
// up in. Under AddressSanitizer, which owns malloc, nothing is wrapped and `available` is false.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KELVOR_ALLOC_COUNTER_AVAILABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVOR_ALLOC_COUNTER_AVAILABLE 0
#endif
#endif
#ifndef KELVOR_ALLOC_COUNTER_AVAILABLE
#define KELVOR_ALLOC_COUNTER_AVAILABLE 1
#endif

namespace alloc_counter {

inline constexpr bool available = KELVOR_ALLOC_COUNTER_AVAILABLE;
inline long allocations = 0;
inline bool counting = false;

// The allocations made while `work` runs.
template <class Work>
long during(Work&& work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

}  // namespace alloc_counter

#if KELVOR_ALLOC_COUNTER_AVAILABLE
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* malloc(std::size_t size) noexcept {
  if (alloc_counter::counting) ++alloc_counter::allocations;
  return __libc_malloc(size);
}
#endif
