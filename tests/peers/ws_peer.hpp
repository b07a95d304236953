// A scripted WebSocket server on 127.0.0.1, plain (ws) or TLS (wss) with a
// certificate of the test CA. It records each raw upgrade request as
// received, the messages and pings it got and the close frame the client
// sent.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback_server.hpp"
#include "peers/peer_faults.hpp"
#include "peers/test_ca.hpp"

namespace dovize::testing {

// What a scripted handler speaks through: each call blocks the peer's
// connection thread, as a real server's session would.
struct WsPeerIo {
  struct Message {
    bool text = true;
    std::string data;
  };
  std::function<std::optional<Message>()> read;  // none: the client closed or the connection ended
  std::function<bool(bool text, const std::string& data)> write;
  std::function<void(uint16_t code, const std::string& reason)> close;
  std::function<void(const std::string& payload)> ping;
  // Beneath the WebSocket (peer_faults.hpp): the first half of `bytes`, or
  // all of them a byte a second, written as they are; the connection ended
  // without a Close frame, or reset; everything that comes read and dropped
  // (nothing answered, not even a Close).
  std::function<bool(const std::string& bytes)> write_half;
  std::function<bool(const std::string& bytes)> drip;
  std::function<void()> hang_up;
  std::function<void()> reset;
  std::function<void()> drain;
};

// The raw moves of `io` over `stream` (the bytes beneath the WebSocket) and
// its TCP socket `raw`, for a peer whose server stops when `stopping` holds.
template <class Stream>
void fill_raw_moves(WsPeerIo& io, Stream& stream, boost::asio::ip::tcp::socket& raw, std::function<bool()> stopping) {
  io.write_half = [&stream](const std::string& bytes) { return testing::write_half(stream, bytes); };
  io.drip = [&stream, stopping](const std::string& bytes) { return testing::drip(stream, bytes, stopping); };
  io.hang_up = [&raw] { testing::hang_up(raw); };
  io.reset = [&raw] { testing::reset_connection(raw); };
  io.drain = [&stream] { testing::drain(stream); };
}

struct WsPeerScript {
  enum class Mode {
    Echo,           // echoes each message; "close please" makes the peer close with 1000 "done"
    CloseWith,      // closes at once with `close_code` and `close_reason`
    Stall,          // accepts and never reads again
    Garbage,        // writes `garbage` as raw bytes after the upgrade
    Ping,           // sends a ping "are you there", then echoes
    Reject,         // answers the upgrade with `reject_status`
    Silent,         // accepts and sends nothing, but reads (and answers pings)
    PingsThenText,  // sends `pings` pings `ping_gap` apart, then the text "late"
    Handler,        // runs `handler` (every message it reads is recorded too)
  };
  Mode mode = Mode::Echo;
  uint16_t close_code = 1000;
  std::string close_reason;
  std::string garbage;
  // Garbage: hang up right after the bytes instead of reading on (the peer
  // is gone before the client answers the broken frame).
  bool hang_up_after_garbage = false;
  unsigned reject_status = 401;
  // Further headers and the body of a refused upgrade.
  std::vector<std::pair<std::string, std::string>> reject_headers;
  std::string reject_body = "nope";
  // Upgrades answered with `reject_status` before the mode takes over.
  int reject_first = 0;
  int pings = 5;
  std::chrono::milliseconds ping_gap{100};
  std::function<void(WsPeerIo&)> handler;
};

class WsPeer {
 public:
  explicit WsPeer(WsPeerScript script = {}, const TestCa* tls = nullptr)
      : script_(std::move(script)), tls_(tls), server_([this](boost::asio::ip::tcp::socket& s) { serve(s); }) {}
  ~WsPeer() { server_.stop(); }

