// The correction section `ai.correction` (`AiCorrectionSettings`) and the
// three built-in prompt texts that correction, the voice-input formatter and
// the voice assistant start from.
//
// Every field is nullable; unset is a state of its own. Readers treat an
// unset `enabled` as on, an unset `use_function_call` as off, and an unset,
// blank or "none" `provider` as no provider. The codec fills in nothing: an
// empty object reads with all twelve fields unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace dovize::config {

struct AiCorrectionSettings {
  std::optional<bool> enabled;
  std::optional<bool> enabled_presshold;
  std::optional<bool> enabled_toggle;
  std::optional<std::string> provider;
  std::optional<bool> use_function_call;
  std::optional<bool> use_custom_prompt;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<double> temperature;  // a non-finite value is written as null
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_text;
  std::optional<std::string> user_prompt;
  bool operator==(const AiCorrectionSettings&) const = default;
};
const json::Record<AiCorrectionSettings>& describe_json(json::Tag<AiCorrectionSettings>);

// `enabled` true, `use_function_call` false, everything else unset.
AiCorrectionSettings default_correction_settings();

// The index (0 to 11, in written order) of the field a key names, or 12.
std::size_t ai_correction_field_matcher(std::string_view key);

// Function-call mode: the answer comes through the forced `return_correction` call.
extern const std::string_view CORRECTOR_SYSTEM_PROMPT;
// Plain-text mode.
extern const std::string_view VOICE_INPUT_FORMATTER_PROMPT;
// The voice assistant's default system prompt.
extern const std::string_view VOICE_ASSISTANT_PROMPT;

}  // namespace dovize::config
