/*
 * Keeps one process-wide pair of flags behind a mutex. The turn shares the same atomics, so a
 * command raising them reaches it without the turn taking the lock.
 */
#include "chat/turn_slot.hpp"

#include <mutex>

namespace dovize::chat {
namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
ChatTurnFlags& slot() {
  static ChatTurnFlags flags;
  return flags;
}

}  // namespace

ChatTurnFlags register_chat_turn_flags() {
  ChatTurnFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::lock_guard lock(slot_mutex());
  slot() = flags;
  return flags;
}

void request_chat_stop() {
  std::lock_guard lock(slot_mutex());
  if (slot().stop) slot().stop->store(true);
}

void request_chat_discard() {
  std::lock_guard lock(slot_mutex());
  // Raised before stop, so a turn that sees stop also sees discard.
  if (slot().discard) slot().discard->store(true);
  if (slot().stop) slot().stop->store(true);
}

void clear_chat_turn_flags(const ChatTurnFlags& flags) {
  std::lock_guard lock(slot_mutex());
  if (slot().stop == flags.stop) slot() = ChatTurnFlags{};
}

}  // namespace dovize::chat
