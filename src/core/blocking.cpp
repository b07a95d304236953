#include "core/blocking.hpp"

namespace dovize {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a transfer still running when the process ends must
  // not hold up its exit.
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

}  // namespace dovize
