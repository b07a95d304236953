#include "asr/cloud/ws_http_route.hpp"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/ws_beast_connection.hpp"
#include "asr/cloud/ws_tunnel.hpp"
#include "core/blocking_pool.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "net/curl_library.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class CurlErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http-client"; }
  std::string message(int code) const override { return net::curl_error_text(code); }
};
const CurlErrorCategory& curl_category() {
  static const CurlErrorCategory c;
  return c;
}

}  // namespace

// A Beast stream over the HTTP client's connection: sends and receives go
// through the client; a wait for readiness is a wait on its socket.
class CurlStream {
 public:
  using executor_type = Executor;

  CurlStream(Executor ex, std::unique_ptr<net::RawConnection> conn) : conn_(std::move(conn)), socket_(ex) {
    int fd = conn_->socket_fd();
    if (fd >= 0) {
      boost::system::error_code ec;
      socket_.assign(::dup(fd), ec);
    }
  }
  executor_type get_executor() { return socket_.get_executor(); }
  // The descriptor waited on; closing it ends every pending wait.
  asio::posix::stream_descriptor& socket() { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<asio::mutable_buffer>{this, first_of<asio::mutable_buffer>(buffers), false, 0, {}, 0}, token, socket_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<asio::const_buffer>{this, first_of<asio::const_buffer>(buffers), true, 0, {}, 0}, token, socket_);
  }

 private:
  template <class B, class Buffers>
  static B first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (B b(*it); b.size() > 0) return b;
    return B();
  }

  template <class B>
  struct Op {
    CurlStream* s;
    B buffer;
    bool writing;
    int stage = 0;  // 0 start, 1 after a wait, 2 result ready
    boost::system::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (stage == 2) {
        self.complete(result_ec, result_n);
        return;
      }
      if (stage == 1 && ec) {
        self.complete(ec, 0);
        return;
      }
      bool again = false;
      if (buffer.size() == 0) {
        result_ec = {};
        result_n = 0;
      } else {
        auto r = writing ? s->conn_->send(buffer.data(), buffer.size())
                         : s->conn_->recv(const_cast<void*>(static_cast<const void*>(buffer.data())), buffer.size());
        switch (r.state) {
          case net::RawConnection::Io::done:
            result_ec = {};
            result_n = r.bytes;
            break;
          case net::RawConnection::Io::again:
            again = true;
            break;
          case net::RawConnection::Io::closed:
            result_ec = asio::error::eof;
            break;
          case net::RawConnection::Io::failed:
            result_ec = boost::system::error_code(r.code, curl_category());
            break;
        }
      }
      if (again) {
        bool first = stage == 0;
        stage = 1;
        (void)first;
        s->socket_.async_wait(
            writing ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
            std::move(self));
        return;
      }
      if (stage == 0) {
        // Never complete inside the initiating call.
        stage = 2;
        asio::post(s->socket_.get_executor(), std::move(self));
        return;
      }
      self.complete(result_ec, result_n);
    }
  };

  std::unique_ptr<net::RawConnection> conn_;
  asio::posix::stream_descriptor socket_;
};

// Closing and the closing handshake's teardown: the client's connection
// goes with the stream.
inline void beast_close_socket(CurlStream& s) {
  boost::system::error_code ec;
  s.socket().close(ec);
}
inline void teardown(beast::role_type, CurlStream& s, boost::system::error_code& ec) { s.socket().close(ec); }
template <class Handler>
void async_teardown(beast::role_type, CurlStream& s, Handler&& handler) {
  boost::system::error_code ec;
  s.socket().close(ec);
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}

namespace {

using RawResult = Result<std::unique_ptr<net::RawConnection>>;

// The client's blocking connect on the blocking pool; aborting the waiting
// task raises the client's cancel flag.
Task<RawResult> connect_on_worker(const net::HttpClient& client, const std::string& url,
                                  const net::RawConnectOptions& options) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Named jobs: GCC 12 mishandles lambda temporaries inside a co_await.
  auto job = [client, url, opts = net::RawConnectOptions(options), cancel]() mutable {
    opts.cancel = cancel.get();
    return client.connect_raw(url, opts);
  };
  std::function<void()> on_abort = [cancel] { cancel->store(true); };
  auto r = co_await run_blocking(std::move(job), std::move(on_abort));
  co_return r;
}

std::string client_url(const std::string& uri) {
  if (uri.rfind("wss:", 0) == 0 || uri.rfind("WSS:", 0) == 0) return "https:" + uri.substr(4);
  if (uri.rfind("ws:", 0) == 0 || uri.rfind("WS:", 0) == 0) return "http:" + uri.substr(3);
  return uri;
}

}  // namespace

const char* ws_proxy_label(std::string_view mode_label) {
  if (mode_label == "system") return "系统代理";
  if (mode_label == "manual") return "自定义代理";
  return "代理";
}

