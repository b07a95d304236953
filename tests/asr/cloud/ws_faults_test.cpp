// The connector's failures and the connection's edges, against in-process
// fake proxies, a recording SOCKS5 peer and scripted WebSocket peers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>

#include "asr/cloud/json_session.hpp"
#include "asr/cloud/ws_http_route.hpp"
#include "asr/cloud/ws_tunnel.hpp"
#include "peers/loopback_server.hpp"
#include "peers/proxy_daemons.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::LoopbackServer;
using dovize::testing::ScopedEnv;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerScript;
using tcp = boost::asio::ip::tcp;

const WsTunnelLimits kShort{300ms, 300ms, 300ms};

// The connection ends when a fake's session returns, as with a real server.
void hang_up(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
}

std::string read_head(tcp::socket& s) {
  std::string head;
  char c = 0;
  boost::system::error_code ec;
  while (!head.ends_with("\r\n\r\n") && boost::asio::read(s, boost::asio::buffer(&c, 1), ec) == 1) head.push_back(c);
  return head;
}

// An HTTP proxy that answers every CONNECT with `answer` and records what came.
class FakeHttpProxy {
 public:
  explicit FakeHttpProxy(std::string answer, bool silent = false)
      : answer_(std::move(answer)), silent_(silent), server_([this](tcp::socket& s) {
          serve(s);
          hang_up(s);
        }) {}
  unsigned short port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve(tcp::socket& s) {
    auto head = read_head(s);
    {
      std::lock_guard lock(mu_);
      request_ = head;
    }
    if (silent_) {
      while (!server_.stopping()) std::this_thread::sleep_for(5ms);
      return;
    }
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(answer_), ec);
  }
  std::string answer_;
  bool silent_;
  std::mutex mu_;
  std::string request_;
  LoopbackServer server_;
};

