// The connector's proxy road (an HTTP proxy's CONNECT, a SOCKS5 proxy's
// handshake) against a proxy that misbehaves at one point of its exchange:
// silent from the start, silent after its first answer, half an answer, a
// byte a second, a hang-up or a reset before its answer; and a proxy that
// tunnels to a WebSocket peer that never answers the Close. Each connect
// ends within its limits with the connector's text for a time-out or a
// dropped connection, and the close with the silent peer ends at the
// closing handshake's limit.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asr/cloud/json_session.hpp"
#include "peers/loopback_server.hpp"
#include "peers/peer_faults.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::LoopbackServer;
using dovize::testing::PeerFault;
using dovize::testing::ScopedEnv;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerScript;
using tcp = boost::asio::ip::tcp;

enum class ProxyKind { http, socks5 };

// Copies bytes one way until either side ends, then ends both.
void pipe_bytes(tcp::socket& from, tcp::socket& to) {
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = from.read_some(boost::asio::buffer(buffer), ec);
    if (ec || !boost::asio::write(to, boost::asio::buffer(buffer, n), ec) || ec) break;
  }
  boost::system::error_code ignored;
  from.shutdown(tcp::socket::shutdown_both, ignored);
  to.shutdown(tcp::socket::shutdown_both, ignored);
}

// A proxy on 127.0.0.1 that plays its handshake with `fault` and, when it
// behaves, tunnels to 127.0.0.1:`target` whatever the client asked for.
// Its handshake's answers: for HTTP the one CONNECT answer; for SOCKS5 the
// method choice, then the reply. silent answers nothing; first_then_silent
// gives its first answer and then nothing (for HTTP: the tunnel forwards
// nothing); half_then_silent and drip play its last answer half or a byte a
// second; hang_up and reset end the connection in place of it;
// never_answer_close tunnels.
class FaultyProxy {
 public:
  FaultyProxy(ProxyKind kind, PeerFault fault, unsigned short target)
      : kind_(kind), fault_(fault), target_(target), server_([this](tcp::socket& s) { serve(s); }) {}
  std::string url() const {
    return std::string(kind_ == ProxyKind::http ? "http" : "socks5") + "://127.0.0.1:" + std::to_string(server_.port());
  }

 private:
  static bool read_exactly(tcp::socket& s, size_t n, std::string* out = nullptr) {
    std::string b(n, '\0');
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::buffer(b), ec);
    if (out) *out = b;
    return !ec;
  }
  static bool read_head(tcp::socket& s) {
    std::string head;
    char c = 0;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n") && boost::asio::read(s, boost::asio::buffer(&c, 1), ec) == 1) head.push_back(c);
    return !ec;
  }
  bool stopping() const { return server_.stopping(); }

  // Plays the last answer of the handshake as the fault says; true when the
  // tunnel is to be made.
  bool last_answer(tcp::socket& s, const std::string& answer) {
    namespace t = dovize::testing;
    switch (fault_) {
      case PeerFault::half_then_silent:
        if (t::write_half(s, answer)) t::drain(s);
        return false;
      case PeerFault::drip:
        if (t::drip(s, answer, [this] { return stopping(); })) t::drain(s);
        return false;
      case PeerFault::hang_up:
        t::hang_up(s);
        return false;
      case PeerFault::reset:
        t::reset_connection(s);
        return false;
      default:
        break;
    }
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(answer), ec);
    if (fault_ == PeerFault::first_then_silent) {
      t::drain(s);
      return false;
    }
    return !ec;
  }

  void serve(tcp::socket& s) {
    namespace t = dovize::testing;
    if (fault_ == PeerFault::silent) return t::drain(s);
    bool tunnel = false;
    if (kind_ == ProxyKind::http) {
      if (!read_head(s)) return;
      tunnel = last_answer(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      std::string greeting, request, name;
      if (!read_exactly(s, 2, &greeting) || !read_exactly(s, static_cast<uint8_t>(greeting[1]))) return;
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(std::string("\x05\x00", 2)), ec);
      if (fault_ == PeerFault::first_then_silent) return t::drain(s);
      if (!read_exactly(s, 5, &request) || !read_exactly(s, static_cast<uint8_t>(request[4]) + 2u)) return;
      tunnel = last_answer(s, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    }
    if (!tunnel) return;
    tcp::socket upstream(s.get_executor());
    boost::system::error_code ec;
    upstream.connect({boost::asio::ip::make_address("127.0.0.1"), target_}, ec);
    if (ec) return;
    std::thread back([&] { pipe_bytes(upstream, s); });
    pipe_bytes(s, upstream);
    back.join();
  }

  ProxyKind kind_;
  PeerFault fault_;
  unsigned short target_;
  LoopbackServer server_;
};

