// The recognition speed test: the built-in clip recognised by the recogniser
// the given settings select, timed, reported as one JSON text.
#pragma once

#include <optional>
#include <string>

#include "asr/front/front_context.hpp"
#include "config/app_config.hpp"

namespace dovize::asr {

struct AsrPerformanceResult {
  bool success = true;
  std::string transcription_text;
  double audio_duration_secs = 0;
  double transcription_time_secs = 0;
  double speed_multiplier = 0;
};
// Compact JSON, keys in the order above.
Result<std::string> serialize_asr_performance_result(const AsrPerformanceResult& result);

// The JSON text of the result, or the failure's user text. `session_token`
// is the signed-in token (none when signed out).
Task<Result<std::string>> test_asr_performance_run(config::AppConfig settings, std::optional<std::string> session_token,
                                                   FrontContext ctx);

}  // namespace dovize::asr
