// What the Volcengine recogniser exchanges inside its binary frames: the
// JSON request of the first frame, the JSON responses, the upgrade's
// authentication headers, and the user texts of rejected upgrades, failed
// connections and service error codes. Everything here is pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/ws_connection.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

// ---- the request of the first frame ------------------------------------------
struct VolcengineUserMeta {
  std::string uid = "darovorurevu";
  bool operator==(const VolcengineUserMeta&) const = default;
};
struct VolcengineAudioMeta {
  std::string format = "pcm";
  std::string codec = "raw";
  uint32_t rate = 16000;
  uint32_t bits = 16;
  uint32_t channel = 1;
  bool operator==(const VolcengineAudioMeta&) const = default;
};
struct VolcengineCorpusMeta {
  std::optional<std::string> context;
  bool operator==(const VolcengineCorpusMeta&) const = default;
};
struct VolcengineRequestMeta {
  std::string model_name = "bigmodel";
  bool enable_itn = true;
  bool enable_punc = true;
  bool enable_ddc = true;
  bool show_utterances = true;
  bool enable_nonstream = false;
  std::optional<std::string> result_type;
  std::optional<VolcengineCorpusMeta> corpus;
  bool operator==(const VolcengineRequestMeta&) const = default;
};
struct FullClientRequest {
  VolcengineUserMeta user;
  VolcengineAudioMeta audio;
  VolcengineRequestMeta request;
  bool operator==(const FullClientRequest&) const = default;
};

// The request a session sends: non-streaming mode or not, and the context
// text (a `corpus` object only when there is one).
FullClientRequest volcengine_full_client_request(bool nonstream, std::optional<std::string> context);
// Compact JSON, members in declared order, absent optional members left out.
std::string volcengine_request_json(const FullClientRequest& request);

// ---- the responses -------------------------------------------------------------
struct VolcengineUtterance {
  std::string text;
  int32_t start_time = 0;
  int32_t end_time = 0;
  bool definite = false;
  bool operator==(const VolcengineUtterance&) const = default;
};
struct VolcengineAsrResult {
  std::string text;
  std::optional<std::vector<VolcengineUtterance>> utterances;
  bool operator==(const VolcengineAsrResult&) const = default;
};
struct VolcengineAddition {
  std::string duration;
  bool operator==(const VolcengineAddition&) const = default;
};
struct ServerResponse {
  std::string reqid;
  int32_t code = 0;
  std::string message;
  int32_t sequence = 0;
  std::optional<VolcengineAsrResult> result;
  std::optional<VolcengineAddition> addition;
  // From the frame header, not from the JSON.
  std::optional<int32_t> header_sequence;
  bool is_last = false;
  bool operator==(const ServerResponse&) const = default;
};

// Codes 0 and 20000000 are good answers.
inline bool volcengine_code_ok(int32_t code) { return code == 0 || code == 20000000; }

// Reads one response object; the reader's error description on failure
// (malformed JSON, a repeated member, a mistyped or out-of-range value).
Result<ServerResponse> volcengine_read_response(std::string_view json_text);

// ---- authentication -------------------------------------------------------------
// "X-Api-Key" for a key; "X-Api-App-Key" then "X-Api-Access-Key" for a pair.
WsHeaderList volcengine_auth_headers(const VolcengineCredentials& credentials);

// ---- user texts -------------------------------------------------------------------
// True when the text holds one of the keywords, ASCII letters compared
// without regard to case; keywords tried in order.
bool contains_any_keyword(std::string_view text, std::initializer_list<std::string_view> keywords);

// The user text of a failed upgrade as the connector reports it: an HTTP
// refusal read from its status, Volcengine headers and body; anything else
// through volcengine_connect_error_message. Logs the refusal's details.
std::string volcengine_handshake_error(const WsConnectResult& failure);
// The user text of a connection failure that carries no HTTP response.
std::string volcengine_connect_error_message(std::string_view error);
// The user text of a service error code and the message that came with it.
std::string volcengine_error_message(int32_t code, std::string_view message);

}  // namespace dovize::asr::cloud