struct Outcome {
  std::string connect;  // "opened" or the error text
  std::chrono::steady_clock::duration took{};
  std::chrono::steady_clock::duration close_took{};
};

// Opens a connection through the proxy the way the JSON clients do (their
// bounded connect), and closes it when it opened.
Outcome connect_through(const std::string& url, const WsConnectOptions& options) {
  return run([url, options]() -> Task<Outcome> {
    const SessionLabels labels("Stand-in ASR", "[StandIn]");
    auto request = ws_upgrade_request(url, labels, std::nullopt);
    if (!request) co_return Outcome{request.error()};
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await connect_session(*request, labels, options, 1500ms);
    out.took = std::chrono::steady_clock::now() - start;
    if (!c) {
      out.connect = c.error();
      co_return out;
    }
    out.connect = "opened";
    const auto closing = std::chrono::steady_clock::now();
    (void)co_await (*c)->close();
    out.close_took = std::chrono::steady_clock::now() - closing;
    co_return out;
  }());
}

TEST(ProxyPeerFaults, TheTunnelEndsWithinItsLimitsWhateverTheProxyDoes) {
  ScopedEnv no_https_proxy("https_proxy", std::nullopt), no_http_proxy("http_proxy", std::nullopt),
      no_all_proxy("all_proxy", std::nullopt);
  const std::string kTimedOut = "Request timed out. Check your network and try again";
  const std::string kDropped = "Connection failed. Check your network and try again";
  // The target never reads: the client's Close is never answered.
  WsPeerScript stall;
  stall.mode = WsPeerScript::Mode::Stall;
  WsPeer target(stall);
  struct Row {
    ProxyKind kind;
    PeerFault fault;
    std::string connect;
  };
  const std::vector<Row> rows = {
      {ProxyKind::http, PeerFault::silent, kTimedOut},
      // The caller's connect limit: the upgrade went unanswered, the service named.
      {ProxyKind::http, PeerFault::first_then_silent,
       "svc.example:80 did not answer in time. Check your network and try again"},
      {ProxyKind::http, PeerFault::half_then_silent, kTimedOut},
      {ProxyKind::http, PeerFault::drip, kTimedOut},
      {ProxyKind::http, PeerFault::hang_up, kDropped},
      {ProxyKind::http, PeerFault::reset, kDropped},
      {ProxyKind::http, PeerFault::never_answer_close, "opened"},
      {ProxyKind::socks5, PeerFault::silent, kTimedOut},
      {ProxyKind::socks5, PeerFault::first_then_silent, kTimedOut},
      {ProxyKind::socks5, PeerFault::half_then_silent, kTimedOut},
      {ProxyKind::socks5, PeerFault::drip, kTimedOut},
      {ProxyKind::socks5, PeerFault::hang_up, kDropped},
      {ProxyKind::socks5, PeerFault::reset, kDropped},
      {ProxyKind::socks5, PeerFault::never_answer_close, "opened"},
  };
  WsConnectOptions options;
  options.limits = WsTunnelLimits{500ms, 500ms, 500ms};
  options.close_handshake = 300ms;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind == ProxyKind::http ? "http " : "socks5 ") +
                 dovize::testing::peer_fault_name(row.fault));
    FaultyProxy proxy(row.kind, row.fault, target.port());
    set_mode("manual", proxy.url());
    const Outcome got = connect_through("ws://svc.example/v1/stand-in", options);
    EXPECT_EQ(got.connect, row.connect);
    EXPECT_LT(got.took, 5s);
    EXPECT_LT(got.close_took, 3s);
  }
  set_mode("none");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
