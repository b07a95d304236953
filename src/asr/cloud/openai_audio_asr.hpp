// Recognition of a whole recording through a chat-completions service that
// takes audio input: the WAV file goes inline as a base64 data URL, the text
// comes back as the first choice's message content. Serves Xiaomi MiMo and
// the user's own OpenAI-compatible recognisers; also the shared time limit
// of the batch recognisers and the playing time of an upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "asr/cloud/batch_limits.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "config/asr_sections.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

// Playing time of a WAV file from its "fmt " and "data" chunks; anything
// else (or a chunk running past the end) counts as 16 kHz mono 16-bit.
double audio_duration_secs(std::span<const uint8_t> audio);

// The endpoint trimmed, trailing "/" removed, "/chat/completions" appended
// unless it already ends with it.
std::string chat_completions_url(std::string_view endpoint);

struct OpenAiAudioAsrRequest {
  std::optional<uint64_t> max_base64_bytes;
  std::span<const uint8_t> audio;
  std::string mime_type = "audio/wav";
  std::string api_key;
  std::string endpoint;
  std::string model;
  std::string language;
  std::string provider_id;
  bool bearer_auth = true;  // "Authorization: Bearer <key>"; else "api-key: <key>"
};

// The JSON body (keys ascending, compact).
std::string openai_audio_request_body(const OpenAiAudioAsrRequest& request);

// One request; the transcript exactly as sent (an empty one included) or the
// user text of the failure. Blocking.
Result<std::string> openai_audio_transcribe(const net::HttpClient& client, const OpenAiAudioAsrRequest& request,
                                            const BatchAsrLimits& limits = {});

// The MiMo body: key, base URL, model and language from the section, the
// recording resampled to 16 kHz and sent as WAV (base64 at most 10 MiB).
Result<std::string> transcribe_mimo_batch(const net::HttpClient& client, std::span<const int16_t> samples,
                                          uint32_t sample_rate, const config::MimoAsrConfig& section,
                                          const std::optional<std::string>& language,
                                          const BatchAsrLimits& limits = {});
// A user-defined recogniser: key, then endpoint, then a model are required.
Result<std::string> transcribe_custom_openai_asr(const net::HttpClient& client, std::span<const int16_t> samples,
                                                 uint32_t sample_rate, const config::CustomAsrProviderConfig& provider,
                                                 const std::optional<std::string>& language,
                                                 const BatchAsrLimits& limits = {});

}  // namespace dovize::asr::cloud
