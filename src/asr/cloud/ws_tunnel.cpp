/*
 * Opens the TCP stream under a WebSocket, directly or through a manual proxy. ws_proxy_tunnel
 * picks the way from the proxy mode and runs it under that way's own limit; the proxy exchanges
 * themselves set no timer. Each exchange reads exactly the bytes of the proxy's answer, so the
 * returned socket stands at the first byte of the target's stream. Failures come back as text: the
 * HTTP exchange words them for display itself, while the SOCKS5 exchange gives bare reasons that
 * ws_proxy_tunnel puts into display form.
 */
#include "asr/cloud/ws_tunnel.hpp"

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <vector>

#include "asr/cloud/errors.hpp"
#include "core/base64.hpp"
#include "core/form_encoding.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// "[::1]" becomes "::1": the brackets belong to the URL form of an IPv6 address, and the resolver
// expects the bare one. Other hosts pass unchanged.
std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Resolves and connects; the error text of the failure, if any.
Task<std::optional<std::string>> connect_to(TcpSocket& socket, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(socket.get_executor());
  auto endpoints = co_await resolver.async_resolve(unbracketed(host), std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  // Tries the resolved endpoints in turn until one accepts; ec holds an error only when none did.
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  // Small frames (audio chunks, the TLS and upgrade exchanges) go out at
  // once instead of waiting for the peer's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  // The result of set_option is not looked at: a socket that refuses the option is still connected
  // and usable.
  co_return std::nullopt;
}

// What the log lines of the CONNECT exchange may name. It holds the proxy's port but neither its
// host nor its credentials, and host and port are the target's. host is a reference, so the string
// must outlive the exchange.
struct ProxyLabels {
  const char* mode;
  std::string scheme;
  uint16_t proxy_port;
  const std::string& host;
  uint16_t port;
};

// The status code of a proxy's first line ("HTTP/1.1 502 Bad Gateway"), or 0.
unsigned connect_status_code(std::string_view first_line) {
  auto space = first_line.find(' ');
  if (space == std::string_view::npos) return 0;
  // For "HTTP/1.1 502 Bad Gateway" the space is at 8 and the code is "502", summed as 5, 50, 502.
  // A line that ends right after the space gives an empty code and so 0.
  auto code = first_line.substr(space + 1, 3);
  unsigned n = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return code.size() == 3 ? n : 0;
}

// A proxy's answer that it could not reach the target (502 and 503: refused
// or unreachable, 504: no answer in time) in the user's words naming the
// target; none for any other answer.
std::optional<std::string> target_unreached_text(unsigned status, const std::string& host, uint16_t port) {
  if (status == 502 || status == 503) return dovize::could_not_connect_text(ws_address_name(host, port));
  if (status == 504) return dovize::no_answer_in_time_text(ws_address_name(host, port));
  return std::nullopt;
}

// The CONNECT exchange; runs under the caller's one limit.
Task<Result<TcpSocket>> http_connect(Executor executor, const net::ParsedProxyUrl& proxy, const ProxyLabels& l) {
  auto start = Clock::now();
  TcpSocket socket(executor);
  if (auto e = co_await connect_to(socket, proxy.host, proxy.port)) {
    log::warn("[WSProxy] proxy_connect_failed mode={} scheme={} proxy_port={} error={}", l.mode, l.scheme, l.proxy_port,
              *e);
    co_return bilingual_error("连接代理失败: " + *e, "Failed to connect to proxy");
  }
  log::debug("[WSProxy] http_proxy_tcp_connected mode={} scheme={} proxy_port={} target={}:{} elapsed_ms={}", l.mode,
             l.scheme, l.proxy_port, l.host, l.port, ms_since(start));

  const std::string request = http_connect_request(l.host, l.port, proxy);
  boost::system::error_code ec;
  size_t written =
      co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  // A write that reports success but sent nothing is treated as a broken connection, so that the
  // failure branch below handles both.
  if (!ec && written == 0) ec = asio::error::broken_pipe;
  if (ec) {
    log::warn("[WSProxy] proxy_handshake_failed mode={} scheme={} proxy_port={} error={}", l.mode, l.scheme,
              l.proxy_port, ec.message());
    co_return bilingual_error("代理握手失败: " + ec.message(), "Proxy handshake failed");
  }

  // One byte at a time: what the target sends after the head stays in the socket.
  static constexpr size_t kMaxHead = 8193;
  std::string head;
  head.reserve(256);
  for (;;) {
    char byte = 0;
    size_t n = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    // A close before the blank line is reported apart from other read errors, whatever part of the
    // head has already arrived.
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return bilingual_error_with_detail("代理连接被关闭", "Proxy connection was closed");
    if (ec) co_return bilingual_error("代理响应读取失败: " + ec.message(), "Failed to read proxy response");
    head.push_back(byte);
    // Tested before the size, so a head of exactly 8193 bytes that ends with the blank line is
    // still accepted; without it, the 8193rd byte ends the exchange. The bound keeps a proxy that
    // sends no blank line from growing the string until the time limit.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() >= kMaxHead) co_return bilingual_error_with_detail("代理响应异常", "Proxy response was invalid");
  }
  // The head as UTF-8 (ill-formed bytes replaced) and its first line.
  const std::string text = unicode::to_well_formed_utf8(head);
  // A view into text, which therefore has to stay alive for the log line and the status checks
  // below.
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (!connect_status_accepted(first)) {
    log::warn("[WSProxy] proxy_connect_rejected mode={} scheme={} proxy_port={} elapsed_ms={} status={}", l.mode,
              l.scheme, l.proxy_port, ms_since(start), first.empty() ? std::string_view("unknown") : first);
    // Only 502, 503 and 504 blame the target. Another refusal, such as 407 for missing
    // credentials, gets the general text below.
    if (auto said = target_unreached_text(connect_status_code(first), l.host, l.port)) co_return err(std::move(*said));
    co_return bilingual_error_with_detail("代理拒绝连接", "Proxy rejected the connection");
  }
  log::debug("[WSProxy] http_proxy_tunnel_ready mode={} scheme={} proxy_port={} target={}:{} elapsed_ms={}", l.mode,
             l.scheme, l.proxy_port, l.host, l.port, ms_since(start));
  co_return std::move(socket);
}

// The texts of the SOCKS5 reply codes (RFC 1928).
const char* socks5_reply_text(uint8_t rep) {
  // The index is the reply code. ws_proxy_tunnel recognises codes 3, 4 and 5 by comparing an error
  // with these texts, so they must stay distinct from each other and from the other reasons
  // socks5_connect returns.
  static constexpr const char* kReplies[] = {"succeeded",
                                             "general SOCKS server failure",
                                             "connection not allowed by ruleset",
                                             "network unreachable",
                                             "host unreachable",
                                             "connection refused",
                                             "TTL expired",
                                             "command not supported",
                                             "address type not supported"};
  return rep < 9 ? kReplies[rep] : "unknown SOCKS5 failure";
}

// Our SOCKS5 client (RFC 1928, RFC 1929 user/password). The target goes to
// the proxy as a domain name, so the proxy resolves it.
Task<Result<TcpSocket>> socks5_connect(Executor executor, const net::ParsedProxyUrl& proxy, const std::string& host,
                                       uint16_t port) {
  // Strictly ordered: greeting, optional login, request, reply. Each step waits for the proxy's
  // answer to the one before, and an early return drops the socket.
  TcpSocket socket(executor);
  if (auto e = co_await connect_to(socket, proxy.host, proxy.port)) co_return err(*e);
  boost::system::error_code ec;
  // Takes the bytes by value, so they live in this coroutine's frame until the write completes.
  // The three lambdas share ec, and each transfer overwrites it.
  auto write = [&](std::vector<uint8_t> bytes) -> Task<bool> {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  // Completes with all n bytes or fails: a proxy that closes after 1 of 2 bytes gives eof, not a
  // short vector.
  auto read = [&](size_t n) -> Task<std::optional<std::vector<uint8_t>>> {
    std::vector<uint8_t> bytes(n);
    co_await asio::async_read(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return bytes;
  };
  // Describes the latest transfer, so it is to be called before another read or write starts.
  auto io_error = [&]() {
    return err(ec == asio::error::eof ? std::string("proxy closed the connection") : ec.message());
  };

  const std::string user = percent_decode(proxy.username);
  const std::string password = percent_decode(proxy.password.value_or(""));
  // Decided by the user name alone; a password without one is not sent.
  const bool auth = !proxy.username.empty();
  // Version 5, one method, the method: 05 01 00 without a login, 05 01 02 with user name and
  // password. All three bytes start as 5 and the last two are then set.
  std::vector<uint8_t> greeting(3, 5);
  greeting[1] = 1;
  greeting[2] = auth ? 2 : 0;
  if (!co_await write(std::move(greeting))) co_return io_error();
  auto choice = co_await read(2);
  if (!choice) co_return io_error();
  if ((*choice)[0] != 5) co_return err("not a SOCKS5 proxy");
  if ((*choice)[1] == 0xFF) co_return err("no acceptable authentication method");
  // One method was offered, so any other choice would leave the two sides disagreeing about
  // whether a login follows.
  if ((*choice)[1] != (auth ? 2 : 0)) co_return err("proxy chose an authentication method that was not offered");
  if (auth) {
    // Each length travels in one byte; 256 would be cast to 0 and the proxy would misread
    // everything after it. The sizes are those after percent-decoding.
    if (user.size() > 255 || password.size() > 255) co_return err("user name or password too long");
    // Version 1 of the login exchange, then each text after its length: user "ab" with password
    // "c" is 01 02 61 62 01 63. A missing password goes out with length 0.
    std::vector<uint8_t> msg(1, 1);
    msg.push_back(static_cast<uint8_t>(user.size()));
    msg.insert(msg.end(), user.begin(), user.end());
    msg.push_back(static_cast<uint8_t>(password.size()));
    msg.insert(msg.end(), password.begin(), password.end());
    if (!co_await write(std::move(msg))) co_return io_error();
    auto status = co_await read(2);
    if (!status) co_return io_error();
    // The second byte is the status; 0 means accepted.
    if ((*status)[1] != 0) co_return err("the proxy refused the user name and password");
  }
  const std::string target = unbracketed(host);
  // The name's length is a single byte in the request too, so 1 to 255 bytes fit.
  if (target.empty() || target.size() > 255) co_return err("target host name too long");
  // Version 5, connect, a reserved 0, type 3 for a domain name, then the length and the name.
  // "api.example.com" with port 443 is 05 01 00 03 0F, the 15 letters, and 01 BB.
  std::vector<uint8_t> req(1, 5);
  for (uint8_t b : {uint8_t{1}, uint8_t{0}, uint8_t{3}, static_cast<uint8_t>(target.size())}) req.push_back(b);
  req.insert(req.end(), target.begin(), target.end());
  // The port goes high byte first: 443 is 0x01BB, sent as 01 and BB.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xFF));
  if (!co_await write(std::move(req))) co_return io_error();
  // The fixed part comes first, because its fourth byte tells how long the address after it is.
  auto reply = co_await read(4);
  if (!reply) co_return io_error();
  if ((*reply)[0] != 5) co_return err("not a SOCKS5 proxy");
  uint8_t rep = (*reply)[1];
  // Returns without reading the rest of the reply, as the socket is given up anyway.
  if (rep != 0) co_return err(socks5_reply_text(rep));
  // Bytes of the reply still to come: the proxy's bound address and a two-byte port. Their values
  // are not used, but they must be taken off the socket, or the TLS or WebSocket handshake would
  // read them as the target's answer.
  size_t rest = 0;
  switch ((*reply)[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      auto len = co_await read(1);
      if (!len) co_return io_error();
      // A name is preceded by its length: 9 leaves 11 bytes to read. The sum is unsigned int, so
      // 255 gives 257 and does not wrap.
      rest = (*len)[0] + 2u;
      break;
    }
    default:
      co_return err("unknown address type in SOCKS5 reply");
  }
  if (!co_await read(rest)) co_return io_error();
  co_return std::move(socket);
}

}  // namespace

// The target stands in both the request line and Host, for instance "api.example.com:443". The
// credentials are percent-decoded before Base64, since the proxy compares the real characters and
// not their URL form.
std::string http_connect_request(const std::string& host, uint16_t port, const net::ParsedProxyUrl& proxy) {
  const std::string target = ws_address_name(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.username.empty())
    request += "Proxy-Authorization: Basic " +
               base64_encode(percent_decode(proxy.username) + ":" + percent_decode(proxy.password.value_or(""))) +
               "\r\n";
  // The blank line ends the head; without it the proxy would go on waiting for headers.
  request += "\r\n";
  return request;
}

bool connect_status_accepted(std::string_view first_line) {
  auto space = first_line.find(' ');
  if (space == std::string_view::npos || !first_line.starts_with("HTTP/")) return false;
  auto code = first_line.substr(space + 1);
  // Compares the whole word after the first space: "HTTP/1.1 200 OK" and "HTTP/1.1 200" pass, 201
  // and "2000" do not.
  return code.substr(0, code.find(' ')) == "200";
}

// Adds no brackets: an IPv6 host has to arrive as "[::1]" to give "[::1]:9000".
std::string ws_address_name(std::string_view host, uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

Task<Result<TcpSocket>> ws_direct_tcp_connect(Executor executor, const std::string& host, uint16_t port,
                                              std::chrono::milliseconds limit) {
  auto start = Clock::now();
  // Captures nothing, so its coroutine does not depend on the lambda object; the host it refers to
  // stays alive because this function awaits the attempt.
  auto attempt = [](Executor ex, const std::string& h, uint16_t p) -> Task<Result<TcpSocket>> {
    TcpSocket socket(ex);
    if (auto e = co_await connect_to(socket, h, p)) co_return err(*e);
    co_return std::move(socket);
  };
  auto r = co_await with_timeout(attempt(executor, host, port), limit);
  // Two layers: an empty r means the limit passed, and r->ok() is false when resolving or
  // connecting failed.
  if (!r) {
    log::warn("[WSProxy] direct_tcp_connect_timeout target={}:{} elapsed_ms={}", host, port, ms_since(start));
    co_return err(dovize::no_answer_in_time_text(ws_address_name(host, port)));
  }
  if (!r->ok()) {
    log::warn("[WSProxy] direct_tcp_connect_failed target={}:{} elapsed_ms={} error={}", host, port, ms_since(start),
              r->error());
    // A name that does not resolve gets the same text as a refused connection; the system's own
    // reason goes to the log line only.
    co_return err(dovize::could_not_connect_text(ws_address_name(host, port)));
  }
  log::debug("[WSProxy] direct_tcp_connect_success target={}:{} elapsed_ms={}", host, port, ms_since(start));
  co_return std::move(*r);
}

Task<Result<TcpSocket>> ws_proxy_tunnel(Executor executor, const net::ProxyMode& mode, const std::string& host,
                                        uint16_t port, WsTunnelLimits limits) {
  using Kind = net::ProxyMode::Kind;
  switch (mode.kind) {
    // None and Auto both connect directly here. ws_connect sends Auto through the HTTP client, so
    // it does not arrive from there.
    case Kind::None:
    case Kind::Auto:
      log::debug("[WSProxy] route=direct mode={} target={}:{}", mode.text(), host, port);
      co_return co_await ws_direct_tcp_connect(executor, host, port, limits.direct);
    case Kind::System:
      co_return err("系统代理模式必须通过 HTTP 客户端线路连接 WebSocket");
    case Kind::Manual:
      break;
  }
  auto parsed = net::parse_proxy_url(mode.url);
  if (!parsed.ok()) co_return err(parsed.error());
  // Lives in this frame while the exchange below refers to it, as does the labels object.
  net::ParsedProxyUrl proxy = std::move(*parsed);
  log::debug("[WSProxy] route=proxy mode={} scheme={} proxy_port={} target={}:{}", mode.text(), proxy.scheme,
             proxy.port, host, port);
  if (proxy.scheme == "http") {
    auto start = Clock::now();
    ProxyLabels labels{mode.text(), proxy.scheme, proxy.port, host, port};
    auto r = co_await with_timeout(http_connect(executor, proxy, labels), limits.http_proxy);
    if (!r) co_return bilingual_error_with_detail("HTTP 代理连接超时", "HTTP proxy connection timed out");
    // Passed on as it is: http_connect has already worded and logged the failure.
    if (!r->ok()) co_return std::move(*r);
    log::debug("[WSProxy] http_proxy_connect_success mode={} scheme={} proxy_port={} target={}:{} elapsed_ms={}",
               mode.text(), proxy.scheme, proxy.port, host, port, ms_since(start));
    co_return std::move(*r);
  }
  // Both schemes take the same path, because socks5_connect leaves resolving the target's name to
  // the proxy in either case.
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    auto start = Clock::now();
    auto r = co_await with_timeout(socks5_connect(executor, proxy, host, port), limits.socks5);
    if (!r) co_return bilingual_error_with_detail("SOCKS5 代理连接超时", "SOCKS5 proxy connection timed out");
    // The reasons from socks5_connect are still bare, so they are logged and put into display form
    // here.
    if (!r->ok()) {
      log::warn("[WSProxy] proxy_connect_failed mode={} scheme={} proxy_port={} error={}", mode.text(), proxy.scheme,
                proxy.port, r->error());
      // The proxy's reply that it could not reach the target (network or
      // host unreachable, refused) names the target.
      for (uint8_t unreached : {3, 4, 5})
        if (r->error() == socks5_reply_text(unreached))
          co_return err(dovize::could_not_connect_text(ws_address_name(host, port)));
      co_return bilingual_error("SOCKS5 代理连接失败: " + r->error(), "SOCKS5 proxy connection failed");
    }
    log::debug("[WSProxy] socks_proxy_connect_success mode={} scheme={} proxy_port={} target={}:{} elapsed_ms={}",
               mode.text(), proxy.scheme, proxy.port, host, port, ms_since(start));
    co_return std::move(*r);
  }
  // ws_connect routes a manual https proxy to the HTTP client before this point; the text is for a
  // caller that comes here directly.
  if (proxy.scheme == "https") co_return err("HTTPS 代理必须通过 HTTP 客户端线路连接 WebSocket");
  co_return bilingual_error("不支持的代理协议: " + proxy.scheme, "Unsupported proxy protocol");
}

}  // namespace dovize::asr::cloud
