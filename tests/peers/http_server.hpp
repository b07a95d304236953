// A loopback HTTP/1.1 server for tests (Boost.Beast): listens on 127.0.0.1
// with a port of the system's choosing, answers every request through a
// handler and records what it received.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "peers/loopback_server.hpp"

namespace dovize::testing {

struct Reply {
  unsigned status = 200;
  std::string body = "ok";
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit HttpServer(Handler handler = [](const ReceivedRequest&) { return Reply{}; })
      : handler_(std::move(handler)) {}
  ~HttpServer() { server_.stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests arrived (or the deadline passed).
  bool wait_for_requests(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      // Bodies of any size, as a service taking whole recordings reads them
      // (the parser's own limit is 1 MiB).
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      ReceivedRequest got = received_head(req);
      got.body = req.body();
      Reply reply = handler_(got);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
      cv_.notify_all();
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  Handler handler_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
