// The connector over every route against a wss echo peer.
#include <gtest/gtest.h>

#include "peers/proxy_daemons.hpp"
#include "peers/tinyproxy.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::Microsocks;
using dovize::testing::ScopedEnv;
using dovize::testing::StunnelProxy;
using dovize::testing::Tinyproxy;
using dovize::testing::TinyproxyOptions;
using dovize::testing::WsPeer;

// Checks ws_connect over each proxy mode against a TLS WebSocket peer on loopback: none, manual
// with http, https, socks5 and socks5h proxies, system and auto. A test sets the process-wide
// mode, connects, runs an echo exchange whose empty result means success, and then proves which
// route was taken from captured log lines or the proxy's own log. The mode outlives a test, so the
// fixture sets it back to none afterwards. Strings that must stay out of the logs collect in one
// shared list, which the environment registered by main checks after the last test.
struct NoProxyVariables {
  // Environment names are case-sensitive on Linux, so both spellings have to be covered; one left
  // set would steer the system and auto tests.
  ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt}, c{"all_proxy", std::nullopt},
      d{"HTTP_PROXY", std::nullopt}, e{"HTTPS_PROXY", std::nullopt}, f{"ALL_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
};

class WsRoutes : public ::testing::Test {
 protected:
  // Without this the next test would start with a manual proxy whose port belonged to a peer that
  // is already gone.
  void TearDown() override { set_mode("none"); }
  // The result names the step that went wrong: "connect:" plus the error, "status 403" for an
  // answer other than 101, or the trace of the echo exchange.
  std::string connect_and_echo(WsPeer& peer, const std::string& url) {
    // The coroutine reads url through the closure, not from its own frame. The closure is a
    // temporary that lives until run returns, and run blocks until the task has ended.
    return run([url]() -> Task<std::string> {
      const WsConnectOptions options = trusting_test_ca();
      auto r = co_await ws_connect(std::string_view(url), options);
      if (!r.ok()) co_return "connect:" + r.error;
      if (r.response.status != 101) co_return "status " + std::to_string(r.response.status);
      co_return co_await echo_exchange(*r.connection);
    }());
  }
  NoProxyVariables clean_env_;
};

TEST_F(WsRoutes, NoneConnectsDirectly) {
  WsPeer peer({}, &test_ca());
  set_mode("none");
  log::ScopedCapture capture;
  EXPECT_EQ(connect_and_echo(peer, peer.url("/echo?token=sekrit-query")), "");
  EXPECT_TRUE(capture.contains("[WSProxy] route=direct mode=none target=127.0.0.1:" + std::to_string(peer.port())));
  // The success line says tunnel even for a direct connection, so route=direct has to be checked
  // on the earlier line.
  EXPECT_TRUE(capture.contains("[WSProxy] ws_handshake_success route=tunnel mode=none target=127.0.0.1:" +
                               std::to_string(peer.port()) + " status=101 Switching Protocols"));
  // The URL form's standard headers, in order, with a fresh key.
  auto raw = peer.raw_requests().at(0);
  // rfind with position 0 is a prefix test; it stops before the key's value, which differs for
  // each handshake.
  EXPECT_EQ(raw.rfind("GET /echo?token=sekrit-query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: ",
                      0),
            0u)
      << raw;
  EXPECT_EQ(raw.find("User-Agent"), std::string::npos);
}

