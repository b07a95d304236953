#include "core/heap.hpp"

#include <malloc.h>

namespace dovize {

namespace {
constexpr int kOwnMappingFrom = 256 * 1024;
}  // namespace

void limit_heap_retention() { ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom); }

}  // namespace dovize
