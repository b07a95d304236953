// Small helpers the cloud recognition clients share: event-stream line
// endings, the Fun-ASR realtime model ids, the Qwen transcription options
// object and the key of a hand-built WebSocket upgrade request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.hpp"

namespace dovize::asr::cloud {

// Every CR LF becomes LF; a lone CR stays.
std::string split_sse_lines(std::string_view text);

// "fun-asr-realtime" or "fun-asr-realtime-..." after trimming; case matters.
bool is_fun_asr_realtime_model(std::string_view model);
// The trimmed model, or "fun-asr-realtime" when nothing is left.
std::string fun_asr_model_or_default(std::string_view model);

struct QwenTranscriptionOptions {
  std::optional<std::string> language;
  std::optional<std::string> context;
};
// Appends {"language":...,"corpus":{"text":...}} (present members only) to
// the compact JSON text being written.
void write_qwen_transcription_options(const QwenTranscriptionOptions& options, std::string& out);

// 16 fresh random bytes in standard base64 (24 characters).
std::string generate_websocket_key();

// The trimmed endpoint without trailing "/", every "https://" as "wss://",
// then every "http://" as "ws://".
std::string websocket_scheme_endpoint(std::string_view endpoint);

}  // namespace dovize::asr::cloud
