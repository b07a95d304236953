// The one way every streaming cloud recogniser opens its WebSocket. The
// proxy mode is read once per call: none and manual http/socks5 proxies take
// the tunnel route (our own byte stream, then TLS and the handshake); auto,
// system and a manual https proxy go through the shared HTTP client.
// TLS is always verified; the trust anchors are the system store plus what
// the caller passes in.
//
// Use from a client (a coroutine on the runtime):
//   WsRequest request = ...;            // or ws_upgrade_request() (json_session.hpp)
//   WsConnectOptions options;           // tests set ca_file and shorter limits
//   auto r = co_await with_timeout(ws_connect(request, options), 20s);
//   if (!r) ...                         // the caller's own limit
//   else if (r->http_error) ...         // r->response.status, headers (body on the tunnel route)
//   else if (!r->ok()) ...              // r->error: the display text
//   auto halves = split(std::move(r->connection));  // a sending and a receiving task
// Between two attempts, ws_route_uses_http_client(current mode) tells
// whether to rebuild the shared HTTP clients first.
// Log lines carry the tag "[WSProxy]" and name host:port only; no URL,
// header, proxy host, user or password reaches a log line or an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asr/cloud/ws_connection.hpp"
#include "net/proxy.hpp"

namespace dovize::asr::cloud {

// A prepared upgrade request: GET, a ws/wss URI and the handshake headers
// (Host, Upgrade, Connection, Sec-WebSocket-Version, Sec-WebSocket-Key)
// with the client's own headers, in the order they go out.
struct WsRequest {
  WsRequest() = default;
  std::string method = "GET";
  std::string uri;
  WsHeaderList headers;
};

struct WsConnectOptions {
  WsConnectOptions() = default;
  // A PEM file of further trust anchors (a private CA); empty for none.
  std::string ca_file;
  WsTunnelLimits limits;
  // The connection's closing handshake: how long it waits for the peer's Close.
  std::chrono::milliseconds close_handshake = kWsCloseHandshakeLimit;
};

// A connect that found nobody at the service's address `uri` gives, in the
// user's words naming it ("host:port"), for every live recogniser alike and
// in every proxy mode: "Could not connect to <host:port>. Is the service
// running, and reachable from here?" when the connection was refused or
// unreachable, "<host:port> did not answer in time. Check your network and
// try again" when it was not made within the connector's limit or the
// caller's (`attempt` empty); a manual proxy that answers that it could not
// reach the service names it the same way. None for another failure (a
// refused upgrade, a proxy that could not be reached, TLS): the caller's
// own text stays, which names no proxy.
std::optional<std::string> ws_unreachable_text(std::string_view uri, const std::optional<WsConnectResult>& attempt);

// A read limit that passed without a word from the service, in the user's
// words naming its address: "<host:port> did not answer in time. Check your
// network and try again". Every live recogniser's stall ends with it.
std::string ws_no_answer_text(const WsConnection& connection);

// No overall limit: each caller bounds the call itself. The arguments are
// referred to until the call ends: keep them in named objects that outlive
// the await (no temporaries in the awaiting expression).
Task<WsConnectResult> ws_connect(const WsRequest& request, const WsConnectOptions& options);
// Builds the request from the URL with the standard handshake headers.
Task<WsConnectResult> ws_connect(std::string_view url, const WsConnectOptions& options);
// The same with the default options: system trust only, the standard limits.
const WsConnectOptions& default_ws_connect_options();
inline Task<WsConnectResult> ws_connect(const WsRequest& request) {
  return ws_connect(request, default_ws_connect_options());
}
inline Task<WsConnectResult> ws_connect(std::string_view url) { return ws_connect(url, default_ws_connect_options()); }

// Whether ws_connect takes the HTTP-client route in this mode.
bool ws_route_uses_http_client(const net::ProxyMode& mode);

// Host, Upgrade, Connection, Sec-WebSocket-Key/-Accept/-Version/-Protocol,
// compared without regard to case.
bool is_ws_handshake_header(std::string_view name);

}  // namespace dovize::asr::cloud
