// The core of the loopback test servers: listens on 127.0.0.1 with a port of
// the system's choosing, serves every connection on its own thread and, on
// stop, wakes the accept call, shuts the open connections and joins every
// thread. Also the request record the HTTP servers keep.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovize::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Method, target and headers (names in lower case) of a parsed request.
inline ReceivedRequest received_head(const boost::beast::http::request<boost::beast::http::string_body>& req) {
  ReceivedRequest got;
  got.method = std::string(req.method_string());
  got.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    got.headers[name] = std::string(field.value());
  }
  return got;
}

class LoopbackServer {
 public:
  using Session = std::function<void(boost::asio::ip::tcp::socket&)>;

  // Accepting starts at once: an owner declares its server after everything
  // `session` uses, and stops it in its own destructor.
  explicit LoopbackServer(Session session)
      : session_(std::move(session)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Raises the stopping flag sessions look at; stop() then ends everything.
  void mark_stopping() { stopping_ = true; }
  void stop() {
    stopping_ = true;
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      // Wake the accept call: connecting once lets it return.
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      for (auto& s : open_sockets_) {
        boost::system::error_code ignored;
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      }
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      open_sockets_.push_back(socket);
      sessions_.emplace_back([this, socket] { session_(*socket); });
    }
  }

  Session session_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_sockets_;
  std::vector<std::thread> sessions_;
};

}  // namespace dovize::testing
