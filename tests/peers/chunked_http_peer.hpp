// A loopback HTTP/1.1 peer that answers each request with a status, headers
// and a body written in pieces at chosen byte offsets (a pause between
// pieces, so the client reads them apart), then closes the connection; or
// stalls without answering. Records what it received.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/loopback_server.hpp"

namespace dovize::testing {

struct PieceReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/event-stream"}};
  std::vector<std::string> pieces;  // the body, written one piece at a time
  std::chrono::milliseconds pause{20};
  // Hold the connection open this long before answering (a silent peer).
  std::chrono::milliseconds stall{0};
  // After the last piece, keep the connection open without a word this long
  // (a peer that hangs inside its body).
  std::chrono::milliseconds hold_open{0};
};

class ChunkedHttpPeer {
 public:
  using Handler = std::function<PieceReply(const ReceivedRequest&)>;
  explicit ChunkedHttpPeer(Handler handler) : handler_(std::move(handler)) {}
  ~ChunkedHttpPeer() { server_.stop(); }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    ReceivedRequest got = received_head(req);
    got.body = req.body();
    PieceReply reply = handler_(got);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
    }
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    const auto until = std::chrono::steady_clock::now() + reply.stall;
    while (std::chrono::steady_clock::now() < until && !server_.stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server_.stopping()) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    for (std::size_t i = 0; i < reply.pieces.size() && !ec; ++i) {
      if (i > 0) std::this_thread::sleep_for(reply.pause);
      boost::asio::write(socket, boost::asio::buffer(reply.pieces[i]), ec);
    }
    const auto held = std::chrono::steady_clock::now() + reply.hold_open;
    while (!ec && std::chrono::steady_clock::now() < held && !server_.stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};
};

}  // namespace dovize::testing
