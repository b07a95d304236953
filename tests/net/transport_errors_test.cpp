#include "net/transport_errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/log.hpp"
#include "net/http_client.hpp"
#include "net/shared_clients.hpp"
#include "peers/loopback_server.hpp"

namespace dovize::net {
namespace {

TEST(LogTransportRetry, NamesTheModeNeverItsUrl) {
  struct Case {
    ProxySettings settings;
    const char* want;
  };
  const Case cases[] = {
      {{"none", std::nullopt}, "proxy_mode=none http_route=direct"},
      {{"manual", "http://user:pw@proxy.example:3128"}, "proxy_mode=manual http_route=manual"},
      {{"system", std::nullopt}, "proxy_mode=system http_route=system"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(http_clients().apply_proxy_mode(c.settings).ok());
    log::ScopedCapture capture;
    log_transport_retry("Usage", "error sending request for url (https://svc.example/u?t=1): timed out", true);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(std::string("[Usage] transport_retry provider=darovorurevu_api ") + c.want +
                                      " refreshed_client=true error=error sending request: timed out"),
              std::string::npos)
        << capture.lines()[0];
    EXPECT_FALSE(capture.contains("proxy.example"));
    EXPECT_FALSE(capture.contains("svc.example"));
  }
  ASSERT_TRUE(http_clients().apply_proxy_mode(ProxySettings{"none", std::nullopt}).ok());
}

unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Real failed sends in the user's words: a refused port, a server that
// never answers, a proxy that refuses; the library's text is not shown.
TEST(FailedSendText, RealTransfers) {
  const std::string refused_port = std::to_string(closed_port());
  testing::LoopbackServer silent([](boost::asio::ip::tcp::socket& s) {
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);
  });
  const std::string silent_port = std::to_string(silent.port());
  struct Case {
    const char* name;
    ProxyRule rule;
    std::string proxy;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"refused", ProxyRule::direct, "", "http://127.0.0.1:" + refused_port + "/v1/audio?key=sk-1",
       "Could not connect to 127.0.0.1:" + refused_port + ". Is the service running, and reachable from here?"},
      {"silent", ProxyRule::direct, "", "http://127.0.0.1:" + silent_port + "/v1/audio",
       "127.0.0.1:" + silent_port + " did not answer in time. Check your network and try again"},
      {"refusing proxy", ProxyRule::custom, "http://127.0.0.1:" + refused_port, "http://svc.example/v1",
       "Could not connect to the proxy 127.0.0.1:" + refused_port + ". Check the proxy settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBuilder builder;
    builder.proxy_rule = c.rule;
    builder.proxy_url = c.proxy;
    auto client = builder.build();
    ASSERT_TRUE(client) << client.error();
    HttpRequest request;
    request.url = c.url;
    request.head_timeout = std::chrono::milliseconds(300);
    auto sent = client->send(request);
    ASSERT_FALSE(sent);
    EXPECT_EQ(failed_send_text(sent.error()), c.want) << sent.error();
    // Wrapped in a recogniser's own words, the same.
    EXPECT_EQ(failed_send_text("Volcengine ASR failed: " + sent.error()), c.want);
  }
}

TEST(FailedSendText, LibraryTexts) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"error sending request for url (https://api.example/v1/x): connection failed: Could not resolve host: "
       "api.example",
       "Could not find api.example. Check the address and your network"},
      {"error sending request for url (https://api.example/v1/x): connection failed: Could not resolve proxy: "
       "proxy.lan",
       "Could not find the proxy proxy.lan. Check the proxy settings"},
      {"error sending request for url (http://[::1]:9/x): connection failed: Failed to connect to ::1 port 9 after 0 "
       "ms: Couldn't connect to server",
       "Could not connect to [::1]:9. Is the service running, and reachable from here?"},
      {"error sending request for url (https://api.example/x): request failed: SSL certificate problem: self-signed "
       "certificate",
       "The connection to api.example failed (SSL certificate problem: self-signed certificate). Check your network "
       "and try again"},
      {"error sending request for url (https://api.example/x): cancelled: Callback aborted", std::nullopt},
      {"ASR request failed: HTTP 500", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failed_send_text(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace dovize::net
