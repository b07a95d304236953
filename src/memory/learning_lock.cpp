#include "memory/learning_lock.hpp"

namespace dovize::memory {

std::mutex& learning_memory_write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace dovize::memory
