#include "asr/cloud/ws_proxy.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "ai/common/shared_clients.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/ws_beast_connection.hpp"
#include "asr/cloud/ws_http_route.hpp"
#include "asr/cloud/ws_tunnel.hpp"
#include "core/log.hpp"

namespace dovize::asr::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace detail {

std::optional<WsCloseFrame> close_frame_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return WsCloseFrame{static_cast<uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
}

websocket::close_reason close_reason_of(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return websocket::close_reason(websocket::close_code::none);
  websocket::close_reason r(static_cast<std::uint16_t>(frame->code));
  r.reason = frame->reason;
  return r;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

}  // namespace detail

namespace {

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Target {
  std::string scheme;  // lower case
  std::string host;    // as in the URI (brackets kept for IPv6)
  uint16_t port = 0;
  std::string path_and_query;
};

std::optional<Target> target_of(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Target t;
  t.scheme = std::string(parsed->scheme());
  for (auto& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  asio::ip::make_address(h, ec);
  return !ec;
}

WsHandshakeResponse response_of(const websocket::response_type& res) {
  WsHandshakeResponse r;
  r.status = res.result_int();
  r.version = res.version();
  for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = res.body();
  return r;
}

// Runs the handshake over an open stream and wraps the connection.
template <class Stream>
Task<WsConnectResult> tunnel_handshake(std::shared_ptr<typename detail::BeastWsConnection<Stream>::State> st,
                                       const WsRequest& request, const Target& t, const char* mode,
                                       Clock::time_point call_start, Clock::time_point ready) {
  st->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
  st->ws.secure_prng(true);
  // The caller's headers in the caller's order; the key is Beast's own,
  // which it checks the answer's Accept against.
  st->ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    std::string key(req[http::field::sec_websocket_key]);
    std::vector<std::string> names;
    for (const auto& f : req) names.emplace_back(f.name_string());
    for (const auto& n : names) req.erase(n);
    for (const auto& [name, value] : request.headers)
      req.insert(name, iequals(name, "sec-websocket-key") ? key : value);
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
      out.error = "HTTP error: " + ai::status_line(res.result_int());
    } else {
      out.error = ec.message();
    }
    log::warn("[WSProxy] ws_handshake_failed route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={} error={}",
              mode, t.host, t.port, ms_since(ready), ms_since(call_start), out.error);
    co_return out;
  }
  log::info("[WSProxy] ws_handshake_success route=tunnel mode={} target={}:{} status={} elapsed_ms={} total_ms={}",
            mode, t.host, t.port, ai::status_line(res.result_int()), ms_since(ready), ms_since(call_start));
  WsConnectResult out;
  out.response = response_of(res);
  out.response.body.clear();
  out.connection = std::make_unique<detail::BeastWsConnection<Stream>>(std::move(st));
  co_return out;
}

Task<WsConnectResult> tunnel_route(const WsRequest& request, const Target& t, const ai::ProxyMode& mode,
                                   const WsConnectOptions& options, Clock::time_point call_start) {
  if (t.scheme != "ws" && t.scheme != "wss") co_return WsConnectResult::failure("URL error: unsupported URL scheme");
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto tunnel_start = Clock::now();
  auto socket = co_await ws_proxy_tunnel(strand, mode, t.host, t.port, options.limits);
  if (!socket.ok()) co_return WsConnectResult::failure(socket.error());
  log::debug("[WSProxy] stream_ready route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={}", mode.text(),
             t.host, t.port, ms_since(tunnel_start), ms_since(call_start));
  const auto ready = Clock::now();

  if (t.scheme == "ws") {
    using Conn = detail::BeastWsConnection<beast::tcp_stream>;
    auto st = std::make_shared<Conn::State>(beast::tcp_stream(std::move(*socket)));
    co_return co_await tunnel_handshake<beast::tcp_stream>(std::move(st), request, t, mode.text(), call_start, ready);
  }

  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  using Conn = detail::BeastWsConnection<TlsStream>;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!options.ca_file.empty()) ctx->load_verify_file(options.ca_file, ec);
  if (ec) co_return WsConnectResult::failure("TLS error: trust anchors could not be loaded");
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto st = std::make_shared<Conn::State>(beast::tcp_stream(std::move(*socket)), *ctx);
  st->keep = ctx;
  SSL* ssl = st->ws.next_layer().native_handle();
  std::string bare = t.host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  if (is_ip_literal(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, bare.c_str());
    SSL_set1_host(ssl, bare.c_str());
  }
  co_await st->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::warn("[WSProxy] ws_handshake_failed route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={} error={}",
              mode.text(), t.host, t.port, ms_since(ready), ms_since(call_start), ec.message());
    co_return WsConnectResult::failure(ec.message());
  }
  co_return co_await tunnel_handshake<TlsStream>(std::move(st), request, t, mode.text(), call_start, ready);
}

}  // namespace

CloseCodeClass classify_close_code(uint16_t code) {
  if ((code >= 1000 && code <= 1003) || (code >= 1005 && code <= 1013) || code == 1015) return CloseCodeClass::Named;
  if (code >= 1016 && code <= 2999) return CloseCodeClass::Reserved;
  if (code >= 3000 && code <= 3999) return CloseCodeClass::Registered;
  if (code >= 4000 && code <= 4999) return CloseCodeClass::PrivateUse;
  return CloseCodeClass::Invalid;
}

std::string WsHandshakeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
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
    if (iequals(n, name)) return true;
  return false;
}

bool ws_route_uses_http_client(const ai::ProxyMode& mode) {
  switch (mode.kind) {
    case ai::ProxyMode::Kind::Auto:
    case ai::ProxyMode::Kind::System:
      return true;
    case ai::ProxyMode::Kind::Manual: {
      auto parsed = ai::parse_proxy_url(mode.url);
      return parsed.ok() && parsed->scheme == "https";
    }
    case ai::ProxyMode::Kind::None:
      return false;
  }
  return false;
}

const WsConnectOptions& default_ws_connect_options() {
  static const WsConnectOptions options;
  return options;
}

Task<WsConnectResult> ws_connect(const WsRequest& request, const WsConnectOptions& options) {
  auto call_start = Clock::now();
  auto target = target_of(request.uri);
  if (!target)
    co_return WsConnectResult::failure(
        bilingual_error_with_detail("WebSocket 地址缺少主机名", "WebSocket address is missing a host").message);
  ai::ProxyMode mode = ai::http_clients().current_proxy_mode();
  bool via_client = false;
  if (mode.kind == ai::ProxyMode::Kind::Manual) {
    auto parsed = ai::parse_proxy_url(mode.url);
    if (!parsed.ok()) co_return WsConnectResult::failure(parsed.error());
    via_client = parsed->scheme == "https";
  } else {
    via_client = ws_route_uses_http_client(mode);
  }
  if (via_client)
    co_return co_await ws_http_client_upgrade(request, mode.text(), target->host, target->port, options);
  co_return co_await tunnel_route(request, *target, mode, options, call_start);
}

Task<WsConnectResult> ws_connect(std::string_view url, const WsConnectOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  std::optional<std::string> problem;
  if (!parsed) problem = parsed.error().message();
  if (problem)
    co_return WsConnectResult::failure(
        bilingual_error("构建 WebSocket 请求失败: " + *problem, "Failed to build WebSocket request").message);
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
