#include "veziz_avovaz/vocabulary.hpp"

#include <array>

namespace dovize::veziz_avovaz {
namespace {

struct TriggerRow {
  std::string_view wire;
  std::string_view log;
  std::optional<double> min_diff;
};

constexpr std::array<TriggerRow, kTriggerCount> kTriggers = {{
    {"app_switch", "AppSwitch", std::nullopt},
    {"window_focus", "WindowFocus", std::nullopt},
    {"click", "Click", 0.015},
    {"typing_pause", "TypingPause", 0.015},
    {"scroll_stop", "ScrollStop", 0.015},
    {"enter_send", "EnterSend", 0.001},
    {"voice_input_paste", "VoiceInputPaste", std::nullopt},
    {"voice_assistant_paste", "VoiceAssistantPaste", std::nullopt},
    {"visual_change", "VisualChange", 0.03},
    {"idle", "Idle", 0.03},
    {"manual", "Manual", std::nullopt},
}};

constexpr std::array<std::string_view, kSkipReasonCount> kReasons = {
    "disabled",      "non_target_app", "focus_unavailable", "duplicate_frame",   "low_diff",
    "mostly_black",  "tiny_frame",     "transient_overlay", "screenshot_failed", "config_dir_failed",
    "encode_failed", "write_failed",   "timeline_failed",   "queue_busy"};

}  // namespace

std::string_view wire_name(VezizAvovazTrigger t) { return kTriggers[static_cast<size_t>(t)].wire; }
std::string_view log_form(VezizAvovazTrigger t) { return kTriggers[static_cast<size_t>(t)].log; }
std::optional<double> min_frame_difference(VezizAvovazTrigger t) { return kTriggers[static_cast<size_t>(t)].min_diff; }

std::optional<VezizAvovazTrigger> trigger_from_wire(std::string_view text) {
  for (size_t i = 0; i < kTriggers.size(); ++i)
    if (kTriggers[i].wire == text) return static_cast<VezizAvovazTrigger>(i);
  return std::nullopt;
}

std::string_view wire_name(CaptureSkipReason r) { return kReasons[static_cast<size_t>(r)]; }

std::optional<CaptureSkipReason> skip_reason_from_wire(std::string_view text) {
  for (size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == text) return static_cast<CaptureSkipReason>(i);
  return std::nullopt;
}

const json::Enum<VezizAvovazTrigger>& describe_json(json::Tag<VezizAvovazTrigger>) {
  static const json::Enum<VezizAvovazTrigger> e = [] {
    json::Enum<VezizAvovazTrigger> table("VezizAvovazTrigger", {});
    for (size_t i = 0; i < kTriggers.size(); ++i) table.add(static_cast<VezizAvovazTrigger>(i), kTriggers[i].wire);
    return table;
  }();
  return e;
}

}  // namespace dovize::veziz_avovaz
