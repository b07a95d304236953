/*
 * Supplies the single mutex that learning's memory writers share and combines it with the data
 * folder's lock.
 */
#include "memory/learning_lock.hpp"

namespace dovize::memory {

std::mutex& learning_memory_write_lock() {
  static std::mutex lock;
  return lock;
}

Result<StoreWriteHold<std::mutex>> hold_learning_memory_write(const std::filesystem::path& data_dir) {
  return hold_store_write(data_dir, learning_memory_write_lock());
}

}  // namespace dovize::memory
