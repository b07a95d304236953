// A loopback stand-in for the maker's member recognition service over TLS
// (the test CA's certificate), on one port: POST /v1/speech/token answered
// from scripted routes (status, body, delay, first attempts reset), and the
// recognition WebSocket, which may refuse upgrades and otherwise plays a
// script: its opening messages, what follows the configuration, the first
// audio frame and the end message. Every token request, upgrade target,
// configuration, audio frame size and the client's close frame is recorded.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback_server.hpp"
#include "peers/maker_service.hpp"
#include "peers/test_ca.hpp"
#include "peers/ws_peer.hpp"

namespace dovize::testing {

// Serves TLS connections on a loopback port and decides from the first HTTP request of each
// whether to answer it as a token request or to treat it as a WebSocket upgrade. An upgrade is
// recorded, then refused or played through `run_socket` with a copy of the script taken at that
// moment. Connections run on the server's threads while the test sets answers and reads records,
// so one mutex guards that shared state and a condition variable wakes waiting tests. Answers and
// scripts have to be set before the client connects to apply to it.
struct MemberSocketScript {
  unsigned reject_status = 0;  // with reject_first, the status of the refused upgrades
  int reject_first = 0;        // upgrades refused before one is accepted; -1: all
  std::vector<std::string> opening = {R"({"type":"connected","sessionId":"s-1"})"};
  std::vector<std::string> after_config = {R"({"type":"ready"})"};
  std::vector<std::string> after_first_audio;
  std::vector<std::string> after_end = {R"({"type":"final","text":"hello","isFinal":true})"};
  bool close_after_end = false;  // a close 1000 "bye" after the answers to the end message
  // When set, runs in place of the script after the upgrade.
  std::function<void(WsPeerIo&)> handler;
};

// The records add up over all connections and are never cleared, so a test with several
// connections reads them as totals.
class MemberPeer {
 public:
  // `ca` is kept by reference and must outlive the peer. The server already accepts when this body
  // runs, as members are built first.
  explicit MemberPeer(const TestCa& ca) : ca_(ca) { set_token({200, R"({"token":"tok-1","traceId":"trace-srv"})"}); }
  // Stopping shuts the open sockets, so a session blocked in a read gets an error and its thread
  // can be joined while the members it uses still exist.
  ~MemberPeer() { server_.stop(); }
  MemberPeer(const MemberPeer&) = delete;
  MemberPeer& operator=(const MemberPeer&) = delete;

