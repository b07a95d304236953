/*
 * Opens a WebSocket for a request by one of two routes, chosen from the proxy mode in force. The
 * URI is split into scheme, host, port and path, then the mode is read once and handed on, so that
 * the choice of route and the dialling agree. The tunnel route opens a byte stream and runs the
 * plain or TLS handshake over it; the other route goes through the shared HTTP client. Both end in
 * one WsConnectResult, whose unreachable flag later decides whether ws_unreachable_text has
 * something to say.
 */
#include "asr/cloud/ws_proxy.hpp"

#include <boost/url/parse.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/ws_http_route.hpp"
#include "asr/cloud/ws_tunnel.hpp"
#include "asr/cloud/ws_tunnel_streams.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"

namespace dovize::asr::cloud {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::ms_since;
using detail::WsTarget;
using unicode::ascii_iequals;

namespace detail {

// Whole milliseconds, truncated (1.9 ms gives 1). The steady clock keeps a change of the system
// time out of the figure.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace detail

namespace {

std::optional<WsTarget> target_of(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  WsTarget t;
  t.scheme = unicode::ascii_lower(parsed->scheme());
  t.host = std::string(parsed->encoded_host());  // an IPv6 address keeps its brackets
  if (parsed->has_port())
    t.port = parsed->port_number();
  else
    t.port = (t.scheme == "https" || t.scheme == "wss") ? 443 : 80;
  t.path_and_query = std::string(parsed->encoded_path());
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
  return t;
}

Task<WsConnectResult> tunnel_route(const WsRequest& request, const WsTarget& t, const net::ProxyMode& mode,
                                   const WsConnectOptions& options, Clock::time_point call_start) {
  // Checked before dialling, so an unsupported scheme costs no connection.
  if (t.scheme != "ws" && t.scheme != "wss") co_return WsConnectResult::failure("URL error: unsupported URL scheme");
  // The socket is bound to a strand because a connection may later be split into a sending and a
  // receiving task; their handlers on the stream then do not run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto tunnel_start = Clock::now();
  auto socket = co_await ws_proxy_tunnel(strand, mode, t.host, t.port, options.limits);
  if (!socket.ok()) {
    auto failed = WsConnectResult::failure(socket.error());
    // Without a proxy the only step is the connection to the service; a
    // proxy that could not reach the service says so in the same words.
    failed.unreachable = mode.kind == net::ProxyMode::Kind::None || named_failure_in(socket.error()).has_value();
    co_return failed;
  }
  log::debug("[WSProxy] stream_ready route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={}", mode.text(), t.host,
             t.port, ms_since(tunnel_start), ms_since(call_start));
  // The last time is taken once the stream is open, so the handshake's elapsed_ms leaves out the
  // tunnel while total_ms counts from the start of the call.
  const detail::WsTunnelTiming timing{mode.text(), call_start, Clock::now()};
  if (t.scheme == "ws")
    co_return co_await detail::ws_tunnel_plain_handshake(std::move(*socket), request, t, options, timing);
  co_return co_await detail::ws_tunnel_tls_handshake(std::move(*socket), request, t, options, timing);
}

}  // namespace

// Codes outside the four classes are Invalid: below 1000, from 5000 up, and also 1004 and 1014,
// which the first range skips.
CloseCodeClass classify_close_code(uint16_t code) {
  if ((code >= 1000 && code <= 1003) || (code >= 1005 && code <= 1013) || code == 1015) return CloseCodeClass::Named;
  if (code >= 1016 && code <= 2999) return CloseCodeClass::Reserved;
  if (code >= 3000 && code <= 3999) return CloseCodeClass::Registered;
  if (code >= 4000 && code <= 4999) return CloseCodeClass::PrivateUse;
  return CloseCodeClass::Invalid;
}

// The first match wins when a header is repeated. An absent header and one with an empty value
// both give "".
std::string WsHandshakeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

bool is_ws_handshake_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"host",
                                                "upgrade",
                                                "connection",
                                                "sec-websocket-key",
                                                "sec-websocket-accept",
                                                "sec-websocket-version",
                                                "sec-websocket-protocol"};
  for (auto n : kNames)
    if (ascii_iequals(n, name)) return true;
  return false;
}

