// Work cut into parts that run side by side.
#pragma once

#include <cstddef>
#include <functional>

namespace dovize {

// How many parts of at least `min_size` units `size` units make, at most
// `max_parts` and at most one per core; at least one.
std::size_t split_count(std::size_t size, std::size_t min_size, std::size_t max_parts);

// Calls work(i) for every i in [0, parts) and returns when all are done: the
// first part on the calling thread, every other on a thread of its own (one
// that cannot be started runs here, after the first). An exception of a
// part is thrown here once every part has ended (the first, when several).
void run_split(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace dovize
