#include "veziz_avovaz/activity_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/activity_folder.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;

namespace {

struct TriggerView {
  int priority;
  std::string_view evidence;
};

constexpr std::array<TriggerView, kTriggerCount> kTriggerViews = {{
    {0, "进入或切换到该窗口"},
    {0, "进入或切换到该窗口"},
    {0, "点击后的画面，可能包含刚点开的图片、按钮或聊天内容"},
    {1, "输入停顿时的画面，可能包含草稿"},
    {0, "滚动停止后的稳定画面"},
    {2, "发送后的结果画面"},
    {2, "语音输入粘贴后的画面"},
    {2, "帮我说粘贴内容后的画面"},
    {3, "视觉变化后的补充画面"},
    {4, "空闲时的上下文画面"},
    {0, "手动触发保存的画面"},
}};

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

bool equals_either(std::string_view text, std::string_view a, std::string_view b) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return false;
  return (!a.empty() && t == a) || (!b.empty() && t == b);
}

}  // namespace

std::string_view trigger_display_name(VezizAvovazTrigger t) { return log_form(t); }
int trigger_priority(VezizAvovazTrigger t) { return kTriggerViews[static_cast<size_t>(t)].priority; }
std::string_view trigger_evidence_text(VezizAvovazTrigger t) { return kTriggerViews[static_cast<size_t>(t)].evidence; }

Result<std::vector<RecallSegment>> list_recall_segments(const fs::path& data_dir, size_t limit) {
  return list_episodes(data_dir, limit, kUnlimitedRead);
}

bool segment_matches_target(const std::optional<FocusInfo>& target, const RecallSegment& segment) {
  if (!target) return true;
  const std::string_view a = unicode::trim(target->app_name);
  const std::string_view b = target->app_bundle_id ? unicode::trim(*target->app_bundle_id) : std::string_view();
  if (a.empty() && b.empty()) return false;
  if (equals_either(segment.activity_key, a, b) || equals_either(segment.app, a, b)) return true;
  for (const auto& e : segment.events) {
    if (equals_either(e.app, a, b)) return true;
    if (e.conversation_key) {
      std::string_view key = *e.conversation_key;
      if (size_t colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
      if (equals_either(key, a, b)) return true;
    }
  }
  return false;
}

Result<std::optional<RecallSegment>> find_latest_segment(const fs::path& data_dir, int64_t reference_ms,
                                                         const std::optional<FocusInfo>& target) {
  const int64_t since = saturating_sub(reference_ms, kRecencyWindowMs);
  DOVIZE_TRY_ASSIGN(auto segments, list_recall_segments(data_dir, 0));
  for (auto& s : segments)
    if (s.end_ms >= since && s.end_ms <= reference_ms && segment_matches_target(target, s))
      return std::optional<RecallSegment>(std::move(s));
  return std::optional<RecallSegment>();
}

std::vector<VezizAvovazEvent> collect_segment_images(const fs::path& data_dir,
                                                     const std::vector<VezizAvovazEvent>& events) {
  std::vector<VezizAvovazEvent> kept;
  std::unordered_set<std::string> seen;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!veziz_avovaz_file_exists(data_dir, it->screenshot_path)) continue;
    std::string key = it->frame_hash ? "hash:" + std::to_string(*it->frame_hash) : "path:" + it->screenshot_path;
    if (!seen.insert(std::move(key)).second) continue;
    kept.push_back(*it);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const VezizAvovazEvent& x, const VezizAvovazEvent& y) {
    const int px = trigger_priority(x.trigger), py = trigger_priority(y.trigger);
    if (px != py) return px < py;
    return x.timestamp_ms > y.timestamp_ms;
  });
  return kept;
}

