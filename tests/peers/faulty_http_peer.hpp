// A loopback HTTP/1.1 peer that answers every request with one good answer,
// or breaks that answer off in one of the ways a real network or service
// does: it accepts and says nothing, sends the head (and the answer's lead,
// the first event of a stream) and then nothing, sends half a chunked body
// and stops, drips the whole answer a byte at a time, closes the connection
// mid-body, or resets it mid-body. The fault can be changed between
// requests; a good answer keeps the connection open for the next request.
// A peer that holds a connection open lets it go when the client hangs up.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback_server.hpp"

namespace dovize::testing {

enum class HttpFault {
  none,              // the whole answer, the connection kept
  silent,            // reads the request, then not a byte
  head_then_silent,  // the head and the lead, then not a byte
  half_chunked,      // a chunked body: one chunk announced, half of it sent, then not a byte
  drip,              // the whole answer, one byte per drip interval
  close_mid_body,    // the head and half the body, then the connection closed
  reset_mid_body,    // the head and half the body, then the connection reset
};

inline const char* http_fault_name(HttpFault f) {
  switch (f) {
    case HttpFault::none:
      return "none";
    case HttpFault::silent:
      return "silent";
    case HttpFault::head_then_silent:
      return "head_then_silent";
    case HttpFault::half_chunked:
      return "half_chunked";
    case HttpFault::drip:
      return "drip";
    case HttpFault::close_mid_body:
      return "close_mid_body";
    case HttpFault::reset_mid_body:
      return "reset_mid_body";
  }
  return "?";
}

// Every fault, for the rows of a table.
inline constexpr HttpFault kHttpFaults[] = {HttpFault::silent, HttpFault::head_then_silent, HttpFault::half_chunked,
                                            HttpFault::drip,   HttpFault::close_mid_body,   HttpFault::reset_mid_body};

struct GoodAnswer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // The part of the body the head-then-silent fault still sends: the first
  // event of an event stream; empty for a document.
  std::string lead;
};

class FaultyHttpPeer {
 public:
  explicit FaultyHttpPeer(GoodAnswer answer, std::chrono::milliseconds drip_interval = std::chrono::milliseconds(50))
      : answer_(std::move(answer)), drip_interval_(drip_interval) {}
  ~FaultyHttpPeer() { server_.stop(); }
  FaultyHttpPeer(const FaultyHttpPeer&) = delete;
  FaultyHttpPeer& operator=(const FaultyHttpPeer&) = delete;

  // For the requests that arrive from now on.
  void set_fault(HttpFault fault) { fault_ = fault; }
  void set_answer(GoodAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::size_t requests() const { return requests_; }
  // The connections whose client hung up while the peer held them.
  std::size_t abandoned() const { return abandoned_; }

 private:
  using tcp = boost::asio::ip::tcp;

  // Waits without a word until the server stops or the client hangs up.
  void hold(tcp::socket& socket) {
    while (!server_.stopping()) {
      char byte;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++abandoned_;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static std::string head_of(const GoodAnswer& a, bool chunked, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type + "\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
  }

  // Answers one request; false when the connection is done.
  bool answer_one(tcp::socket& socket, const GoodAnswer& a, HttpFault fault) {
    boost::system::error_code ec;
    const std::string half = a.body.substr(0, a.body.size() / 2);
    switch (fault) {
      case HttpFault::none:
        boost::asio::write(socket, boost::asio::buffer(head_of(a, false, true) + a.body), ec);
        return !ec;
      case HttpFault::silent:
        hold(socket);
        return false;
      case HttpFault::head_then_silent:
        boost::asio::write(socket, boost::asio::buffer(head_of(a, false, false) + a.lead), ec);
        if (!ec) hold(socket);
        return false;
      case HttpFault::half_chunked: {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
        boost::asio::write(socket, boost::asio::buffer(head_of(a, true, false) + size + half), ec);
        if (!ec) hold(socket);
        return false;
      }
      case HttpFault::drip: {
        const std::string all = head_of(a, false, false) + a.body;
        for (std::size_t i = 0; i < all.size() && !ec && !server_.stopping(); ++i) {
          boost::asio::write(socket, boost::asio::buffer(&all[i], 1), ec);
          std::this_thread::sleep_for(drip_interval_);
        }
        return false;
      }
      case HttpFault::close_mid_body:
        boost::asio::write(socket, boost::asio::buffer(head_of(a, false, false) + half), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return false;
      case HttpFault::reset_mid_body:
        boost::asio::write(socket, boost::asio::buffer(head_of(a, false, false) + half), ec);
        // Give the client the time to read what came before the reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        socket.set_option(tcp::socket::linger(true, 0), ec);
        socket.close(ec);
        return false;
    }
    return false;
  }

  void serve(tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      ++requests_;
      GoodAnswer a;
      {
        std::lock_guard lock(mutex_);
        a = answer_;
      }
      if (!answer_one(socket, a, fault_.load())) return;
    }
  }

  mutable std::mutex mutex_;
  GoodAnswer answer_;
  std::chrono::milliseconds drip_interval_;
  std::atomic<HttpFault> fault_{HttpFault::none};
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> abandoned_{0};
  LoopbackServer server_{[this](tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
