// The slot of the running chat turn: its stop flag, which the stop and clear
// commands raise, and its discard flag, which the clear command raises so
// that the turn saves nothing more. A new turn puts fresh flags in and takes
// them out when it ends.
#pragma once

#include <atomic>
#include <memory>

namespace dovize::chat {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ChatTurnFlags {
  StopFlag stop;
  StopFlag discard;
};

// Fresh flags (false) as the current ones; the previous ones are dropped.
ChatTurnFlags register_chat_turn_flags();
inline StopFlag register_chat_stop_flag() { return register_chat_turn_flags().stop; }
// Raises the current stop flag, if there is one.
void request_chat_stop();
// Raises the current stop and discard flags, if there are some.
void request_chat_discard();
// Drops the current flags when they are still `flags` (a later turn's stay).
void clear_chat_turn_flags(const ChatTurnFlags& flags);

}  // namespace dovize::chat