// A SOCKS5 proxy that records the client's bytes and refuses, or stays silent.
class RecordingSocks5 {
 public:
  explicit RecordingSocks5(uint8_t reply, bool silent = false)
      : reply_(reply), silent_(silent), server_([this](tcp::socket& s) {
          serve(s);
          hang_up(s);
        }) {}
  unsigned short port() const { return server_.port(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string take(tcp::socket& s, size_t n) {
    std::string b(n, '\0');
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(b), ec);
    std::lock_guard lock(mu_);
    seen_.push_back(b);
    return b;
  }
  void serve(tcp::socket& s) {
    if (silent_) {
      while (!server_.stopping()) std::this_thread::sleep_for(5ms);
      return;
    }
    boost::system::error_code ec;
    auto greeting = take(s, 2);
    auto methods = take(s, static_cast<uint8_t>(greeting[1]));
    const bool auth = methods.find('\x02') != std::string::npos;
    std::string choice{'\x05', auth ? '\x02' : '\x00'};
    boost::asio::write(s, boost::asio::buffer(choice), ec);
    if (auth) {
      auto ver_ulen = take(s, 2);
      take(s, static_cast<uint8_t>(ver_ulen[1]));
      auto plen = take(s, 1);
      take(s, static_cast<uint8_t>(plen[0]));
      boost::asio::write(s, boost::asio::buffer(std::string("\x01\x00", 2)), ec);
    }
    auto head = take(s, 5);
    take(s, static_cast<uint8_t>(head[4]) + 2u);
    std::string answer{'\x05', static_cast<char>(reply_), '\x00', '\x01', 0, 0, 0, 0, 0, 0};
    boost::asio::write(s, boost::asio::buffer(answer), ec);
  }
  uint8_t reply_;
  bool silent_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  LoopbackServer server_;
};

class WsFaults : public ::testing::Test {
 protected:
  void TearDown() override { set_mode("none"); }
  static std::string connect_error(const std::string& url, WsConnectOptions options = trusting_test_ca()) {
    return run([url, options]() -> Task<std::string> {
      auto r = co_await ws_connect(std::string_view(url), options);
      co_return r.ok() ? std::string("opened") : r.error;
    }());
  }
  ScopedEnv no_https_proxy_{"https_proxy", std::nullopt}, no_http_proxy_{"http_proxy", std::nullopt},
      no_all_proxy_{"all_proxy", std::nullopt};
};

TEST(WsConnectRules, RouteByMode) {
  struct Case {
    net::ProxyMode mode;
    bool via_client;
  };
  const Case cases[] = {
      {net::ProxyMode::auto_mode(), true},
      {net::ProxyMode::system(), true},
      {net::ProxyMode::none(), false},
      {net::ProxyMode::manual("https://proxy.example:8443"), true},
      {net::ProxyMode::manual("http://proxy.example:3128"), false},
      {net::ProxyMode::manual("socks5://proxy.example:1080"), false},
      {net::ProxyMode::manual("socks5h://proxy.example:1080"), false},
      {net::ProxyMode::manual("ftp://proxy.example"), false},
      {net::ProxyMode::manual("not a url"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_route_uses_http_client(c.mode), c.via_client) << c.mode.url;
}

TEST(WsConnectRules, CloseCodeClasses) {
  struct Case {
    uint16_t code;
    CloseCodeClass cls;
  };
  const Case cases[] = {
      {1000, CloseCodeClass::Named},      {1003, CloseCodeClass::Named},      {1004, CloseCodeClass::Invalid},
      {1005, CloseCodeClass::Named},      {1013, CloseCodeClass::Named},      {1014, CloseCodeClass::Invalid},
      {1015, CloseCodeClass::Named},      {1016, CloseCodeClass::Reserved},   {2999, CloseCodeClass::Reserved},
      {3000, CloseCodeClass::Registered}, {3999, CloseCodeClass::Registered}, {4001, CloseCodeClass::PrivateUse},
      {4999, CloseCodeClass::PrivateUse}, {5000, CloseCodeClass::Invalid},    {999, CloseCodeClass::Invalid},
      {0, CloseCodeClass::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_close_code(c.code), c.cls) << c.code;
}

TEST(WsConnectRules, ProxyLabels) {
  EXPECT_STREQ(ws_proxy_label("system"), "系统代理");
  EXPECT_STREQ(ws_proxy_label("manual"), "自定义代理");
  EXPECT_STREQ(ws_proxy_label("auto"), "代理");
}

TEST(WsConnectRules, HandshakeHeaderNames) {
  for (const char* name : {"Host", "upgrade", "CONNECTION", "Sec-WebSocket-Key", "sec-websocket-accept",
                           "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"})
    EXPECT_TRUE(is_ws_handshake_header(name)) << name;
  for (const char* name : {"Authorization", "X-Api-Key", "Sec-WebSocket-Extensions", "Origin"})
    EXPECT_FALSE(is_ws_handshake_header(name)) << name;
}

TEST(WsConnectRules, ConnectRequestText) {
  net::ParsedProxyUrl plain{"http", "proxy", "", std::nullopt, 3128};
  EXPECT_EQ(http_connect_request("svc.example", 443, plain),
            "CONNECT svc.example:443 HTTP/1.1\r\nHost: svc.example:443\r\n\r\n");
  net::ParsedProxyUrl user_only{"http", "proxy", "alice", std::nullopt, 3128};
  EXPECT_EQ(http_connect_request("h", 80, user_only),
            "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic YWxpY2U6\r\n\r\n");
  // Percent-escapes are decoded: "a@b" and "p:w".
  net::ParsedProxyUrl escaped{"http", "proxy", "a%40b", "p%3Aw", 3128};
  EXPECT_NE(http_connect_request("h", 80, escaped).find("Basic YUBiOnA6dw==\r\n"), std::string::npos);
  struct Case {
    const char* line;
    bool accepted;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", true},
      {"HTTP/1.0 200", true},
      {"HTTP/1.1 407 Proxy Authentication Required 200", false},
      {"HTTP/1.1 2000 x", false},
      {"HTTP/1.1 403 Forbidden", false},
      {"garbage 200", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_status_accepted(c.line), c.accepted) << c.line;
}

TEST_F(WsFaults, HttpProxyAnswers) {
  {
    FakeHttpProxy proxy("HTTP/1.1 407 Proxy Authentication Required 200\r\nProxy-Authenticate: Basic\r\n\r\n");
    set_mode("manual", proxy.url());
    log::ScopedCapture capture;
    EXPECT_EQ(connect_error("wss://127.0.0.1:9/x"), "Permission denied. Check your credentials and access");
    EXPECT_TRUE(
        capture.contains("proxy_connect_rejected mode=manual scheme=http proxy_port=" + std::to_string(proxy.port())));
    EXPECT_TRUE(capture.contains("status=HTTP/1.1 407 Proxy Authentication Required 200"));
    EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
  }
  {
    FakeHttpProxy proxy("HTTP/1.1 200 Conn");  // closes before the end of the head
    set_mode("manual", proxy.url());
    EXPECT_EQ(connect_error("wss://127.0.0.1:9/x"), "Connection failed. Check your network and try again");
  }
  {
    FakeHttpProxy proxy(std::string(8200, 'x'));
    set_mode("manual", proxy.url());
    EXPECT_EQ(connect_error("wss://127.0.0.1:9/x"), "Connection failed. Check your network and try again");
  }
  {
    FakeHttpProxy proxy("", /*silent=*/true);
    set_mode("manual", proxy.url());
    auto options = trusting_test_ca();
    options.limits = kShort;
    EXPECT_EQ(connect_error("wss://127.0.0.1:9/x", options), "Request timed out. Check your network and try again");
  }
}

// What the target sends right after the proxy's head stays in the stream,
// and a head of exactly 8,193 bytes is accepted.
TEST_F(WsFaults, BytesAfterTheProxyHeadAreKept) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  head += std::string(8193 - head.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 8193u);
  FakeHttpProxy proxy(head + "HELLO-FROM-TARGET");
  auto got = run([url = proxy.url()]() -> Task<std::string> {
    const net::ProxyMode mode = net::ProxyMode::manual(url);
    const std::string host = "svc.example";
    auto socket = co_await ws_proxy_tunnel(co_await boost::asio::this_coro::executor, mode, host, 443);
    if (!socket.ok()) co_return socket.error();
    std::string buf(17, '\0');
    co_await boost::asio::async_read(*socket, boost::asio::buffer(buf), boost::asio::use_awaitable);
    co_return buf;
  }());
  EXPECT_EQ(got, "HELLO-FROM-TARGET");
}

TEST_F(WsFaults, Socks5RefusalAndSilence) {
  RecordingSocks5 refusing(5);
  set_mode("manual", "socks5h://us%40r:pa%3Ass@127.0.0.1:" + std::to_string(refusing.port()));
  log::ScopedCapture capture;
  // The proxy's refusal of the target names the target.
  EXPECT_EQ(connect_error("wss://svc.example:8443/x"),
            "Could not connect to svc.example:8443. Is the service running, and reachable from here?");
  EXPECT_TRUE(capture.contains("[WSProxy] proxy_connect_failed mode=manual scheme=socks5h proxy_port=" +
                               std::to_string(refusing.port()) + " error=connection refused"));
  auto seen = refusing.seen();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0] + seen[1], std::string("\x05\x01\x02", 3));
  EXPECT_EQ(seen[3], "us@r");  // decoded
  EXPECT_EQ(seen[5], "pa:ss");
  EXPECT_EQ(seen[6] + seen[7], std::string("\x05\x01\x00\x03\x0bsvc.example\x20\xfb", 18));

  RecordingSocks5 no_auth(0);
  set_mode("manual", "socks5://127.0.0.1:" + std::to_string(no_auth.port()));
  EXPECT_NE(connect_error("ws://127.0.0.1:9/x"), "opened");
  EXPECT_EQ(no_auth.seen()[0] + no_auth.seen()[1], std::string("\x05\x01\x00", 3));

  RecordingSocks5 silent(0, true);
  set_mode("manual", "socks5://127.0.0.1:" + std::to_string(silent.port()));
  auto options = trusting_test_ca();
  options.limits = kShort;
  EXPECT_EQ(connect_error("wss://127.0.0.1:9/x", options), "Request timed out. Check your network and try again");
}

// A wrong SOCKS5 password (a real microsocks with credentials) and a
// vendor's 401 on either route say what was refused, never that the user's
// own sign-in expired.
TEST_F(WsFaults, RefusedCredentialsAreNamedNotTakenForAnExpiredSignIn) {
  forbidden_in_logs().insert(forbidden_in_logs().end(), {"wrong-pass-3"});
  dovize::testing::Microsocks proxy("sockuser", "right-pass");
  WsPeer target({}, &test_ca());
  set_mode("manual", "socks5h://sockuser:wrong-pass-3@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(connect_error(target.url()), "The proxy refused the user name and password. Check the proxy settings");

  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Reject;
  script.reject_status = 401;
  WsPeer refusing(script);
  const SessionLabels labels{"Soniox ASR", "[SonioxASR]"};
  for (const char* mode : {"none", "auto"}) {
    set_mode(mode);
    auto text = run([&]() -> Task<std::string> {
      auto request = ws_upgrade_request(refusing.url(), labels, std::nullopt);
      if (!request) co_return "request:" + request.error();
      const WsConnectOptions options = trusting_test_ca();
      auto r = co_await connect_session(*request, labels, options, 10s);
      co_return r.ok() ? std::string("opened") : r.error();
    }());
    EXPECT_EQ(text, "The service refused the API key. Check the API key") << mode;
  }
}

TEST_F(WsFaults, DirectFailures) {
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  set_mode("none");
  log::ScopedCapture capture;
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(connect_error("ws://" + address + "/x"),
            "Could not connect to " + address + ". Is the service running, and reachable from here?");
  EXPECT_TRUE(capture.contains("[WSProxy] direct_tcp_connect_failed target=127.0.0.1:" + std::to_string(closed)));
}

TEST_F(WsFaults, AddressesWithoutHost) {
  // Refused with the missing-host text before anything is sent.
  set_mode("none");
  for (const char* uri : {"/transcribe-websocket", "wss:///path", ""}) {
    WsRequest request;
    request.uri = uri;
    auto text = run([request]() -> Task<std::string> { co_return (co_await ws_connect(request)).error; }());
    EXPECT_EQ(text, "Connection failed. Check your network and try again") << uri;
  }
}

TEST_F(WsFaults, UnparsableManualProxy) {
  net::ProxyMode bad = net::ProxyMode::manual("socks5://127.0.0.1");  // no port
  EXPECT_FALSE(ws_route_uses_http_client(bad));
  // apply_proxy_mode refuses such a URL, so the tunnel is asked directly.
  auto text = run([bad]() -> Task<std::string> {
    const std::string host = "h";
    auto r = co_await ws_proxy_tunnel(co_await boost::asio::this_coro::executor, bad, host, 443);
    co_return r.ok() ? std::string("opened") : r.error();
  }());
  EXPECT_EQ(text, "代理地址缺少端口");
}

TEST_F(WsFaults, UpgradeRefusedWithAnHttpError) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Reject;
  script.reject_status = 401;
  WsPeer peer(script);
  for (const char* mode : {"none", "auto"}) {
    set_mode(mode);
    auto r =
        run([url = peer.url()]() -> Task<WsConnectResult> { co_return co_await ws_connect(std::string_view(url)); }());
    EXPECT_FALSE(r.ok()) << mode;
    EXPECT_TRUE(r.http_error) << mode;
    EXPECT_EQ(r.response.status, 401u) << mode;
    EXPECT_EQ(r.response.header("x-peer"), "yes") << mode;
    EXPECT_EQ(r.error, "HTTP error: 401 Unauthorized (the service refused the API key)") << mode;
  }
}

TEST_F(WsFaults, ClientRouteReplacesHandshakeHeaders) {
  forbidden_in_logs().insert(forbidden_in_logs().end(), {"Bearer header-secret", "caller-key-AAAAAAAAAAAAA=="});
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Reject;
  script.reject_status = 403;
  WsPeer peer(script);
  set_mode("auto");
  log::ScopedCapture capture;
  WsRequest request;
  request.uri = peer.url("/v1?token=sekrit-query");
  request.headers = {{"Host", "wrong.example"},
                     {"Upgrade", "websocket"},
                     {"Authorization", "Bearer header-secret"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Key", "caller-key-AAAAAAAAAAAAA=="},
                     {"Sec-WebSocket-Version", "13"},
                     {"X-Multi", "one"},
                     {"X-Multi", "two"}};
  auto r = run([request]() -> Task<WsConnectResult> { co_return co_await ws_connect(request); }());
  EXPECT_EQ(r.response.status, 403u);
  EXPECT_TRUE(capture.contains("[WSProxy] http_client_response mode=auto target=127.0.0.1:" +
                               std::to_string(peer.port()) + " status=403 Forbidden"));
  EXPECT_TRUE(capture.contains("[WSProxy] http_client_handshake_rejected mode=auto target=127.0.0.1:" +
                               std::to_string(peer.port()) + " status=403 Forbidden"));
  auto raw = peer.raw_requests().at(0);
  auto count = [&](std::string name) {
    std::string lower = raw;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t n = 0;
    for (size_t at = lower.find("\r\n" + name + ":"); at != std::string::npos;
         at = lower.find("\r\n" + name + ":", at + 1))
      ++n;
    return n;
  };
  for (const char* h : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"})
    EXPECT_EQ(count(h), 1u) << h << "\n" << raw;
  EXPECT_NE(raw.find("\r\nAuthorization: Bearer header-secret\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("caller-key"), std::string::npos);
  EXPECT_EQ(raw.find("wrong.example"), std::string::npos);
  EXPECT_EQ(raw.rfind("GET /v1?token=sekrit-query HTTP/1.1\r\n", 0), 0u) << raw;
}

TEST_F(WsFaults, ClientRouteSendFailureShowsNoUrl) {
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + std::to_string(closed));
  ScopedEnv no_proxy("no_proxy", std::nullopt), no_proxy2("NO_PROXY", std::nullopt);
  set_mode("system");
  log::ScopedCapture capture;
  auto text = connect_error("wss://svc.invalid:4443/x?token=sekrit-query");
  EXPECT_EQ(text.rfind("WebSocket 系统代理连接失败: ", 0), 0u) << text;
  EXPECT_EQ(text.find("://"), std::string::npos) << text;
  EXPECT_EQ(text.find("svc.invalid"), std::string::npos) << text;
  EXPECT_TRUE(capture.contains("[WSProxy] http_client_send_failed mode=system target=svc.invalid:4443"));
  EXPECT_EQ(capture.joined().find("://"), std::string::npos) << capture.joined();
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  dovize::asr::cloud::testing::forbidden_in_logs() = {"sekrit-query"};
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
