// Alibaba Cloud Qwen realtime recognition: one DashScope WebSocket per
// session speaking JSON events (session.created, session.update,
// session.updated, base64 audio appends, commit, session.finish), with two
// connection attempts within an overall deadline. The completed transcripts
// are joined and handed over once the service reports session.finished.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kQwenRealtimeDefaultModel = "qwen3-asr-flash-realtime";

// The limits of one session (tests shrink them). The texts of the time-outs
// name the standard limits.
struct QwenRealtimeLimits {
  std::chrono::milliseconds deadline{30000};  // the whole connect
  std::chrono::milliseconds attempt{20000};   // one connection attempt
  std::chrono::milliseconds retry_pause{350};
  std::chrono::milliseconds least_for_retry{850};
  std::chrono::milliseconds setup_wait{5000};  // each of session.created and session.updated
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds close{2000};
};

struct QwenRealtimeConnectArgs {
  std::string api_key;
  std::string endpoint;  // used as given
  std::string model;     // resolved by qwen_model_id
  std::optional<std::string> language;
  std::optional<std::string> corpus;  // empty counts as none
  bool vad = true;
};

// The lower-case primary subtag of a language setting ("zh" of "ZH_cn");
// none for a blank setting, "auto", or a first part that is not 2 or 3
// letters.
std::optional<std::string> primary_language_subtag(const std::optional<std::string>& language);
// Blank or "qwen3-asr-flash" gives "qwen3-asr-flash-realtime"; else trimmed.
std::string qwen_model_id(std::string_view model);
// The endpoint with "?model=" (or "&model=" when it has a query) and the id.
std::string qwen_realtime_url(std::string_view endpoint, std::string_view model_id);
// The user text of a failed connection attempt.
std::string qwen_realtime_error_message(std::string_view text);
// "type=<type> bytes=<n>" of a received text, "type=unparseable ..." for non-JSON.
std::string qwen_event_summary(std::string_view text);
// The "session" object of session.update as compact JSON.
std::string qwen_session_config_json(const std::optional<std::string>& language_subtag,
                                     const std::optional<std::string>& corpus, bool vad);
// Characters of the corpus text in a client message; 0 without one.
size_t qwen_corpus_chars(std::string_view message);

// The upgrade request of the DashScope sockets: Authorization, the extra
// headers, Host (the URL's authority), Upgrade, Connection, the key and the
// version, in that order.
Result<WsRequest> dashscope_upgrade_request(std::string_view url, std::string_view api_key,
                                            const WsHeaderList& extra = {});
// The URL for log lines: no user information, no query.
std::string url_for_log(std::string_view url);

Task<Result<std::unique_ptr<StreamingAsrSession>>> qwen_realtime_connect(
    QwenRealtimeConnectArgs args, QwenRealtimeLimits limits = {},
    WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
