// The byte stream under a WebSocket of the tunnel route: a direct TCP
// connection, or one through a manual HTTP proxy (CONNECT) or SOCKS5 proxy.
// Each way of opening is bounded by its own limit.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "asr/cloud/ws_connection.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/proxy.hpp"

namespace dovize::asr::cloud {

using TcpSocket = boost::asio::ip::tcp::socket;

// How failures name a service's address: "api.example.com:443", "[::1]:9000".
std::string ws_address_name(std::string_view host, uint16_t port);

// A socket bound to `executor`, connected to host:port within the limit;
// else "Could not connect to <host:port>. ..." or "<host:port> did not
// answer in time. ..." (the address named as ws_address_name does).
Task<Result<TcpSocket>> ws_direct_tcp_connect(Executor executor, const std::string& host, uint16_t port,
                                              std::chrono::milliseconds limit);
// The same through the mode's proxy; a proxy's answer that it could not
// reach host:port (a CONNECT answered 502 or 503, a SOCKS5 reply of an
// unreachable network or host or a refusal: "Could not connect to
// <host:port>. ..."; 504: "<host:port> did not answer in time. ...") names
// the target as a direct connection would.
Task<Result<TcpSocket>> ws_proxy_tunnel(Executor executor, const net::ProxyMode& mode, const std::string& host,
                                        uint16_t port, WsTunnelLimits limits = {});

// The CONNECT request written to an HTTP proxy.
std::string http_connect_request(const std::string& host, uint16_t port, const net::ParsedProxyUrl& proxy);
// True when the first line of a proxy's answer has the status code 200.
bool connect_status_accepted(std::string_view first_line);

}  // namespace dovize::asr::cloud