Result<std::optional<SegmentSummary>> probe_session_segment(const fs::path& data_dir, int64_t reference_ms,
                                                            const std::optional<FocusInfo>& target) {
  DOVIZE_TRY_ASSIGN(auto segment, find_latest_segment(data_dir, reference_ms, target));
  if (!segment) return std::optional<SegmentSummary>();
  const size_t images = collect_segment_images(data_dir, segment->events).size();
  if (images == 0) return std::optional<SegmentSummary>();
  return std::optional<SegmentSummary>(SegmentSummary{segment->id, segment->events.size(), images});
}

SegmentContext load_segment_context(const fs::path& data_dir, int64_t reference_ms,
                                    const std::optional<FocusInfo>& target, std::optional<uint64_t> max_images,
                                    std::optional<uint64_t> cursor) {
  DOVIZE_TRY_ASSIGN(auto segment, find_latest_segment(data_dir, reference_ms, target));
  if (!segment) return std::optional<FoundSegmentContext>();
  const auto usable = collect_segment_images(data_dir, segment->events);
  const uint64_t n = usable.size();
  const uint64_t limit = std::clamp<uint64_t>(max_images.value_or(kDefaultPageImages), 1, kMaxPageImages);
  const uint64_t start = cursor.value_or(0);

  FoundSegmentContext out;
  out.segment_id = segment->id;
  out.app = segment->app;
  out.start_ms = segment->start_ms;
  out.end_ms = segment->end_ms;
  out.event_count = segment->events.size();
  if (start >= n) {
    out.status = "no_images";
    return std::optional<FoundSegmentContext>(std::move(out));
  }
  const uint64_t end = start + std::min(limit, n - start);
  std::vector<VezizAvovazEvent> page(usable.begin() + static_cast<std::ptrdiff_t>(start),
                                     usable.begin() + static_cast<std::ptrdiff_t>(end));
  std::stable_sort(page.begin(), page.end(), [](const VezizAvovazEvent& x, const VezizAvovazEvent& y) {
    return x.timestamp_ms < y.timestamp_ms;
  });
  for (const auto& e : page) {
    auto bytes = read_veziz_avovaz_file(data_dir, e.screenshot_path);
    if (!bytes) continue;
    SegmentImage img;
    img.event_id = e.id;
    img.trigger = std::string(trigger_display_name(e.trigger));
    img.capture_role = e.capture_role;
    img.screenshot_path = e.screenshot_path;
    img.description = std::string(trigger_evidence_text(e.trigger)) + "；time_ms=" + std::to_string(e.timestamp_ms) +
                      "；role=" + e.capture_role;
    img.image_base64 = base64_encode(*bytes);
    img.window = e.window;
    img.conversation_key = e.conversation_key;
    img.timestamp_ms = e.timestamp_ms;
    img.image_index = out.images.size() + 1;
    img.seconds_before_trigger = saturating_sub(reference_ms, e.timestamp_ms) / 1000;
    out.images.push_back(std::move(img));
  }
  out.images_returned = out.images.size();
  out.status = out.images.empty() ? "no_images" : "loaded";
  out.has_more = end < n;
  if (out.has_more) out.next_cursor = end;
  return std::optional<FoundSegmentContext>(std::move(out));
}

nlohmann::json event_summary_json(const VezizAvovazEvent& e) {
  nlohmann::json v = nlohmann::json::object();
  v["event_id"] = e.id;
  v["timestamp_ms"] = e.timestamp_ms;
  v["trigger"] = std::string(trigger_display_name(e.trigger));
  v["app"] = e.app;
  v["window"] = e.window ? nlohmann::json(*e.window) : nlohmann::json(nullptr);
  v["conversation_key"] = e.conversation_key ? nlohmann::json(*e.conversation_key) : nlohmann::json(nullptr);
  v["capture_role"] = e.capture_role;
  v["draft_related"] = e.draft_related;
  v["screenshot_path"] = e.screenshot_path;
  v["thumb_path"] = e.thumb_path;
  return v;
}

}  // namespace dovize::veziz_avovaz
