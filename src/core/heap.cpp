/*
 * Tunes glibc's allocator and the kernel's paging; results are ignored, as only memory use depends
 * on them.
 */
#include "core/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace dovize {

namespace {
constexpr int kOwnMappingFrom = 256 * 1024;
}  // namespace

// Setting the threshold also stops glibc from adjusting it.
void limit_heap_retention() { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom); }

void return_free_heap_pages() { (void)::malloc_trim(0); }

void advise_large_pages(std::string& text) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (text.capacity() < 2 * kLarge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  // Rounded inwards to whole large pages: 6 MiB of storage at 5 MiB gives 6 to 10 MiB.
  const auto begin = (at + kLarge - 1) & ~(kLarge - 1);
  const auto end = (at + text.capacity()) & ~(kLarge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace dovize
