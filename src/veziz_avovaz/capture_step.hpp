// One capture of a chat window: the window itself (never the screen), refused
// when it shows nothing useful (black, tiny, a screenshot tool's overlay) or
// nothing new (compared with that window's previous frame), else encoded as a
// screenshot and a thumbnail, written privately, appended to the day's event
// log and announced. Every outcome but a stored one is a skip reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"
#include "platform/screen_capture.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/frame_compare.hpp"
#include "veziz_avovaz/skip_stats.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize {
class BlockingPool;
}

namespace dovize::veziz_avovaz {

using Instant = std::chrono::steady_clock::time_point;

struct RecentAnchor {
  std::string app_identity;          // bundle id, else application name; trimmed, lower case
  std::optional<std::string> title;  // trimmed, lower case; none when blank
  std::optional<uint32_t> window_id;
  VezizAvovazTrigger trigger = VezizAvovazTrigger::window_focus;
  Instant recorded_at;
};
using RecentAnchors = std::unordered_map<std::string, RecentAnchor>;

struct RecentPaste {
  uint64_t frame_hash = 0;
  Instant recorded_at;
};
using RecentPastes = std::unordered_map<std::string, RecentPaste>;

// What the observer keeps for its whole life and lends to each step.
struct CaptureStepState {
  FrameComparerStore comparers;
  RecentAnchors anchors;
  RecentPastes pastes;
};

// What a step runs with. `emit` sends an event to the pages with its payload
// as JSON text; the two learning hooks do nothing when unset.
struct CaptureStepServices {
  std::shared_ptr<platform::ScreenCapture> screen;
  std::shared_ptr<BlockingPool> pool;
  DataDirResolver data_dir;
  std::function<void(std::string_view event, std::string payload_json)> emit;
  const Clock* clock = &SystemClock::instance();
  // Records the event in the learning episode; the update to announce as
  // "veziz-avovaz-episode-updated" (JSON text), none for no announcement.
  std::function<Result<std::optional<std::string>>(const std::filesystem::path&, const VezizAvovazEvent&)>
      record_episode_event;
  std::function<void(const VezizAvovazEvent&)> note_stored_event;
};

struct CaptureOutcome {
  VezizAvovazTrigger trigger = VezizAvovazTrigger::window_focus;
  std::optional<CaptureSkipReason> skipped;  // none: stored
  std::optional<VezizAvovazEvent> event;     // the stored event
};

Task<CaptureOutcome> capture_step(const CaptureStepServices& services, FocusInfo focus, VezizAvovazTrigger trigger,
                                  std::optional<double> min_diff, CaptureStepState& state);

// The frame tests and the short-term tables, apart for tests.
bool is_mostly_black_frame(const platform::RgbaImage& frame);
bool is_screenshot_tool_window(const FocusInfo& focus, const platform::RgbaImage& frame);
bool is_consecutive_anchor(RecentAnchors& table, VezizAvovazTrigger trigger, const std::string& key,
                           const FocusInfo& focus, double score, Instant now);
void record_recent_anchor(RecentAnchors& table, VezizAvovazTrigger trigger, const std::string& key,
                          const FocusInfo& focus, Instant now);
bool is_recent_post_paste(const RecentPastes& table, const std::string& key, uint64_t frame_hash, Instant now);
void record_recent_paste(RecentPastes& table, VezizAvovazTrigger trigger, const std::string& key, uint64_t frame_hash,
                         Instant now);
// "tr_" + the milliseconds + "_" + the first group of a fresh random UUID.
std::string new_event_id(int64_t timestamp_ms);
// The role a stored capture plays for the trigger ("anchor", "interaction"...).
std::string_view capture_role(VezizAvovazTrigger trigger);
bool is_draft_related(VezizAvovazTrigger trigger);
// The shortest decimal form (no exponent) that reads back to the same value.
std::string shortest_decimal(double value);

}  // namespace dovize::veziz_avovaz
