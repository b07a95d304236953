// What activity capture has stored, as short-term visual context for the
// agents: the segments (stored episodes joined with their events), the latest
// relevant segment for a moment and a target window, its usable screenshots
// and their pages, the session-start probe and the event summary (the target
// window's FocusInfo in JSON is platform/focus_info_json.hpp's). Every call
// reads the files afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "platform/focus_info.hpp"
#include "platform/focus_info_json.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"

namespace dovize::veziz_avovaz {

// One stored episode with its events found in the event log.
using RecallSegment = EpisodeView;

inline constexpr int64_t kRecencyWindowMs = 900000;
inline constexpr uint64_t kDefaultPageImages = 6;
inline constexpr uint64_t kMaxPageImages = 12;

// The trigger as the agents read it: its name, the rank of its images and
// the opening of each image's evidence text.
std::string_view trigger_display_name(VezizAvovazTrigger t);
int trigger_priority(VezizAvovazTrigger t);
std::string_view trigger_evidence_text(VezizAvovazTrigger t);

struct SegmentSummary {
  std::string segment_id;
  uint64_t event_count = 0;
  uint64_t image_count = 0;
  bool operator==(const SegmentSummary&) const = default;
};

struct SegmentImage {
  std::string event_id;
  std::string trigger;
  std::string capture_role;
  std::string screenshot_path;
  std::string description;
  std::string image_base64;
  std::optional<std::string> window;
  std::optional<std::string> conversation_key;
  int64_t timestamp_ms = 0;
  uint64_t image_index = 0;
  int64_t seconds_before_trigger = 0;
};

struct FoundSegmentContext {
  std::string status;  // "loaded" or "no_images"
  std::string segment_id;
  std::string app;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint64_t event_count = 0;
  std::vector<SegmentImage> images;
  uint64_t images_returned = 0;
  bool has_more = false;
  std::optional<uint64_t> next_cursor;
};

// Failed (the error), no segment (none), or found.
using SegmentContext = Result<std::optional<FoundSegmentContext>>;

// Latest stored end first; limit 0 keeps all.
Result<std::vector<RecallSegment>> list_recall_segments(const std::filesystem::path& data_dir, size_t limit);
bool segment_matches_target(const std::optional<FocusInfo>& target, const RecallSegment& segment);
Result<std::optional<RecallSegment>> find_latest_segment(const std::filesystem::path& data_dir, int64_t reference_ms,
                                                         const std::optional<FocusInfo>& target);
// The events with a stored screenshot, one per frame, in image order.
std::vector<VezizAvovazEvent> collect_segment_images(const std::filesystem::path& data_dir,
                                                     const std::vector<VezizAvovazEvent>& events);
Result<std::optional<SegmentSummary>> probe_session_segment(const std::filesystem::path& data_dir, int64_t reference_ms,
                                                            const std::optional<FocusInfo>& target);
SegmentContext load_segment_context(const std::filesystem::path& data_dir, int64_t reference_ms,
                                    const std::optional<FocusInfo>& target, std::optional<uint64_t> max_images,
                                    std::optional<uint64_t> cursor);

// The event as the agents' context tools show it (keys in ascending order).
nlohmann::json event_summary_json(const VezizAvovazEvent& event);

}  // namespace dovize::veziz_avovaz