TEST_F(WsRoutes, HttpProxyWithAndWithoutBasicAuth) {
  // tinyproxy takes only letters, digits, "-", "." and "_" in its
  // credentials: the escapes in the URL decode to those.
  forbidden_in_logs().insert(forbidden_in_logs().end(),
                             {"proxy-user-7", "proxy.pass_9", "proxy%2Duser", "proxy%2Epass"});
  struct Case {
    TinyproxyOptions options;
    std::string userinfo;
  };
  const Case cases[] = {
      {{"", "", true}, ""},
      {{"proxy-user-7", "proxy.pass_9", true}, "proxy%2Duser-7:proxy%2Epass_9@"},
  };
  for (const auto& c : cases) {
    WsPeer peer({}, &test_ca());
    Tinyproxy proxy(c.options);
    set_mode("manual", "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port()));
    log::ScopedCapture capture;
    EXPECT_EQ(connect_and_echo(peer, peer.url()), "") << c.userinfo;
    // A direct connection would also pass the echo, so the proxy's log has to show that the
    // CONNECT went through it.
    EXPECT_NE(proxy.log_text().find("CONNECT 127.0.0.1:" + std::to_string(peer.port())), std::string::npos)
        << proxy.log_text();
    EXPECT_TRUE(capture.contains("[WSProxy] http_proxy_connect_success mode=manual scheme=http proxy_port=" +
                                 std::to_string(proxy.port())));
  }
  // Without the credentials tinyproxy refuses: the 407 is a refusal.
  WsPeer peer({}, &test_ca());
  Tinyproxy proxy({"proxy-user-7", "proxy.pass_9", true});
  set_mode("manual", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Calls ws_connect itself because the bare error text is compared, without the "connect:" prefix
  // that connect_and_echo adds.
  auto text = run([url = peer.url()]() -> Task<std::string> {
    const WsConnectOptions options = trusting_test_ca();
    co_return (co_await ws_connect(std::string_view(url), options)).error;
  }());
  EXPECT_EQ(text, "Permission denied. Check your credentials and access");
}

TEST_F(WsRoutes, Socks5AndSocks5hWithCredentials) {
  forbidden_in_logs().insert(forbidden_in_logs().end(), {"sockuser", "sock-pass"});
  Microsocks proxy("sockuser", "sock-pass");
  for (std::string scheme : {"socks5", "socks5h"}) {
    WsPeer peer({}, &test_ca());
    set_mode("manual", scheme + "://sockuser:sock-pass@127.0.0.1:" + std::to_string(proxy.port()));
    log::ScopedCapture capture;
    EXPECT_EQ(connect_and_echo(peer, peer.url()), "") << scheme;
    EXPECT_TRUE(capture.contains("[WSProxy] socks_proxy_connect_success mode=manual scheme=" + scheme)) << scheme;
  }
}

TEST_F(WsRoutes, HttpsProxyTakesTheClientRoute) {
  WsPeer peer({}, &test_ca());
  Tinyproxy backend({"", "", true});
  // stunnel ends the TLS connection to the proxy and passes the plain CONNECT on to tinyproxy,
  // whose log is read below.
  StunnelProxy proxy(test_ca().cert_file(), test_ca().key_file(), backend.port());
  set_mode("manual", proxy.url());
  log::ScopedCapture capture;
  EXPECT_EQ(connect_and_echo(peer, peer.url()), "");
  EXPECT_TRUE(
      capture.contains("[WSProxy] route=http_client mode=manual target=127.0.0.1:" + std::to_string(peer.port())));
  EXPECT_TRUE(capture.contains("[WSProxy] http_client_upgrade_success mode=manual"));
  EXPECT_NE(backend.log_text().find("CONNECT 127.0.0.1:" + std::to_string(peer.port())), std::string::npos);
}

TEST_F(WsRoutes, SystemModeUsesTheEnvironmentProxy) {
  WsPeer peer({}, &test_ca());
  Tinyproxy proxy({"", "", true});
  ScopedEnv https_proxy("https_proxy", proxy.url());
  set_mode("system");
  log::ScopedCapture capture;
  EXPECT_EQ(connect_and_echo(peer, peer.url()), "");
  EXPECT_TRUE(capture.contains("[WSProxy] route=http_client mode=system"));
  EXPECT_NE(proxy.log_text().find("CONNECT 127.0.0.1:" + std::to_string(peer.port())), std::string::npos);
}

TEST_F(WsRoutes, AutoWithoutProxyVariablesGoesDirectThroughTheClient) {
  WsPeer peer({}, &test_ca());
  set_mode("auto");
  log::ScopedCapture capture;
  EXPECT_EQ(connect_and_echo(peer, peer.url()), "");
  EXPECT_TRUE(capture.contains("[WSProxy] route=http_client mode=auto"));
  EXPECT_FALSE(capture.contains("route=tunnel"));
}

TEST_F(WsRoutes, TlsIsVerifiedOnBothRoutes) {
  WsPeer peer({}, &test_ca());
  // The two modes cover separate code paths: none logs the tunnel route, auto the http_client
  // route.
  for (const char* mode : {"none", "auto"}) {
    set_mode(mode);
    // Without the test CA the peer's certificate is not trusted.
    auto text = run(
        [url = peer.url()]() -> Task<std::string> { co_return (co_await ws_connect(std::string_view(url))).error; }());
    EXPECT_FALSE(text.empty()) << mode;
  }
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // This assignment replaces the whole list, so it must come before the tests run and insert their
  // own entries.
  dovize::asr::cloud::testing::forbidden_in_logs() = {"sekrit-query"};
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
