// A loopback stand-in for the maker's service: every request of the account
// client's table answered from a route per method and path (status, body,
// delay), with queued one-off answers, the first attempts of a route dropped
// (connection reset), one request per connection, every request recorded, and the analytics signature
// checked with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>

#include "peers/loopback_server.hpp"

namespace dovize::testing {

struct Route {
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer; "forever" for a silent peer
  int drop_first = 0;                  // attempts answered by a connection reset
};

inline constexpr std::chrono::milliseconds kForever{std::chrono::hours(1)};

class MakerService {
 public:
  explicit MakerService(std::string analytics_key = {}) : analytics_key_(std::move(analytics_key)) {
    set("POST", "/v1/identity/link", {200, "{}"});
    set("GET", "/auth/me", {200, R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}})"});
    set("POST", "/v1/auth/supabase/desktop/start", {200, R"({"state":"st-1","expiresInSeconds":300})"});
    set("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
    set("POST", "/v1/auth/supabase/desktop/exchange",
        {200,
         R"({"token":"tok-google","user":{"id":"u-1","display_name":"Ada","avatar_url":"https://a.example/1.png"}})"});
    set("POST", "/v1/auth/supabase/exchange",
        {200, R"({"token":"tok-callback","user":{"id":"u-1","displayName":"Ada"}})"});
    set("GET", "/auth/wechat/authorize",
        {200, R"({"url":"https://open.example/qrconnect?appid=wx1#wechat_redirect","state":"wx-state-1234"})"});
    set("GET", "/auth/wechat/poll", {200, R"({"status":"pending"})"});
    set("POST", "/auth/wechat/exchange", {200, R"({"token":"tok-wechat","user":{"id":"u-2"}})"});
    set("GET", "/v1/member/usage",
        {200,
         R"({"speech":{"usedMinutes":12,"quotaMinutes":600,"isUnlimited":false},"assistant":{"usedCredits":1.5,"creditQuota":100,"isUnlimited":false},"resetDate":"2026-01-01"})"});
    set("POST", "/auth/logout", {200, "{}"});
    set("POST", "/v1/onboarding/role", {200, "{}"});
    set("POST", "/events", {200, "{}"});
  }
  ~MakerService() { server_.stop(); }
  MakerService(const MakerService&) = delete;
  MakerService& operator=(const MakerService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The standing answer of a route.
  void set(const std::string& method, const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(route);
  }
  // One answer given before the standing one, in the order queued.
  void queue(const std::string& method, const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    queued_[{method, path}].push_back(std::move(route));
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests whose path (the target without its query) is `path`.
  std::vector<ReceivedRequest> requests_to(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : requests())
      if (path_of(r.target) == path) out.push_back(r);
    return out;
  }
  bool wait_for(const std::string& path, std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] {
      std::size_t k = 0;
      for (auto& r : requests_)
        if (path_of(r.target) == path) ++k;
      return k >= n;
    });
  }

  // Whether the request's x-signature is HMAC-SHA256 with the analytics key
  // over its x-timestamp followed by its body.
  bool signature_ok(const ReceivedRequest& r) const {
    return hmac_hex(r.header("x-timestamp") + r.body) == r.header("x-signature");
  }
  std::string hmac_hex(const std::string& message) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), analytics_key_.data(), static_cast<int>(analytics_key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(hex[mac[i] >> 4]);
      out.push_back(hex[mac[i] & 0xF]);
    }
    return out;
  }

  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

 private:
  Route pick(const std::string& method, const std::string& path, bool& drop) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(method, path);
    auto q = queued_.find(key);
    if (q != queued_.end() && !q->second.empty()) {
      Route r = std::move(q->second.front());
      q->second.pop_front();
      drop = r.drop_first > 0;
      return r;
    }
    auto it = routes_.find(key);
    if (it == routes_.end()) return Route{404, R"({"error":"not_found"})"};
    if (it->second.drop_first > 0) {
      --it->second.drop_first;
      drop = true;
    }
    return it->second;
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      ReceivedRequest got = received_head(req);
      got.body = req.body();
      bool drop = false;
      Route route = pick(got.method, path_of(got.target), drop);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
      cv_.notify_all();
      if (drop) {
        socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
      }
      auto until = std::chrono::steady_clock::now() + route.delay;
      while (std::chrono::steady_clock::now() < until) {
        if (server_.stopping()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      http::response<http::string_body> res{static_cast<http::status>(route.status), req.version()};
      res.set(http::field::content_type, route.content_type);
      res.body() = route.body;
      // One request per connection, so a dropped attempt is always a fresh
      // connection's (a client repeats a request silently on a reused one).
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
  }

  std::string analytics_key_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Route>> queued_;
  std::vector<ReceivedRequest> requests_;
  LoopbackServer server_{[this](boost::asio::ip::tcp::socket& s) { serve(s); }};  // last: its sessions use the rest
};

}  // namespace dovize::testing
