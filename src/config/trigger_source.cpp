#include "config/trigger_source.hpp"

#include <array>

namespace dovize::config {
namespace {

const AiCorrectionSettings* correction_section(const AppConfig& c) {
  return c.ai && c.ai->correction ? &*c.ai->correction : nullptr;
}

}  // namespace

bool is_assistant_trigger(std::string_view s) {
  static constexpr std::array<std::string_view, 5> kAssistant = {
      "keyboard_presshold_assistant", "keyboard_toggle_assistant", "keyboard_freemode_presshold",
      "mouse_presshold_assistant", "mouse_toggle_assistant"};
  for (auto a : kAssistant)
    if (s == a) return true;
  return false;
}

bool is_short_assistant_request(std::string_view trigger_source, std::size_t char_count, bool has_audio,
                                bool audio_all_zero, float duration_secs) {
  if (!has_audio || char_count >= 2 || !is_assistant_trigger(trigger_source)) return false;
  // A NaN duration compares false here, so it counts as longer than 1 s.
  return !audio_all_zero || duration_secs <= 1.0f;
}

bool uses_member_correction(const AppConfig& config, std::string_view trigger_source) {
  if (is_assistant_trigger(trigger_source)) return false;
  const auto* corr = correction_section(config);
  bool enabled = true;
  if (corr != nullptr && corr->enabled)
    enabled = *corr->enabled;
  else if (config.legacy.enable_ai_correction)
    enabled = *config.legacy.enable_ai_correction;
  if (!enabled) return false;
  if (config.asr.provider != kMemberProviderId) return false;
  return corr != nullptr && corr->provider == kMemberProviderId;
}

}  // namespace dovize::config
