/*
 * Carries a JSON streaming client from endpoint to incoming messages over a WebSocket.
 * ws_upgrade_request builds the handshake, connect_session opens the connection with it under a
 * time limit, and read_session_message is then called once for each message wanted. Failures are
 * worded from the caller's SessionLabels, so one set of texts serves several services. The
 * connection or reader stays with the caller, and nothing is remembered here between calls.
 */
#include "asr/cloud/json_session.hpp"

#include <boost/url/parse.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

std::string SessionLabels::short_label() const {
  std::string_view v(label);
  // The space is part of the suffix, so a label of just "ASR" stays whole.
  if (v.ends_with(" ASR")) v.remove_suffix(4);
  return std::string(v);
}

namespace session_errors {
namespace {
std::string with(std::string_view text, std::string_view detail) { return std::string(text) + std::string(detail); }
}  // namespace

Error audio_send_timeout(const SessionLabels& l) {
  return bilingual_error_with_detail(l.label + " 发送音频超时", l.label + " audio upload timed out");
}
// Here and in the pairs below, the run-time detail is joined to the Chinese text alone, while the
// English one names just the service. The detail can still matter to the result, because the
// localiser classifies by the Chinese text.
Error audio_send_failed(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with(l.label + " 发送音频失败: ", e), "Failed to send " + l.label + " audio");
}
Error transport_error(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with(l.label + " WebSocket 错误: ", e), l.label + " WebSocket error");
}
Error parse_failed(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with("解析 " + l.label + " 响应失败: ", e), "Failed to parse " + l.label + " response");
}
Error invalid_endpoint(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with(l.short_label() + " WebSocket endpoint 无效: ", e),
                         "Invalid " + l.short_label() + " WebSocket endpoint");
}
Error endpoint_missing_host(const SessionLabels& l) {
  return bilingual_error_with_detail(l.short_label() + " WebSocket endpoint 缺少 host",
                                     l.short_label() + " WebSocket endpoint is missing a host");
}
Error build_request_failed(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with("构建 " + l.short_label() + " WebSocket 请求失败: ", e),
                         "Failed to build " + l.short_label() + " WebSocket request");
}
Error connect_failed(const SessionLabels& l, std::string_view e) {
  return bilingual_error(with(l.label + " 连接失败: ", e), l.label + " connection failed");
}
Error handshake_status(const SessionLabels& l, unsigned status) {
  // A 401 is the vendor refusing the key, never the user's own sign-in.
  const std::string refused = status == 401 ? " (the service refused the API key)" : "";
  return bilingual_error(l.label + " 连接失败: HTTP " + net::status_line(status) + refused,
                         l.label + " connection failed");
}
Error connect_timeout(const SessionLabels& l) {
  return bilingual_error_with_detail(l.label + " 连接超时，请检查网络", l.label + " connection timed out");
}
}  // namespace session_errors

std::string closed_before_done_text(const SessionLabels& l) {
  return l.label + " connection closed before transcription completed. Please try again";
}
std::string stream_closed_text(const SessionLabels& l) { return l.label + " stream is closed"; }

// For "wss", port 443 gives "host" and 8080 gives "host:8080"; "ws" with 443 keeps the port. The
// scheme is compared as given, so it must arrive in lower case.
std::string ws_host_header(std::string_view scheme, std::string_view host, std::optional<uint16_t> port) {
  std::string out(host);
  if (!port) return out;
  const bool default_port =
      (*port == 80 && (scheme == "http" || scheme == "ws")) || (*port == 443 && (scheme == "https" || scheme == "wss"));
  if (!default_port) out += ":" + std::to_string(*port);
  return out;
}

Result<WsRequest> ws_upgrade_request(std::string_view endpoint, const SessionLabels& l,
                                     const std::optional<std::pair<std::string, std::string>>& auth_header) {
  // A URI reference may be relative, so an endpoint written without a scheme, such as "host/path",
  // can parse here and is then refused by the host check below instead of as invalid.
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return session_errors::invalid_endpoint(l, parsed.error().message());
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return session_errors::endpoint_missing_host(l);
  const std::string scheme = unicode::ascii_lower(parsed->scheme());
  std::optional<uint16_t> port;
  if (parsed->has_port()) port = parsed->port_number();
  WsRequest request;
  request.uri = std::string(endpoint);
  // The encoded host keeps the brackets of an IPv6 literal, which lets a port be appended without
  // ambiguity.
  request.headers.emplace_back("Host", ws_host_header(scheme, parsed->encoded_host(), port));
  if (auth_header) request.headers.push_back(*auth_header);
  request.headers.emplace_back("Upgrade", "websocket");
  request.headers.emplace_back("Connection", "Upgrade");
  // The protocol wants a new key for each connection, so a reconnect should build a new request
  // rather than send this one again.
  request.headers.emplace_back("Sec-WebSocket-Key", generate_websocket_key());
  request.headers.emplace_back("Sec-WebSocket-Version", "13");
  return request;
}

