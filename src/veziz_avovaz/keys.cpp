#include "veziz_avovaz/keys.hpp"

#include <algorithm>
#include <limits>

#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {
namespace {

constexpr int64_t kSegmentGapMs = 180'000;
constexpr int64_t kFocusGapMs = 30'000;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

std::string chat_app_conversation_key(const FocusInfo& focus) {
  const std::string& app = focus.app_bundle_id ? *focus.app_bundle_id : focus.app_name;
  const bool titled = focus.window_title && !unicode::is_blank(*focus.window_title);
  return app + ":" + (titled ? *focus.window_title : std::string("wechat-window"));
}

std::string activity_key_of_event(const VezizAvovazEvent& event) {
  std::string key(unicode::trim(event.app));
  if (key.empty()) key = "unknown-app";
  if (!event.conversation_key) return key;
  const std::string_view conv = unicode::trim(*event.conversation_key);
  if (conv.empty()) return key;
  const size_t colon = conv.find(':');
  if (colon == std::string_view::npos) return std::string(conv);
  const std::string_view before = unicode::trim(conv.substr(0, colon));
  return before.empty() ? key : std::string(before);
}

std::vector<RecallSegment> episode_activity_segments(std::vector<VezizAvovazEvent> events) {
  std::stable_sort(events.begin(), events.end(), [](const VezizAvovazEvent& a, const VezizAvovazEvent& b) {
    return a.timestamp_ms < b.timestamp_ms;
  });
  std::vector<RecallSegment> segments;
  for (auto& e : events) {
    std::string key = activity_key_of_event(e);
    if (!segments.empty() && segments.back().activity_key == key) {
      RecallSegment& s = segments.back();
      const int64_t gap = saturating_sub(e.timestamp_ms, s.end_ms);
      const bool focus = e.trigger == VezizAvovazTrigger::window_focus;
      if (gap <= kSegmentGapMs && (!focus || gap < kFocusGapMs)) {
        s.end_ms = e.timestamp_ms;
        s.events.push_back(std::move(e));
        continue;
      }
    }
    RecallSegment s;
    s.id = key + ":" + std::to_string(e.timestamp_ms);
    s.activity_key = std::move(key);
    s.app = e.app;
    s.start_ms = s.end_ms = e.timestamp_ms;
    s.events.push_back(std::move(e));
    segments.push_back(std::move(s));
  }
  std::reverse(segments.begin(), segments.end());
  return segments;
}

}  // namespace dovize::veziz_avovaz
