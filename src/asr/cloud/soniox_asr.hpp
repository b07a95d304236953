// The Soniox realtime client: one WebSocket per session, the key and the
// session settings in the first message, little-endian PCM as binary
// messages, token messages assembled into interim and final texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "config/asr_sections.hpp"
#include "config/outgoing_records.hpp"
#include "core/clock.hpp"
#include "core/json/record.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kSonioxDefaultModel = config::SonioxAsrKind::kDefaultModel;

struct SonioxToken {
  std::string text;
  bool is_final = false;
};
const json::Record<SonioxToken>& describe_json(json::Tag<SonioxToken>);

struct SonioxResponse {
  std::vector<SonioxToken> tokens;
  bool finished = false;
  std::optional<nlohmann::ordered_json> error_code;  // any JSON value; read by optional_code_text
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::string> more_info;
  std::optional<std::string> request_id;
  std::optional<uint64_t> final_audio_proc_ms;
  std::optional<uint64_t> total_audio_proc_ms;
};
const json::Record<SonioxResponse>& describe_json(json::Tag<SonioxResponse>);

// The error code as text: null none, booleans and numbers as written, a
// string trimmed (none when empty), arrays and objects as compact JSON.
std::optional<std::string> optional_code_text(const std::optional<nlohmann::ordered_json>& code);

// The limits of one session (tests shrink them) and the clock of its
// keep-alive decisions.
struct SonioxLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds read{10000};
  const Clock* clock = &SystemClock::instance();
};

struct SonioxConnectArgs {
  std::optional<std::string> language;
  std::string api_key;
  std::string endpoint;  // blank: the default endpoint
  std::string model;     // blank: kSonioxDefaultModel
  std::vector<std::string> terms;
};

// The configuration message: model, language hint and context terms (at
// most 500 terms and 10,000 characters; the truncation is logged).
config::SonioxSessionConfig soniox_context_terms(const std::string& api_key, std::string_view model,
                                                 const std::optional<std::string>& language,
                                                 const std::vector<std::string>& terms);

// The text state of a session and the assembly of one response into an
// event (or nothing).
struct SonioxTextState {
  std::string final_text;
  std::string last_text;
  bool closed = false;
};
std::optional<AsrStreamEvent> soniox_assemble_tokens(SonioxTextState& state, const SonioxResponse& response);

Task<Result<std::unique_ptr<StreamingAsrSession>>> soniox_connect(
    SonioxConnectArgs args, SonioxLimits limits = {}, WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
