// Captured activity grouped per conversation window (the conversation key:
// application, ":", window title) and per application (the activity key),
// and the event log cut into segments of continuous activity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/focus_info.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {

struct RecallSegment {
  std::string id;  // activity key + ":" + start_ms
  std::string activity_key;
  std::string app;
  std::vector<VezizAvovazEvent> events;  // oldest first
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

std::string chat_app_conversation_key(const FocusInfo& focus);
std::string activity_key_of_event(const VezizAvovazEvent& event);
// Newest segment first.
std::vector<RecallSegment> episode_activity_segments(std::vector<VezizAvovazEvent> events);

}  // namespace dovize::veziz_avovaz
