// ElevenLabs recognition of a finished recording in one multipart upload,
// and the key-term choice it shares with the realtime client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/batch_limits.hpp"
#include "config/asr_sections.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kElevenLabsBatchEndpoint = "https://api.elevenlabs.io/v1/speech-to-text";
inline constexpr std::string_view kElevenLabsBatchModel = "scribe_v2";

// The dictionary terms sent as key terms, trimmed, in order, without
// repeats: at most 50 of at most 20 characters, or with `large` 1000 of at
// most 50; terms of more than five words or with any of < > [ \ ] { } are
// left out.
std::vector<std::string> select_keyterms(const std::vector<std::string>& hotwords, bool large);

// The batch address of an endpoint setting (the realtime one serves too).
std::string elevenlabs_batch_url(std::string_view endpoint);

// The text parts of the upload, in order.
std::vector<std::pair<std::string, std::string>> elevenlabs_batch_fields(std::string_view model,
                                                                         const std::optional<std::string>& language,
                                                                         const std::vector<std::string>& hotwords,
                                                                         std::optional<std::string_view> file_format);

// One upload; the transcript exactly as sent or the user text of the
// failure. Blocking.
Result<std::string> elevenlabs_batch_transcribe(const net::HttpClient& client,
                                                const std::optional<std::string>& language,
                                                std::span<const int16_t> samples, uint32_t sample_rate,
                                                const config::ElevenLabsAsrConfig& section,
                                                const std::vector<std::string>& hotwords,
                                                const BatchAsrLimits& limits = {});

}  // namespace dovize::asr::cloud