// A manual URL that does not parse gives false here; ws_connect parses it itself so that it can
// return the parse error.
bool ws_route_uses_http_client(const net::ProxyMode& mode) {
  switch (mode.kind) {
    case net::ProxyMode::Kind::Auto:
    case net::ProxyMode::Kind::System:
      return true;
    case net::ProxyMode::Kind::Manual: {
      auto parsed = net::parse_proxy_url(mode.url);
      return parsed.ok() && parsed->scheme == "https";
    }
    case net::ProxyMode::Kind::None:
      return false;
  }
  return false;
}

const WsConnectOptions& default_ws_connect_options() {
  // One static object, since ws_connect keeps a reference to its options across suspensions and a
  // temporary default would be gone by then.
  static const WsConnectOptions options;
  return options;
}

std::string ws_no_answer_text(const WsConnection& connection) {
  return dovize::no_answer_in_time_text(connection.address());
}

std::optional<std::string> ws_unreachable_text(std::string_view uri, const std::optional<WsConnectResult>& attempt) {
  // An empty attempt means that the caller's own limit ran out, so no result carries a text and
  // the address has to come from the URI.
  if (!attempt) {
    auto t = target_of(uri);
    if (!t) return std::nullopt;
    return dovize::no_answer_in_time_text(ws_address_name(t->host, t->port));
  }
  if (attempt->ok() || !attempt->unreachable) return std::nullopt;
  return attempt->error;
}

Task<WsConnectResult> ws_connect(const WsRequest& request, const WsConnectOptions& options) {
  auto call_start = Clock::now();
  auto target = target_of(request.uri);
  if (!target)
    co_return WsConnectResult::failure(
        bilingual_error_with_detail("WebSocket 地址缺少主机名", "WebSocket address is missing a host").message);
  // A local copy: tunnel_route refers to it, and it lives in this coroutine's frame until the
  // awaited route has ended.
  net::ProxyMode mode = net::http_clients().current_proxy_mode();
  bool via_client = false;
  if (mode.kind == net::ProxyMode::Kind::Manual) {
    auto parsed = net::parse_proxy_url(mode.url);
    if (!parsed.ok()) co_return WsConnectResult::failure(parsed.error());
    via_client = parsed->scheme == "https";
  } else {
    via_client = ws_route_uses_http_client(mode);
  }
  WsConnectResult r;
  if (via_client)
    r = co_await ws_http_client_upgrade(request, mode.text(), target->host, target->port, options);
  else
    r = co_await tunnel_route(request, *target, mode, options, call_start);
  // ws_no_answer_text reads this address back when the service goes silent, so it has to be set on
  // both routes.
  if (r.ok()) r.connection->set_address(ws_address_name(target->host, target->port));
  co_return r;
}

Task<WsConnectResult> ws_connect(std::string_view url, const WsConnectOptions& options) {
  // Requires a scheme but no host: "mailto:x" passes here and is refused by the other overload as
  // an address without a host.
  auto parsed = boost::urls::parse_uri(url);
  std::optional<std::string> problem;
  if (!parsed) problem = parsed.error().message();
  if (problem)
    co_return WsConnectResult::failure(
        bilingual_error("构建 WebSocket 请求失败: " + *problem, "Failed to build WebSocket request").message);
  // Lives in this coroutine's frame, which is why the call below is awaited rather than its task
  // returned: the callee holds a reference to it. On the tunnel route Beast's own key replaces the
  // one generated here.
  WsRequest request;
  request.uri = std::string(url);
  // The authority without user information.
  request.headers = {{"Host", std::string(parsed->encoded_host_and_port())},
                     {"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", generate_websocket_key()}};
  co_return co_await ws_connect(request, options);
}

}  // namespace dovize::asr::cloud
