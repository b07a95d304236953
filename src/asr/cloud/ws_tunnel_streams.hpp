// Internal to the connector: the tunnel route's WebSocket handshake over an
// open socket, plain (ws) or TLS (wss). Each stream kind instantiates the
// whole Beast WebSocket stream, so each has a file of its own and this
// header names no Beast type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "asr/cloud/ws_proxy.hpp"
#include "asr/cloud/ws_tunnel.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud::detail {

// The parts of a ws:// or wss:// URI the tunnel route needs.
struct WsTarget {
  std::string scheme;  // lower case
  std::string host;    // as in the URI (brackets kept for IPv6)
  uint16_t port = 0;
  std::string path_and_query;
};

// For the log lines: the proxy mode's text, when the call began and when the
// tunnel was ready.
struct WsTunnelTiming {
  const char* mode = "";
  std::chrono::steady_clock::time_point call_start;
  std::chrono::steady_clock::time_point ready;
};

Task<WsConnectResult> ws_tunnel_plain_handshake(TcpSocket socket, const WsRequest& request, const WsTarget& target,
                                                const WsConnectOptions& options, WsTunnelTiming timing);
// Verifies the peer against the default trust anchors and `options.ca_file`,
// by host name (with SNI) or by IP address.
Task<WsConnectResult> ws_tunnel_tls_handshake(TcpSocket socket, const WsRequest& request, const WsTarget& target,
                                              const WsConnectOptions& options, WsTunnelTiming timing);

using unicode::ascii_iequals;
long long ms_since(std::chrono::steady_clock::time_point start);

}  // namespace dovize::asr::cloud::detail
