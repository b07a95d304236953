// The tunnel route's wss:// stream, with verified TLS.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "asr/cloud/ws_tunnel_teardown.hpp"
#include "asr/cloud/ws_tunnel_handshake.hpp"

namespace dovize::asr::cloud::detail {

namespace {

// Tries the host as an address without its URI brackets, so "[::1]" is parsed as "::1", while a
// name such as "example.com" fails to parse and gives false.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  boost::asio::ip::make_address(h, ec);
  return !ec;
}

}  // namespace

Task<WsConnectResult> ws_tunnel_tls_handshake(TcpSocket socket, const WsRequest& request, const WsTarget& t,
                                              const WsConnectOptions& options, WsTunnelTiming timing) {
  namespace asio = boost::asio;
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  using Conn = BeastWsConnection<TlsStream>;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!options.ca_file.empty()) ctx->load_verify_file(options.ca_file, ec);
  if (ec) co_return WsConnectResult::failure("TLS error: trust anchors could not be loaded");
  // An OpenSSL session takes over its context's settings when it is created, so the verify mode
  // has to be set before the stream is built from the context.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto st = std::make_shared<Conn::State>(beast::tcp_stream(std::move(socket)), *ctx);
  // The stream was built on the context by reference, and the state outlives this function's own
  // pointer to it, so the state holds a share.
  st->keep = ctx;
  st->close_limit = options.close_handshake;
  SSL* ssl = st->ws.next_layer().native_handle();
  std::string bare = t.host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  if (is_ip_literal(t.host)) {
    // An address is matched against the certificate's IP entries, and no SNI is sent, since SNI
    // carries host names and not address literals. Either way the expected peer must be set before
    // the handshake, which does the check.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, bare.c_str());
    SSL_set1_host(ssl, bare.c_str());
  }
  // redirect_error puts a failure in ec instead of throwing, so it can be logged and returned as a
  // result.
  co_await st->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // elapsed_ms counts from the moment the tunnel was ready, total_ms from the start of the whole
    // call.
    log::warn("[WSProxy] ws_handshake_failed route=tunnel mode={} target={}:{} elapsed_ms={} total_ms={} error={}",
              timing.mode, t.host, t.port, ms_since(timing.ready), ms_since(timing.call_start), ec.message());
    co_return WsConnectResult::failure(ec.message());
  }
  co_return co_await tunnel_handshake<TlsStream>(std::move(st), request, t, timing);
}

}  // namespace dovize::asr::cloud::detail
