// What the JSON streaming clients share: the label-filled error pairs, the
// closed-connection texts, the hand-built upgrade request, the bounded
// connect and the loop that reads one server message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/cloud/session_reader.hpp"
#include "asr/cloud/ws_proxy.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

// A client's label ("Soniox ASR") and log tag ("[SonioxASR]").
struct SessionLabels {
  SessionLabels() = default;
  SessionLabels(std::string l, std::string t) : label(std::move(l)), tag(std::move(t)) {}
  std::string label;
  std::string tag;
  // The label without its trailing " ASR" ("Soniox").
  std::string short_label() const;
};

namespace session_errors {
Error audio_send_timeout(const SessionLabels& l);
Error audio_send_failed(const SessionLabels& l, std::string_view e);
Error transport_error(const SessionLabels& l, std::string_view e);
Error parse_failed(const SessionLabels& l, std::string_view e);
Error invalid_endpoint(const SessionLabels& l, std::string_view e);
Error endpoint_missing_host(const SessionLabels& l);
Error build_request_failed(const SessionLabels& l, std::string_view e);
Error connect_failed(const SessionLabels& l, std::string_view e);
Error handshake_status(const SessionLabels& l, unsigned status);
Error connect_timeout(const SessionLabels& l);
}  // namespace session_errors

// "{L} connection closed before transcription completed. Please try again"
std::string closed_before_done_text(const SessionLabels& l);
// "{L} stream is closed"
std::string stream_closed_text(const SessionLabels& l);

// The Host header value: the host, with ":port" unless the port is the
// scheme's default (80 for http/ws, 443 for https/wss).
std::string ws_host_header(std::string_view scheme, std::string_view host, std::optional<uint16_t> port);

// GET for the endpoint with Host, the vendor's header (when given), Upgrade,
// Connection, Sec-WebSocket-Key and Sec-WebSocket-Version, in that order.
// The scheme stays as written.
Result<WsRequest> ws_upgrade_request(std::string_view endpoint, const SessionLabels& l,
                                     const std::optional<std::pair<std::string, std::string>>& auth_header);

inline constexpr std::chrono::milliseconds kSessionConnectLimit{20000};
inline constexpr std::chrono::milliseconds kSessionReadLimit{10000};

// ws_connect bounded by `limit`; the pairs above on failure.
Task<Result<std::unique_ptr<WsConnection>>> connect_session(const WsRequest& request, const SessionLabels& l,
                                                            const WsConnectOptions& options,
                                                            std::chrono::milliseconds limit = kSessionConnectLimit);
inline Task<Result<std::unique_ptr<WsConnection>>> connect_session(const WsRequest& request, const SessionLabels& l) {
  return connect_session(request, l, default_ws_connect_options());
}

// One pass of next_event: the next text message, the closed text, or a
// failure already turned into its message (and logged).
struct SessionRead {
  enum class Kind { Text, Closed, Failed };
  SessionRead() = default;
  SessionRead(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  Kind kind = Kind::Text;
  std::string text;
};
Task<SessionRead> read_session_message(WsConnection& connection, const SessionLabels& l,
                                       std::chrono::milliseconds wait = kSessionReadLimit);

// The same over a session's reader, for a caller that waits with an
// allowance: nothing when the allowance ran out before a message decided
// the pass (the session is left as it was); the read bound `wait` restarts
// with every Ping.
Task<std::optional<SessionRead>> read_session_message(SessionReader& reader, const SessionLabels& l,
                                                      std::optional<std::chrono::milliseconds> allowance,
                                                      std::chrono::milliseconds wait = kSessionReadLimit);

}  // namespace dovize::asr::cloud
