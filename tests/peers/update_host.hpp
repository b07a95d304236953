// A loopback HTTPS download host for update tests: TLS with a test CA's
// server certificate (for 127.0.0.1), files served by path with or without
// a Content-Length (chunked transfer coding then), one request per
// connection, every request recorded. A file can be held after its first
// part until the test opens a gate.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/file_server.hpp"
#include "peers/loopback_server.hpp"
#include "peers/test_ca.hpp"

namespace dovize::testing {

// Serves in-memory files over HTTPS, one request per connection. server_ runs serve() on a
// connected socket, which does the handshake, records the request, copies the matching File and
// writes it in parts, while the test calls put(), requests() and wait_for_requests(). mutex_
// guards files_ and requests_ between the two sides, and cv_ reports a new request. The TestCa is
// held by reference and must outlive the host.
class UpdateHost {
 public:
  struct File {
    unsigned status = 200;
    std::string body;
    bool content_length = true;  // false: chunked, no length announced
    std::string content_type = "application/octet-stream";
    std::shared_ptr<Gate> hold_after_first_part;               // when set, the rest waits for it
    std::vector<std::pair<std::string, std::string>> headers;  // further headers
  };
  static constexpr std::size_t kPart = 16 * 1024;

  explicit UpdateHost(const TestCa& ca) : ca_(ca) {}
  // The gates open first, because a session blocked in wait() could not finish for server_.stop().
  // The lock is dropped before that call, since sessions take it too.
  ~UpdateHost() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [path, file] : files_)
        if (file.hold_after_first_part) file.hold_after_first_part->open();
    }
    server_.stop();
  }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return base() + path; }
  void put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts the requests read since construction, 404s included; false means the deadline passed
  // with fewer than n.
  bool wait_for_requests(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(socket, ca_.server_context());
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(tls, buffer, req, ec);
    if (ec) return;
    ReceivedRequest got = received_head(req);
    File file;
    bool found = false;
    {
      // Recording and lookup share one lock, so a put() made after wait_for_requests() has seen
      // this request cannot change its answer. Working on a copy lets the lock go before the
      // writes, and the copy shares its gate with the stored entry.
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
      auto it = files_.find(got.target);
      if (it != files_.end()) {
        file = it->second;
        found = true;
      }
    }
    cv_.notify_all();
    if (!found) file = File{404, "not found", true, "text/plain", nullptr};

    std::string head = "HTTP/1.1 " + std::to_string(file.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(file.status))) + "\r\n" +
                       "Content-Type: " + file.content_type + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : file.headers) head += k + ": " + v + "\r\n";
    head += file.content_length ? "Content-Length: " + std::to_string(file.body.size()) + "\r\n"
                                : std::string("Transfer-Encoding: chunked\r\n");
    head += "\r\n";
    boost::asio::write(tls, boost::asio::buffer(head), ec);
    // A 40000-byte body goes out as 16384, 16384 and 7232 bytes; when chunked, the size lines read
    // 4000, 4000 and 1c40. An empty body skips the loop, gate included.
    for (std::size_t at = 0; !ec && at < file.body.size(); at += kPart) {
      std::string part = file.body.substr(at, kPart);
      if (!file.content_length) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        part = size + part + "\r\n";
      }
      boost::asio::write(tls, boost::asio::buffer(part), ec);
      // A body of one part is written whole before this wait; when chunked, the client still lacks
      // the closing chunk until the gate opens.
      if (at == 0 && file.hold_after_first_part) file.hold_after_first_part->wait();
    }
    if (!ec && !file.content_length) boost::asio::write(tls, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
    // Sends the TLS close_notify, which lets the client tell a finished answer from a cut
    // connection.
    tls.shutdown(ec);
  }

  const TestCa& ca_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, File> files_;
  std::vector<ReceivedRequest> requests_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
