// What caused a capture and why an attempt stored nothing: wire names (the
// stored form), log forms and each trigger's least frame difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/record.hpp"

namespace dovize::veziz_avovaz {

enum class VezizAvovazTrigger : uint8_t {
  app_switch,
  window_focus,
  click,
  typing_pause,
  scroll_stop,
  enter_send,
  voice_input_paste,
  voice_assistant_paste,
  visual_change,
  idle,
  manual,
};
inline constexpr int kTriggerCount = 11;

enum class CaptureSkipReason : uint8_t {
  disabled,
  non_target_app,
  focus_unavailable,
  duplicate_frame,
  low_diff,
  mostly_black,
  tiny_frame,
  transient_overlay,
  screenshot_failed,
  config_dir_failed,
  encode_failed,
  write_failed,
  timeline_failed,
  queue_busy,
};
inline constexpr int kSkipReasonCount = 14;

std::string_view wire_name(VezizAvovazTrigger t);
std::string_view log_form(VezizAvovazTrigger t);
// Exactly one of the eleven wire names, letter case as written.
std::optional<VezizAvovazTrigger> trigger_from_wire(std::string_view text);
// The least difference a frame needs to be stored; none: stored untested.
std::optional<double> min_frame_difference(VezizAvovazTrigger t);

std::string_view wire_name(CaptureSkipReason r);
std::optional<CaptureSkipReason> skip_reason_from_wire(std::string_view text);

const json::Enum<VezizAvovazTrigger>& describe_json(json::Tag<VezizAvovazTrigger>);

}  // namespace dovize::veziz_avovaz
