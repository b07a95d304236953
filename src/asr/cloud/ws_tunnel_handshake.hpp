// Internal to the two tunnel stream files: the WebSocket handshake over an
// open stream, wrapped as a connection. Includes Beast's WebSocket stream.
#pragma once

#include <boost/beast/http.hpp>

#include "asr/cloud/ws_beast_connection.hpp"
#include "asr/cloud/ws_tunnel_streams.hpp"
#include "core/log.hpp"
#include "net/shared_clients.hpp"

namespace dovize::asr::cloud::detail {

inline WsHandshakeResponse response_of(const websocket::response_type& res) {
  WsHandshakeResponse r;
  r.status = res.result_int();
  r.version = res.version();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

// Runs the handshake over an open stream and wraps the connection.
template <class Stream>
Task<WsConnectResult> tunnel_handshake(std::shared_ptr<typename BeastWsConnection<Stream>::State> st,
                                       const WsRequest& request, const WsTarget& t, WsTunnelTiming timing) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  st->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  st->ws.secure_prng(true);
  // The caller's headers in the caller's order; the key is Beast's own,
  // which it checks the answer's Accept against.
  st->ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    std::string key(req[http::field::sec_websocket_key]);
    std::vector<std::string> names;
    for (const auto& f : req) names.emplace_back(f.name_string());
    for (const auto& n : names) req.erase(n);
    for (const auto& [name, value] : request.headers)
      req.insert(name, ascii_iequals(name, "sec-websocket-key") ? key : value);
  }));
  websocket::response_type res;
  res.result(0u);  // stays 0 when no answer arrived
  boost::system::error_code ec;
  co_await st->ws.async_handshake(res, t.host, t.path_and_query, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    WsConnectResult out;
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      out.http_error = true;
      out.response = response_of(res);
      out.error = upgrade_refusal_text(res.result_int());
    } else {
      out.error = ec.message();
    }
    log::warn("[WSProxy] ws_handshake_failed route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={} error={}",
              timing.mode, t.host, t.port, ms_since(timing.ready), ms_since(timing.call_start), out.error);
    co_return out;
  }
  log::info("[WSProxy] ws_handshake_success route=tunnel mode={} target={}:{} status={} elapsed_ms={} total_ms={}",
            timing.mode, t.host, t.port, net::status_line(res.result_int()), ms_since(timing.ready),
            ms_since(timing.call_start));
  WsConnectResult out;
  out.response = response_of(res);
  out.response.body.clear();
  out.connection = std::make_unique<BeastWsConnection<Stream>>(std::move(st));
  co_return out;
}

}  // namespace dovize::asr::cloud::detail
