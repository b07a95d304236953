// Pure tests over the trigger-source text of a recording ("keyboard_presshold",
// "mouse_toggle_assistant", ...), compared byte for byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "config/app_config.hpp"

namespace dovize::config {

// The provider id of the member service, for recognition and for correction.
inline constexpr std::string_view kMemberProviderId = "dovize_member";

// True for the five voice-assistant trigger sources (the four "_assistant"
// ones and "keyboard_freemode_presshold").
bool is_assistant_trigger(std::string_view trigger_source);

// An assistant recording with audio whose text is at most one character
// still goes to the assistant, unless it is silent and longer than 1 s.
bool is_short_assistant_request(std::string_view trigger_source, std::size_t char_count, bool has_audio,
                                bool audio_all_zero, float duration_secs);

// Whether the member correction path applies to a recording of this trigger.
bool uses_member_correction(const AppConfig& config, std::string_view trigger_source);

}  // namespace dovize::config