Task<WsConnectResult> ws_http_client_upgrade(const WsRequest& request, const char* mode, const std::string& host,
                                             uint16_t port, const WsConnectOptions& options) {
  auto route_start = Clock::now();
  log::debug("[WSProxy] route=http_client mode={} target={}:{}", mode, host, port);
  if (request.method != "GET")
    co_return WsConnectResult::failure(
        bilingual_error("WebSocket 请求方法无效: " + request.method, "Invalid WebSocket request method").message);
  const std::string label = ws_proxy_label(mode);
  auto fail = [&](const char* event, const char* what, Clock::time_point since, const std::string& raw) {
    std::string clean = net::sanitize_error_text(raw);
    log::warn("[WSProxy] http_client_{} mode={} target={}:{} elapsed_ms={} total_ms={} error={}", event, mode, host,
              port, ms_since(since), ms_since(route_start), clean);
    return WsConnectResult::failure("WebSocket " + label + what + clean);
  };

  const std::string url = client_url(request.uri);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    co_return fail("send_failed", "连接失败: ", route_start, "URL error: unsupported URL scheme");
  std::string host_header = std::string(parsed->encoded_host_and_port());
  const bool tls = parsed->scheme() == "https";
  if (parsed->has_port() && parsed->port_number() == (tls ? 443 : 80))
    host_header = std::string(parsed->encoded_host_address());
  std::string target = std::string(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  net::HttpClient client = net::http_clients().shared_http_client();
  auto send_start = Clock::now();
  net::RawConnectOptions raw_options;
  raw_options.ca_file = options.ca_file;
  raw_options.connect_timeout = options.limits.http_proxy;
  auto raw = co_await connect_on_worker(client, url, raw_options);
  if (!raw.ok()) {
    WsConnectResult failed = fail("send_failed", "连接失败: ", send_start, raw.error());
    // Refused, unreachable or not made in time, not at a proxy (which is
    // never named): the service is named by its host and port.
    const auto kind = net::classify_transport_error(raw.error());
    const bool at_proxy = std::string_view(raw.error()).ends_with(net::kFailedAtTheProxy);
    if (!at_proxy && (kind == net::TransportFailure::connect || kind == net::TransportFailure::timeout)) {
      const std::string address = ws_address_name(host, port);
      failed.error = kind == net::TransportFailure::timeout ? dovize::no_answer_in_time_text(address)
                                                            : dovize::could_not_connect_text(address);
      failed.unreachable = true;
    }
    co_return failed;
  }

  using Conn = detail::BeastWsConnection<CurlStream>;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<Conn::State>(strand, std::move(*raw));
  st->frameless_close_is_normal = true;
  st->close_limit = options.close_handshake;
  st->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  st->ws.secure_prng(true);
  // The client's own handshake headers, then the caller's others in order.
  st->ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : request.headers)
      if (!is_ws_handshake_header(name)) req.insert(name, value);
  }));
  websocket::response_type res;
  res.result(0u);  // stays 0 when no answer arrived
  boost::system::error_code ec;
  auto handshake = [&]() -> Task<void> {
    co_await st->ws.async_handshake(res, host_header, target, asio::redirect_error(asio::use_awaitable, ec));
  };
  co_await run_on(strand, handshake());
  if (res.result_int() == 0) co_return fail("send_failed", "连接失败: ", send_start, ec ? ec.message() : "no answer");
  const std::string status = net::status_line(res.result_int());
  log::info("[WSProxy] http_client_response mode={} target={}:{} status={} elapsed_ms={} total_ms={}", mode, host, port,
            status, ms_since(send_start), ms_since(route_start));
  WsHandshakeResponse response;
  response.status = res.result_int();
  response.version = res.version();
  for (const auto& f : res) response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (res.result_int() != 101) {
    log::warn("[WSProxy] http_client_handshake_rejected mode={} target={}:{} status={}", mode, host, port, status);
    WsConnectResult out;
    out.http_error = true;
    out.response = std::move(response);
    out.error = detail::upgrade_refusal_text(res.result_int());
    co_return out;
  }
  auto upgrade_start = Clock::now();
  if (!ec && !response.header("Sec-WebSocket-Protocol").empty())
    ec = websocket::error::upgrade_declined;  // a subprotocol nobody asked for
  if (ec) {
    std::string why = ec == websocket::error::upgrade_declined ? "the server named a subprotocol that was not requested"
                                                               : ec.message();
    co_return fail("upgrade_failed", "升级失败: ", upgrade_start, why);
  }
  log::info("[WSProxy] http_client_upgrade_success mode={} target={}:{} elapsed_ms={} total_ms={}", mode, host, port,
            ms_since(upgrade_start), ms_since(route_start));
  WsConnectResult out;
  out.response = std::move(response);
  out.connection = std::make_unique<Conn>(std::move(st));
  co_return out;
}

}  // namespace dovize::asr::cloud