  unsigned short port() const { return server_.port(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  // The path and query matter to the client and to `upgrades()`; `serve` accepts an upgrade for
  // any target.
  std::string ws_url(const std::string& query = "token=tok-1") const {
    return "wss://127.0.0.1:" + std::to_string(server_.port()) + "/v1/speech/ws?" + query;
  }
  // The token answer: a wsUrl pointing at this peer's socket.
  std::string token_body(const std::string& token = "tok-1") const {
    // The token goes into both the JSON and the URL unescaped, so it must hold no characters
    // special to either. "t2" gives a `token` of "t2" and a `wsUrl` ending in "?token=t2".
    return R"({"token":")" + token + R"(","wsUrl":")" + ws_url("token=" + token) + R"("})";
  }

  void set_token(Route route) {
    std::lock_guard lock(mu_);
    token_ = std::move(route);
  }
  void queue_token(Route route) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(route));
  }
  // A connection already upgraded keeps its old script; the new one also restarts the count of
  // refusals.
  void set_script(MemberSocketScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

  // Holds each request that was not an upgrade, those answered 404 included.
  std::vector<ReceivedRequest> token_requests() const {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  std::vector<std::string> upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  std::vector<std::string> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  std::vector<size_t> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t audio_bytes() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto f : frames_) n += f;
    return n;
  }
  int ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // The client's close frame, once one arrived (or the connection ended).
  std::optional<std::pair<uint16_t, std::string>> client_close(std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The second condition ends the wait for a connection that broke without a close frame; the
    // result is then empty. An earlier ended connection satisfies it too.
    cv_.wait_for(lock, wait, [&] { return client_close_.has_value() || sockets_ended_ > 0; });
    return client_close_;
  }
  // `n` counts ended sockets since the peer was made; token requests and refused upgrades don't
  // count.
  bool wait_socket_end(int n = 1, std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return sockets_ended_ >= n; });
  }

 private:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
  using Ws = boost::beast::websocket::stream<Tls&>;

  Route pick_token(bool& drop) {
    std::lock_guard lock(mu_);
    Route r;
    if (!queued_.empty()) {
      r = std::move(queued_.front());
      queued_.pop_front();
    } else {
      r = token_;
      // `r` was copied before the count goes down, so a `drop_first` of 2 drops two requests (2,
      // then 1) and answers the third (0).
      if (token_.drop_first > 0) --token_.drop_first;
    }
    drop = r.drop_first > 0;
    return r;
  }

  void answer_token(Tls& stream, boost::asio::ip::tcp::socket& raw,
                    const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace http = boost::beast::http;
    ReceivedRequest got = received_head(req);
    got.body = req.body();
    bool drop = false;
    // The whole target is compared, so a query string leads to 404. A 404 uses up no queued
    // answer.
    Route route = got.target == "/v1/speech/token" && got.method == "POST" ? pick_token(drop)
                                                                           : Route{404, R"({"error":"not_found"})"};
    {
      std::lock_guard lock(mu_);
      // Recorded before the delay, so a test can see a request whose answer is still held back.
      token_requests_.push_back(got);
    }
    cv_.notify_all();
    boost::system::error_code ec;
    if (drop) {
      // A linger of zero makes the close a connection reset instead of an orderly end.
      raw.set_option(boost::asio::socket_base::linger(true, 0), ec);
      raw.close(ec);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + route.delay;
    // Sleeps in short steps so that stopping the server needn't wait out a delay such as
    // `kForever`.
    while (std::chrono::steady_clock::now() < until) {
      if (server_.stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
    res.set(http::field::content_type, route.content_type);
    res.body() = route.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  void record_close(Ws& ws) {
    std::lock_guard lock(mu_);
    // The reason is copied because `ws` is gone by the time a test asks for it. Takes the lock, so
    // callers must not hold it.
    client_close_ = std::make_pair(static_cast<uint16_t>(ws.reason().code),
                                   std::string(ws.reason().reason.data(), ws.reason().reason.size()));
    cv_.notify_all();
  }

  // Reads one message; none when the client closed or the connection ended.
  std::optional<WsPeerIo::Message> read(Ws& ws) {
    namespace websocket = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    // Other errors, such as a cut connection, leave `client_close_` as it was.
    if (ec == websocket::error::closed) record_close(ws);
    if (ec) return std::nullopt;
    WsPeerIo::Message m{ws.got_text(), boost::beast::buffers_to_string(buffer.data())};
    std::lock_guard lock(mu_);
    if (m.text) {
      texts_.push_back(m.data);
      // Compared byte for byte: the same message with a space in it is recorded as text but not
      // counted.
      if (m.data == R"({"type":"end"})") ++ends_;
    } else {
      frames_.push_back(m.data.size());
    }
    cv_.notify_all();
    return m;
  }

  void run_socket(Ws& ws, const MemberSocketScript& script) {
    namespace websocket = boost::beast::websocket;
    ws.control_callback([this, &ws](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) record_close(ws);
    });
    boost::system::error_code ec;
    auto write_all = [&](const std::vector<std::string>& messages) {
      for (const auto& m : messages) {
        ws.text(true);
        ws.write(boost::asio::buffer(m), ec);
      }
    };
    // `configs_` stays empty with a handler, while `read` still records texts, frame sizes and end
    // messages.
    if (script.handler) {
      WsPeerIo io;
      io.read = [&] { return read(ws); };
      io.write = [&](bool text, const std::string& data) {
        ws.text(text);
        ws.write(boost::asio::buffer(data), ec);
        return !ec;
      };
      io.close = [&](uint16_t code, const std::string& reason) {
        websocket::close_reason r(code);
        r.reason = reason;
        ws.close(r, ec);
        // Reads until nothing more comes, so the handler gets control back once the connection is
        // over.
        while (read(ws)) {
        }
      };
      io.ping = [&](const std::string& payload) { ws.ping(websocket::ping_data(payload.data(), payload.size()), ec); };
      fill_raw_moves(io, ws.next_layer(), boost::beast::get_lowest_layer(ws), [this] { return server_.stopping(); });
      script.handler(io);
      return;
    }
    write_all(script.opening);
    bool configured = false, audio = false;
    while (auto m = read(ws)) {
      // The first text message counts as the configuration whatever it says; even an end message
      // sent first gets `after_config`.
      if (m->text && !configured) {
        configured = true;
        {
          std::lock_guard lock(mu_);
          configs_.push_back(m->data);
        }
        write_all(script.after_config);
      } else if (!m->text && !audio) {
        audio = true;
        write_all(script.after_first_audio);
      } else if (m->text && m->data == R"({"type":"end"})") {
        write_all(script.after_end);
        if (script.close_after_end) {
          websocket::close_reason r(websocket::close_code::normal);
          r.reason = "bye";
          ws.close(r, ec);
          while (read(ws)) {
          }
          return;
        }
      }
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    Tls stream(socket, ca_.server_context());
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    // The request was read here to make this choice, which is why `accept` below is handed `req`
    // instead of reading its own.
    if (!websocket::is_upgrade(req)) {
      answer_token(stream, socket, req);
      return;
    }
    MemberSocketScript script;
    bool refuse = false;
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(std::string(req.target()));
      script = script_;
      if (script_.reject_first != 0) {
        refuse = true;
        // With 2, two upgrades are refused and the third accepted; -1 is never counted down and
        // refuses them all.
        if (script_.reject_first > 0) --script_.reject_first;
      }
    }
    cv_.notify_all();
    if (refuse) {
      http::response<http::string_body> res{static_cast<http::status>(script.reject_status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.keep_alive(false);
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    {
      Ws ws(stream);
      ws.accept(req, ec);
      if (!ec) run_socket(ws, script);
    }
    boost::system::error_code ignored;
    // The server keeps the socket object until it is destroyed itself, so without this the client
    // might not see the connection end.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(mu_);
    // Counted last, so once `wait_socket_end` returns true the records of that connection are
    // complete.
    ++sockets_ended_;
    cv_.notify_all();
  }

  const TestCa& ca_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Route token_;
  std::deque<Route> queued_;
  MemberSocketScript script_;
  std::vector<ReceivedRequest> token_requests_;
  std::vector<std::string> upgrades_;
  std::vector<std::string> configs_;
  std::vector<size_t> frames_;
  std::vector<std::string> texts_;
  int ends_ = 0;
  int sockets_ended_ = 0;
  // The latest close replaces an earlier connection's.
  std::optional<std::pair<uint16_t, std::string>> client_close_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