  unsigned short port() const { return server_.port(); }
  std::string url(const std::string& path = "/echo", const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
  }
  std::vector<std::string> raw_requests() const {
    std::lock_guard lock(mu_);
    return raw_requests_;
  }
  std::vector<std::string> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether `what` was received (waits for it up to `wait`).
  bool has_received(const std::string& what, std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait,
                        [&] { return std::find(received_.begin(), received_.end(), what) != received_.end(); });
  }
  // The close frame the client sent: code and reason, once one arrived.
  std::optional<std::pair<uint16_t, std::string>> client_close(std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return client_close_.has_value(); });
    return client_close_;
  }
  bool wait_for_connection_end(std::chrono::seconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ended_ > 0; });
  }

 private:
  template <class Stream>
  void record_close(boost::beast::websocket::stream<Stream>& ws) {
    std::lock_guard lock(mu_);
    client_close_ = std::make_pair(static_cast<uint16_t>(ws.reason().code),
                                   std::string(ws.reason().reason.data(), ws.reason().reason.size()));
    cv_.notify_all();
  }
  boost::beast::websocket::close_reason close_reason() const {
    boost::beast::websocket::close_reason r(script_.close_code);
    r.reason = script_.close_reason;
    return r;
  }
  void record(std::string what) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(what));
    cv_.notify_all();
  }

  template <class Stream>
  void run(Stream& stream, boost::asio::ip::tcp::socket& raw) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    boost::system::error_code ec;
    // The head exactly as it came, then parsed for the accept.
    boost::asio::streambuf buf;
    boost::asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mu_);
      raw_requests_.push_back(head);
    }
    bool reject = script_.mode == WsPeerScript::Mode::Reject;
    {
      std::lock_guard lock(mu_);
      if (rejected_ < script_.reject_first) {
        ++rejected_;
        reject = true;
      }
    }
    if (reject) {
      std::string answer = "HTTP/1.1 " + std::to_string(script_.reject_status) +
                           " Refused\r\nContent-Type: text/plain\r\nX-Peer: yes\r\n";
      for (const auto& [name, value] : script_.reject_headers) answer += name + ": " + value + "\r\n";
      answer += "Content-Length: " + std::to_string(script_.reject_body.size()) + "\r\n\r\n" + script_.reject_body;
      boost::asio::write(stream, boost::asio::buffer(answer), ec);
      return;
    }
    http::request_parser<http::empty_body> parser;
    parser.put(boost::asio::buffer(head), ec);
    if (ec) return;
    buf.consume(head.size());
    websocket::stream<Stream&> ws(stream);
    ws.accept(parser.get(), ec);
    if (ec) return;
    switch (script_.mode) {
      case WsPeerScript::Mode::CloseWith:
        ws.close(close_reason(), ec);
        drain(ws);
        return;
      case WsPeerScript::Mode::Stall:
        while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      case WsPeerScript::Mode::Garbage:
        boost::asio::write(stream, boost::asio::buffer(script_.garbage), ec);
        if (script_.hang_up_after_garbage) {
          boost::beast::get_lowest_layer(stream).close(ec);
          return;
        }
        drain(ws);
        return;
      case WsPeerScript::Mode::Ping:
        ws.ping("are you there", ec);
        break;
      case WsPeerScript::Mode::PingsThenText:
        for (int i = 0; i < script_.pings && !ec; ++i) {
          std::this_thread::sleep_for(script_.ping_gap);
          ws.ping("beat", ec);
        }
        ws.text(true);
        ws.write(boost::asio::buffer(std::string("late")), ec);
        drain(ws);
        return;
      case WsPeerScript::Mode::Handler:
        run_handler(ws, stream, raw);
        return;
      default:
        break;
    }
    // The client's close frame is recorded as it arrives, whatever becomes
    // of the teardown after it.
    ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) record("ping:" + std::string(payload));
      if (kind == websocket::frame_type::pong) record("pong:" + std::string(payload));
      if (kind == websocket::frame_type::close) record_close(ws);
    });
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec == websocket::error::closed) {
        record_close(ws);
        return;
      }
      if (ec) return;
      std::string data = beast::buffers_to_string(msg.data());
      record((ws.got_text() ? "text:" : "binary:") + data);
      if (script_.mode == WsPeerScript::Mode::Silent) continue;
      if (ws.got_text() && data == "close please") {
        ws.close(websocket::close_reason(websocket::close_code::normal, "done"), ec);
        drain(ws);
        return;
      }
      ws.text(ws.got_text());
      ws.write(msg.data(), ec);
      if (ec) return;
    }
    (void)raw;
  }
  template <class Ws, class Stream>
  void run_handler(Ws& ws, Stream& stream, boost::asio::ip::tcp::socket& raw) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) record("ping:" + std::string(payload));
      if (kind == websocket::frame_type::pong) record("pong:" + std::string(payload));
      if (kind == websocket::frame_type::close) record_close(ws);
    });
    WsPeerIo io;
    io.read = [&]() -> std::optional<WsPeerIo::Message> {
      boost::system::error_code ec;
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec == websocket::error::closed) record_close(ws);
      if (ec) return std::nullopt;
      WsPeerIo::Message m{ws.got_text(), beast::buffers_to_string(msg.data())};
      record((m.text ? "text:" : "binary:") + m.data);
      return m;
    };
    io.write = [&](bool text, const std::string& data) {
      boost::system::error_code ec;
      ws.text(text);
      ws.write(boost::asio::buffer(data), ec);
      return !ec;
    };
    io.close = [&](uint16_t code, const std::string& reason) {
      boost::system::error_code ec;
      websocket::close_reason r(code);
      r.reason = reason;
      ws.close(r, ec);
      drain(ws);
    };
    io.ping = [&](const std::string& payload) {
      boost::system::error_code ec;
      ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
    };
    fill_raw_moves(io, stream, raw, [this] { return server_.stopping(); });
    script_.handler(io);
  }

  template <class Ws>
  void drain(Ws& ws) {
    boost::system::error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) {
      boost::beast::flat_buffer b;
      ws.read(b, ec);
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    if (tls_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_->server_context());
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) run(stream, socket);
    } else {
      run(socket, socket);
    }
    // The connection ends with the session, as with a real server.
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }

  WsPeerScript script_;
  const TestCa* tls_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raw_requests_;
  std::vector<std::string> received_;
  std::optional<std::pair<uint16_t, std::string>> client_close_;
  int ended_ = 0;
  int rejected_ = 0;
  LoopbackServer server_;
};

}  // namespace dovize::testing
