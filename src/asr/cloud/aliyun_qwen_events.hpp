// The JSON events of the Qwen realtime recogniser: the server events it
// reads (one object with a `type` member per text message) and the client
// events it sends (compact, keys in a fixed order).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::asr::cloud::qwen {

struct ServerError {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
  bool operator==(const ServerError&) const = default;
};

struct ServerEvent {
  std::string type;
  std::optional<std::string> event_id;
  std::optional<ServerError> error;
  std::optional<std::string> transcript;
  // Kept as it came (any JSON value but null); its compact text.
  std::optional<std::string> item;
};

// Reads one server message: an object (members in any order, unknown ones
// skipped) or an array of the fields in order. The reader's error, with its
// line and column, on failure.
Result<ServerEvent> parse_qwen_server_event(std::string_view text);

struct QwenClientEvent {
  std::string event_id;
  std::string type;
  std::optional<std::string> session;  // the session object's compact JSON text
  std::optional<std::string> audio;    // base64 audio
};

// "evt_" and a fresh version 4 UUID.
std::string new_qwen_event_id();
QwenClientEvent qwen_session_update(std::string session_json);
QwenClientEvent qwen_audio_append(std::string audio_base64);
QwenClientEvent qwen_audio_commit();
QwenClientEvent qwen_session_finish();
// Compact JSON: event_id, type, then session and audio when present.
std::string qwen_client_event_json(const QwenClientEvent& event);

}  // namespace dovize::asr::cloud::qwen
