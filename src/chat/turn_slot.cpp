#include "chat/turn_slot.hpp"

#include <mutex>

namespace dovize::chat {
namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
StopFlag& slot() {
  static StopFlag flag;
  return flag;
}

}  // namespace

StopFlag register_chat_stop_flag() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(slot_mutex());
  slot() = flag;
  return flag;
}

void request_chat_stop() {
  std::lock_guard lock(slot_mutex());
  if (slot()) slot()->store(true);
}

void clear_chat_stop_flag(const StopFlag& flag) {
  std::lock_guard lock(slot_mutex());
  if (slot() == flag) slot().reset();
}

}  // namespace dovize::chat
