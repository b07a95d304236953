#include "veziz_avovaz/capture_step.hpp"

#include <charconv>
#include <ctime>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/json/errors.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/keys.hpp"
#include "platform/screenshot.hpp"
#include "veziz_avovaz/targets.hpp"

namespace dovize::veziz_avovaz {

namespace fs = std::filesystem;

namespace {

constexpr platform::ScreenshotConfig kScreenshot{1920, 0, 82};
constexpr platform::ScreenshotConfig kThumbnail{420, 0, 76};
constexpr double kMachineEpsilon = 2.220446049250313e-16;
constexpr auto kAnchorWindow = std::chrono::seconds(15);
constexpr auto kPasteWindow = std::chrono::seconds(3);

bool is_anchor_trigger(VezizAvovazTrigger t) {
  return t == VezizAvovazTrigger::app_switch || t == VezizAvovazTrigger::window_focus ||
         t == VezizAvovazTrigger::manual;
}

bool is_paste_trigger(VezizAvovazTrigger t) {
  return t == VezizAvovazTrigger::voice_input_paste || t == VezizAvovazTrigger::voice_assistant_paste;
}

std::string app_identity(const FocusInfo& focus) {
  const std::string& source =
      focus.app_bundle_id && !focus.app_bundle_id->empty() ? *focus.app_bundle_id : focus.app_name;
  return unicode::to_lower(unicode::trim(source));
}

std::optional<std::string> anchor_title(const FocusInfo& focus) {
  if (!focus.window_title || unicode::is_blank(*focus.window_title)) return std::nullopt;
  return unicode::to_lower(unicode::trim(*focus.window_title));
}

template <class Table>
void prune_older_than(Table& table, Instant now, std::chrono::seconds age) {
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.recorded_at > age; });
}

