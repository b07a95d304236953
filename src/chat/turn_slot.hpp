// The slot of the running chat turn: its stop flag, which the stop and clear
// commands raise. A new turn puts a fresh flag in and takes it out when it
// ends.
#pragma once

#include <atomic>
#include <memory>

namespace dovize::chat {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag (false) as the current one; the previous one is dropped.
StopFlag register_chat_stop_flag();
// Raises the current flag, if there is one.
void request_chat_stop();
// Drops the current flag when it is still `flag` (a later turn's flag stays).
void clear_chat_stop_flag(const StopFlag& flag);

}  // namespace dovize::chat
