// The ElevenLabs realtime client: 16 kHz PCM as Base64 chunks held back by
// one, so that the one commit at the end travels with real audio; partial
// and committed transcripts become events.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/json/record.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kElevenLabsRealtimeModel = "scribe_v2_realtime";

struct ElevenLabsServerMessage {
  std::string message_type;
  std::optional<std::string> text;
  std::optional<std::string> error_type;
  std::optional<std::string> message;
  std::optional<std::string> detail;
};
const json::Record<ElevenLabsServerMessage>& describe_json(json::Tag<ElevenLabsServerMessage>);

// The realtime URL: endpoint (https/http as wss/ws) with the model, format,
// commit strategy, language and key terms in its query.
std::string elevenlabs_realtime_url(std::string_view endpoint, std::string_view model,
                                    const std::optional<std::string>& language,
                                    const std::vector<std::string>& keyterms);

struct ElevenLabsLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds close{2000};
  std::chrono::milliseconds recorded_wait{30000};  // for the final text of a recording
};

struct ElevenLabsConnectArgs {
  std::optional<std::string> language;
  std::string api_key;
  std::string endpoint;               // blank: the default endpoint
  std::string model;                  // blank: "scribe_v2_realtime"
  std::vector<std::string> keyterms;  // already chosen from the dictionary
};

Task<Result<std::unique_ptr<StreamingAsrSession>>> elevenlabs_realtime_connect(
    ElevenLabsConnectArgs args, ElevenLabsLimits limits = {}, WsConnectOptions options = default_ws_connect_options());

// A finished recording (mono 16-bit at `sample_rate`) played into a fresh
// realtime session at real-time pace, committed, and its final text.
Task<Result<std::string>> elevenlabs_transcribe_recorded(ElevenLabsConnectArgs args, std::vector<int16_t> samples,
                                                         uint32_t sample_rate, ElevenLabsLimits limits = {},
                                                         WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
