// The messages of the maker's member recognition socket: what the service
// sends (one JSON object with a "type" per text frame), the configuration
// message and its correction context, the hotword list text, the end
// message, the readiness rule after the configuration; and the texts of
// refused token requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asr/cloud/ws_connection.hpp"
#include "core/result.hpp"

namespace dovize::json {
class TextReader;
struct Token;
}  // namespace dovize::json

namespace dovize::asr::cloud::member {

// The service's processing times: {"modelMs": n}, or the one-element array
// form [n]; a null or missing "modelMs" reads as no model time.
struct WsTimings {
  std::optional<uint64_t> model_ms;
  bool operator==(const WsTimings&) const = default;
};

// Reads the value of a message's "timings" member, `first` being its first
// token (already pulled): nothing for null, the record for an object or a
// one-element array, or the reader's error text with its line and column.
Result<std::optional<WsTimings>> ws_timings_from_json(json::TextReader& reader, const json::Token& first);

struct WsMessage {
  std::string type;
  std::optional<std::string> text;
  std::optional<bool> is_final;
  std::optional<std::string> original_text;
  std::optional<std::string> corrected_text;
  std::optional<std::string> session_id;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<WsTimings> timings;
  bool operator==(const WsMessage&) const = default;
};

// One received text frame; the JSON reader's error text on failure.
Result<WsMessage> parse_ws_message(std::string_view text);

// (original text, corrected text) when the message has both.
std::optional<std::pair<std::string, std::string>> member_correction_pair(const WsMessage& message);

struct MemberCorrectionContext {
  bool enabled = false;
  std::string voice_input_revision;
  std::optional<std::string> organize_level;
  std::optional<std::string> dictionary;
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;
  std::optional<std::string> skills;
  bool operator==(const MemberCorrectionContext&) const = default;
};

struct MemberConfigMessage {
  std::string type = "config";
  std::optional<std::string> hotwords;  // the hotword list text, sent as a JSON string
  std::optional<std::string> language;
  std::optional<MemberCorrectionContext> member_correction;
  bool operator==(const MemberConfigMessage&) const = default;
};

// Compact JSON, keys in declared order, absent ones left out, UTF-8 kept.
Result<std::string> member_config_to_json(const MemberConfigMessage& message);
std::string member_correction_context_json(const MemberCorrectionContext& context);

// {"word":"<term>"}, and the list text {"hotwords":[{"word":...},...]}.
std::string serialize_hotword_entry(std::string_view term);
std::string member_hotword_list_text(const std::vector<std::string>& terms);
// The recognition front's hotword list ({"hotwords":["a",...]}) in the form
// above; any other text is kept as it is.
std::optional<std::string> member_hotwords_from_list_text(const std::optional<std::string>& list_text);

// The 14 bytes sent after the last audio frame.
inline constexpr std::string_view kMemberEndMessage = R"({"type":"end"})";

enum class MemberReadiness { Buffering, Ready };
std::string_view readiness_name(MemberReadiness readiness);
struct KeepWaiting {};
using ReadinessOutcome = std::variant<MemberReadiness, KeepWaiting, Error>;

// The readiness rule for one frame received after the configuration.
ReadinessOutcome classify_readiness_message(const cloud::WsMessage& frame, bool accept_buffering);

// The user text of a refused speech-token request.
Error member_asr_status_error(long status, std::string_view body);

}  // namespace dovize::asr::cloud::member