std::string local_day(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string file_name_lower_without_exe(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  std::string name = unicode::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Writes one picture privately (0700 folders, a 0600 file).
Status write_screenshot_file(const fs::path& path, std::string_view bytes) {
  DOVIZE_TRY(create_private_dir(path.parent_path()));
  return write_file_atomic(path, bytes);
}

void emit(const CaptureStepServices& s, std::string_view event, std::string payload) {
  if (s.emit) s.emit(event, std::move(payload));
}

CaptureOutcome skipped(VezizAvovazTrigger trigger, CaptureSkipReason reason) { return {trigger, reason, std::nullopt}; }

}  // namespace

std::string shortest_decimal(double value) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view capture_role(VezizAvovazTrigger t) {
  using T = VezizAvovazTrigger;
  switch (t) {
    case T::app_switch:
    case T::window_focus:
    case T::manual:
      return "anchor";
    case T::click:
    case T::typing_pause:
    case T::scroll_stop:
      return "interaction";
    case T::enter_send:
      return "post_send";
    case T::voice_input_paste:
    case T::voice_assistant_paste:
      return "voice_output";
    case T::visual_change:
      return "visual_fallback";
    case T::idle:
      return "idle_context";
  }
  return "anchor";
}

bool is_draft_related(VezizAvovazTrigger t) { return t == VezizAvovazTrigger::typing_pause || is_paste_trigger(t); }

std::string new_event_id(int64_t timestamp_ms) {
  const std::string uuid = new_uuid_v4();
  return "tr_" + std::to_string(timestamp_ms) + "_" + uuid.substr(0, uuid.find('-'));
}

bool is_mostly_black_frame(const platform::RgbaImage& frame) {
  if (frame.width == 0 || frame.height == 0 || frame.pixels.size() < size_t(frame.width) * frame.height * 4)
    return false;
  const uint32_t step_x = std::max<uint32_t>(frame.width / 32, 1);
  const uint32_t step_y = std::max<uint32_t>(frame.height / 32, 1);
  uint64_t samples = 0, black = 0;
  for (uint32_t y = 0; y < frame.height; y += step_y) {
    for (uint32_t x = 0; x < frame.width; x += step_x) {
      const uint8_t* p = &frame.pixels[(size_t(y) * frame.width + x) * 4];
      ++samples;
      if (unsigned(p[0]) + p[1] + p[2] < 15) ++black;
    }
  }
  return samples > 0 && double(black) / double(samples) > 0.95;
}

bool is_screenshot_tool_window(const FocusInfo& focus, const platform::RgbaImage& frame) {
  if (!matches_builtin_app("wechat", focus)) return false;
  if (focus.window_class && !unicode::is_blank(*focus.window_class)) {
    const std::string cls = unicode::to_lower(*focus.window_class);
    for (std::string_view w : {"screenshot", "screen_shot", "screen-shot", "screensnap", "screen_snap", "snapshot",
                               "capture", "snipping", "snip", "shotwnd", "screenmask", "screen_mask", "wxscreen",
                               "weixinscreen", "wechatscreen", "weixincapture", "wechatcapture"})
      if (cls.find(w) != std::string::npos) return true;
    return false;
  }
  const std::string title = unicode::to_lower(unicode::trim(focus.window_title.value_or("")));
  if (title.empty()) return false;
  bool names_app = title == unicode::to_lower(unicode::trim(focus.app_name));
  if (!names_app && focus.app_executable)
    names_app = unicode::ascii_lower(title) == file_name_lower_without_exe(*focus.app_executable);
  return names_app && frame.width >= 1600 && frame.height >= 900;
}

bool is_consecutive_anchor(RecentAnchors& table, VezizAvovazTrigger trigger, const std::string& key,
                           const FocusInfo& focus, double score, Instant now) {
  prune_older_than(table, now, kAnchorWindow);
  if (!is_anchor_trigger(trigger) || score > 0.005 || table.empty()) return false;
  auto it = table.find(key);
  if (it == table.end() || !is_anchor_trigger(it->second.trigger)) return false;
  const RecentAnchor& entry = it->second;
  if (app_identity(focus) != entry.app_identity) return false;
  if (entry.window_id && focus.window_id) return *entry.window_id == *focus.window_id;
  const auto title = anchor_title(focus);
  if (!title || !entry.title) return !title && !entry.title;
  return *title == *entry.title;
}

void record_recent_anchor(RecentAnchors& table, VezizAvovazTrigger trigger, const std::string& key,
                          const FocusInfo& focus, Instant now) {
  prune_older_than(table, now, kAnchorWindow);
  table[key] = RecentAnchor{app_identity(focus), anchor_title(focus), focus.window_id, trigger, now};
}

bool is_recent_post_paste(const RecentPastes& table, const std::string& key, uint64_t frame_hash, Instant now) {
  auto it = table.find(key);
  return it != table.end() && it->second.frame_hash == frame_hash && now - it->second.recorded_at <= kPasteWindow;
}

void record_recent_paste(RecentPastes& table, VezizAvovazTrigger trigger, const std::string& key, uint64_t frame_hash,
                         Instant now) {
  prune_older_than(table, now, kPasteWindow);
  if (is_paste_trigger(trigger)) table[key] = RecentPaste{frame_hash, now};
}

Task<CaptureOutcome> capture_step(const CaptureStepServices& s, FocusInfo focus, VezizAvovazTrigger trigger,
                                  std::optional<double> min_diff, CaptureStepState& state) {
  const std::string_view t = log_form(trigger);

  auto data_dir = s.data_dir();
  if (!data_dir) {
    log::warn("[VezizAvovaz] failed to resolve config dir: {}", data_dir.error());
    co_return skipped(trigger, CaptureSkipReason::config_dir_failed);
  }

  // The window itself, strictly: never another window, never the screen.
  auto job = [screen = s.screen, focus] { return platform::capture_target_window(*screen, focus, true); };
  auto captured = co_await run_blocking(*s.pool, std::move(job));
  if (!captured || !*captured) {
    const std::string why = captured ? captured->error() : std::string("the capture worker ended without a result");
    log::warn("[VezizAvovaz] skipped {} capture: strict window screenshot failed: {}", t, why);
    co_return skipped(trigger, CaptureSkipReason::screenshot_failed);
  }
  platform::RgbaImage frame = std::move(**captured);
  const uint32_t w = frame.width, h = frame.height;

  if (is_mostly_black_frame(frame)) {
    log::debug("[VezizAvovaz] skipped {} capture: mostly black frame", t);
    co_return skipped(trigger, CaptureSkipReason::mostly_black);
  }
  if (w < 120 || h < 120) {
    log::debug("[VezizAvovaz] skipped {} capture: tiny frame {}x{}", t, w, h);
    co_return skipped(trigger, CaptureSkipReason::tiny_frame);
  }
  if (is_screenshot_tool_window(focus, frame)) {
    log::debug("[VezizAvovaz] skipped {} capture: transient WeChat overlay frame {}x{}", t, w, h);
    co_return skipped(trigger, CaptureSkipReason::transient_overlay);
  }

  const std::string key = chat_app_conversation_key(focus);
  const FrameComparison cmp = state.comparers.get(key, frame, min_diff.value_or(0.03));
  const Instant now = s.clock->now();
  const std::string score = shortest_decimal(cmp.score);

  if (is_consecutive_anchor(state.anchors, trigger, key, focus, cmp.score, now)) {
    log::debug("[VezizAvovaz] skipped {} capture reason=low_diff consecutive_anchor=true diff={}", t, score);
    co_return skipped(trigger, CaptureSkipReason::low_diff);
  }
  if (min_diff && !cmp.changed) {
    auto reason = cmp.score <= kMachineEpsilon ? CaptureSkipReason::duplicate_frame : CaptureSkipReason::low_diff;
    log::debug("[VezizAvovaz] skipped {} capture reason={} diff={}", t, wire_name(reason), score);
    co_return skipped(trigger, reason);
  }
  if (trigger == VezizAvovazTrigger::enter_send && is_recent_post_paste(state.pastes, key, cmp.hash, now)) {
    log::debug("[VezizAvovaz] skipped {} capture reason=duplicate_frame recent_post_paste=true diff={}", t, score);
    co_return skipped(trigger, CaptureSkipReason::duplicate_frame);
  }

  const auto wall = s.clock->wall_now();
  const int64_t timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  const std::string day = local_day(wall);
  const std::string id = new_event_id(timestamp_ms);
  const std::string shot_rel = "memory/.veziz-avovaz/assets/" + day + "/" + id + ".jpg";
  const std::string thumb_rel = "memory/.veziz-avovaz/thumbs/" + day + "/" + id + ".jpg";
  const fs::path shot_path = *data_dir / shot_rel;
  const fs::path thumb_path = *data_dir / thumb_rel;

  platform::RgbaImage for_screenshot = frame;
  auto shot = co_await platform::encode_screenshot_jpeg_async(s.pool, std::move(for_screenshot), kScreenshot);
  if (!shot) {
    log::warn("[VezizAvovaz] failed to encode screenshot: {}", shot.error());
    co_return skipped(trigger, CaptureSkipReason::encode_failed);
  }
  auto thumb = co_await platform::encode_screenshot_jpeg_async(s.pool, std::move(frame), kThumbnail);
  if (!thumb) {
    log::warn("[VezizAvovaz] failed to encode thumbnail: {}", thumb.error());
    co_return skipped(trigger, CaptureSkipReason::encode_failed);
  }

  // A failure after a file was written takes the written files away again:
  // no event would ever lead a deletion to them.
  auto remove_written = [&] {
    std::error_code ec;
    fs::remove(shot_path, ec);
    fs::remove(thumb_path, ec);
  };
  auto as_text = [](const std::vector<uint8_t>& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  if (!write_screenshot_file(shot_path, as_text(*shot)) || !write_screenshot_file(thumb_path, as_text(*thumb))) {
    log::warn("[VezizAvovaz] failed to write screenshot files");
    remove_written();
    co_return skipped(trigger, CaptureSkipReason::write_failed);
  }

  VezizAvovazEvent event;
  event.id = id;
  event.timestamp_ms = timestamp_ms;
  event.trigger = trigger;
  event.app = focus.app_name;
  event.window = focus.window_title;
  event.conversation_key = key;
  event.screenshot_path = shot_rel;
  event.thumb_path = thumb_rel;
  event.width = w;
  event.height = h;
  event.file_size = shot->size();
  event.diff_score = cmp.score;
  event.frame_hash = cmp.hash;
  event.capture_role = std::string(capture_role(trigger));
  event.draft_related = is_draft_related(trigger);

  if (auto appended = append_event(*data_dir, event); !appended) {
    log::warn("[VezizAvovaz] failed to append timeline event: {}", appended.error());
    remove_written();
    co_return skipped(trigger, CaptureSkipReason::timeline_failed);
  }

  if (s.record_episode_event) {
    auto update = s.record_episode_event(*data_dir, event);
    if (!update)
      log::warn("[VezizAvovaz] failed to record episode event: {}", update.error());
    else if (*update)
      emit(s, "veziz-avovaz-episode-updated", std::move(**update));
  }
  record_recent_paste(state.pastes, trigger, key, cmp.hash, now);
  record_recent_anchor(state.anchors, trigger, key, focus, now);
  emit(s, "veziz-avovaz-event-added", veziz_avovaz_event_to_json(event));
  emit(s, "veziz-avovaz-updated", stats_json(compute_veziz_avovaz_stats(*data_dir)));
  log::info("[VezizAvovaz] stored {} screenshot app={} window={}", t, focus.app_name,
            focus.window_title ? "Some(" + json::debug_quoted(*focus.window_title) + ")" : std::string("None"));
  if (s.note_stored_event) s.note_stored_event(event);
  co_return CaptureOutcome{trigger, std::nullopt, std::move(event)};
}

}  // namespace dovize::veziz_avovaz
