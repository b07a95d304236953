// One process-wide pair of HTTP clients for the user's proxy mode,
// published as an immutable record that readers take without locking and
// that is replaced whole on a mode change or a refresh.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace dovize::net {

struct SharedHttpClients {
  ProxyMode mode;
  HttpClient system_client;    // what every caller uses
  HttpClient no_proxy_client;  // bypasses a system-wide proxy in automatic mode
};

enum class ClientRole { system, no_proxy };

// Default headers, pool and keep-alive settings shared by every client.
ClientBuilder base_client_builder();
Result<ClientBuilder> client_builder_with_proxy(ClientBuilder builder, ClientRole role, const ProxyMode& mode);
Result<SharedHttpClients> build_http_client(const ProxyMode& mode);

class HttpClientPool {
 public:
  // Builds and publishes the clients of automatic mode.
  explicit HttpClientPool(const Clock& clock = SystemClock::instance());

  std::shared_ptr<const SharedHttpClients> current() const;
  ProxyMode current_proxy_mode() const { return current()->mode; }
  HttpClient shared_http_client() const { return current()->system_client; }
  HttpClient no_proxy_http_client() const { return current()->no_proxy_client; }
  std::string http_route_label() const { return current_proxy_mode().route_label(); }

  Status apply_proxy_mode(const std::optional<ProxySettings>& network);
  Status validate_proxy_settings(const std::optional<ProxySettings>& network) const;
  bool refresh_http_client_debounced();
  bool refresh_no_proxy_client();
  bool refresh_all_http_clients(bool force, const std::string& reason);

  static constexpr std::chrono::milliseconds kDebounce{2000};

 private:
  // Rebuilds the client of one role, at most once per debounce interval (every role in other modes).
  bool refresh_role(ClientRole role);
  bool recent(const std::optional<std::chrono::steady_clock::time_point>& stamp) const;
  void publish(std::shared_ptr<const SharedHttpClients> record);

  const Clock& clock_;
  std::shared_ptr<const SharedHttpClients> record_;  // accessed through std::atomic_load/store
  std::mutex rebuild_mutex_;
  mutable std::mutex system_stamp_mutex_;
  mutable std::mutex no_proxy_stamp_mutex_;
  std::optional<std::chrono::steady_clock::time_point> system_stamp_;
  std::optional<std::chrono::steady_clock::time_point> no_proxy_stamp_;
};

// The process-wide pool, created on first use.
HttpClientPool& http_clients();

}  // namespace dovize::net