Task<Result<std::unique_ptr<WsConnection>>> connect_session(const WsRequest& request, const SessionLabels& l,
                                                            const WsConnectOptions& options,
                                                            std::chrono::milliseconds limit) {
  using Out = Result<std::unique_ptr<WsConnection>>;
  auto r = co_await with_timeout(ws_connect(request, options), limit);
  // Asked first, and given the whole outcome including a timeout, so that its more specific text
  // wins over the general ones below.
  if (auto unreachable = ws_unreachable_text(request.uri, r)) co_return Out(err(std::move(*unreachable)));
  // An empty outcome means the limit ran out before the handshake finished.
  if (!r) co_return Out(session_errors::connect_timeout(l));
  // Checked ahead of the general failure, because here the server did answer and its status, such
  // as 401, belongs in the error.
  if (r->http_error) co_return Out(session_errors::handshake_status(l, r->response.status));
  if (!r->ok()) co_return Out(session_errors::connect_failed(l, r->error));
  co_return Out(std::move(r->connection));
}

// `connection` and `l` are held by reference while the coroutine is suspended, so both must
// outlive the task. `wait` bounds each silence, not the whole call: with 10 s, a binary frame
// after 9 s allows silence until 19 s.
Task<SessionRead> read_session_message(WsConnection& connection, const SessionLabels& l,
                                       std::chrono::milliseconds wait) {
  auto failed = [&](Error e) {
    log::warn("{} next_event failed: {}", l.tag, e.message);
    return SessionRead{SessionRead::Kind::Failed, std::move(e.message)};
  };
  for (;;) {
    // The connection answers pings itself; a control frame restarts the wait.
    auto got = co_await connection.receive(wait);
    if (!got.ok()) {
      // The idle timeout is told apart from other errors by its text alone, so the comparison must
      // use the very constant the connection reports.
      if (got.error() == kWsIdleTimeoutText) co_return failed(err(ws_no_answer_text(connection)));
      co_return failed(session_errors::transport_error(l, got.error()));
    }
    // A successful read without a message means the stream ended; it is reported just like a Close
    // frame.
    if (!*got) co_return SessionRead{SessionRead::Kind::Closed, closed_before_done_text(l)};
    WsMessage& m = **got;
    switch (m.kind) {
      case WsMessage::Kind::Text:
        co_return SessionRead{SessionRead::Kind::Text, std::move(m.data)};
      case WsMessage::Kind::Close:
        if (m.close)
          log::debug("{} WebSocket closed: {} {}", l.tag, m.close->code, m.close->reason);
        else
          log::debug("{} WebSocket closed: None", l.tag);
        co_return SessionRead{SessionRead::Kind::Closed, closed_before_done_text(l)};
      default:
        break;  // binary, ping, pong: the next wait starts
    }
  }
}

// Two deadlines run side by side: the allowance, fixed at the start, and the read bound, which a
// Ping moves. With a wait of 10 s and an allowance of 12 s, silence fails at 10 s; a Ping at 5 s
// moves the read bound to 15 s, so the call then returns nothing at 12 s.
Task<std::optional<SessionRead>> read_session_message(SessionReader& reader, const SessionLabels& l,
                                                      std::optional<std::chrono::milliseconds> allowance,
                                                      std::chrono::milliseconds wait) {
  using steady = std::chrono::steady_clock;
  auto failed = [&](Error e) {
    log::warn("{} next_event failed: {}", l.tag, e.message);
    return SessionRead{SessionRead::Kind::Failed, std::move(e.message)};
  };
  const auto start = steady::now();
  // Without an allowance this deadline is never the earlier one, so silence ends as a failure and
  // not as an empty result.
  const auto given_up = allowance ? start + *allowance : steady::time_point::max();
  auto read_by = start + wait;
  for (;;) {
    const auto until = std::min(given_up, read_by);
    // The remaining time is worked out anew on each pass. Binary and pong messages move neither
    // deadline, so they do not lengthen the wait here, unlike in the overload above.
    auto got = co_await reader.next(until - steady::now());
    if (!got) {
      // Tells which deadline ran out. On a tie the allowance wins, so the caller gets an empty
      // result and may call again instead of seeing a failure.
      if (given_up <= read_by) co_return std::nullopt;
      co_return failed(err(ws_no_answer_text(reader.connection())));
    }
    if (!got->ok()) co_return failed(session_errors::transport_error(l, got->error()));
    // The result has three layers: no value at all is a timeout, an error is a transport failure,
    // and a success without a message is the end of the stream.
    if (!**got) co_return SessionRead{SessionRead::Kind::Closed, closed_before_done_text(l)};
    WsMessage& m = ***got;
    switch (m.kind) {
      case WsMessage::Kind::Text:
        co_return SessionRead{SessionRead::Kind::Text, std::move(m.data)};
      case WsMessage::Kind::Close:
        if (m.close)
          log::debug("{} WebSocket closed: {} {}", l.tag, m.close->code, m.close->reason);
        else
          log::debug("{} WebSocket closed: None", l.tag);
        co_return SessionRead{SessionRead::Kind::Closed, closed_before_done_text(l)};
      case WsMessage::Kind::Ping:
        read_by = steady::now() + wait;  // answered by the connection; a new bound
        break;
      default:
        break;  // binary, pong: the next wait starts
    }
  }
}

}  // namespace dovize::asr::cloud
