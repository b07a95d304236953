// The OpenAI realtime transcription client: a WebSocket in transcription
// mode, configured with one session update, 24 kHz PCM as Base64 appends,
// one commit at the end; delta and completed transcripts become events.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/form_encoding.hpp"
#include "core/json/record.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kOpenAiRealtimeDefaultModel = "gpt-realtime-whisper";

namespace openai_realtime {

struct ServerError {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
};
const json::Record<ServerError>& describe_json(json::Tag<ServerError>);

struct ServerEvent {
  std::string type;
  std::optional<std::string> delta;
  std::optional<std::string> transcript;
  std::optional<ServerError> error;
};
const json::Record<ServerEvent>& describe_json(json::Tag<ServerEvent>);

}  // namespace openai_realtime

// The realtime URL with the transcription intent (the model never travels
// in it).
std::string openai_realtime_url(std::string_view endpoint);
// The "session.update" event as compact JSON.
std::string openai_realtime_session_update(std::string_view model, const std::optional<std::string>& language);
// "code: type: message: param=..." of the present, non-blank parts, or
// "unknown error".
std::string openai_realtime_error_text(const std::optional<openai_realtime::ServerError>& error);

struct OpenAiRealtimeLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds setup{10000};  // each setup wait and the update send
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds close{2000};
  std::chrono::milliseconds recorded_wait{30000};  // for the final text of a recording
};

struct OpenAiRealtimeConnectArgs {
  std::optional<std::string> language;
  std::string api_key;
  std::string endpoint;  // blank: the default endpoint
  std::string model;     // blank: "gpt-realtime-whisper"
};

Task<Result<std::unique_ptr<StreamingAsrSession>>> openai_realtime_connect(
    OpenAiRealtimeConnectArgs args, OpenAiRealtimeLimits limits = {},
    WsConnectOptions options = default_ws_connect_options());

// A finished recording (mono 16-bit at `sample_rate`) played into a fresh
// session at real-time pace, committed, and its completed transcript.
Task<Result<std::string>> openai_realtime_transcribe_recorded(OpenAiRealtimeConnectArgs args,
                                                              std::vector<int16_t> samples, uint32_t sample_rate,
                                                              OpenAiRealtimeLimits limits = {},
                                                              WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
