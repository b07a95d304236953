/*
 * Builds a pair of HTTP clients for a proxy mode and swaps them in as one record. Each client
 * starts from base_client_builder, gets its proxy rule in client_builder_with_proxy, and reaches
 * readers only through publish(). After construction, a method that replaces the record holds
 * rebuild_mutex_ from reading the current one until the next is published; the stamp mutexes are
 * held briefly, and none is held while waiting for rebuild_mutex_. The stamps mark the last
 * successful rebuild of each role and drive the debounce, so a failed rebuild changes neither
 * record nor stamps and can be tried again at once.
 */
#include "net/shared_clients.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/edition.hpp"
#include "core/log.hpp"

namespace dovize::net {

ClientBuilder base_client_builder() {
  ClientBuilder b;
  b.default_headers = {{"X-App-Version", std::string(kAppVersion)}, {"X-App-Platform", "windows"}};
  b.pool_idle_timeout = std::chrono::seconds{300};
  b.pool_max_idle_per_host = 5;
  b.tcp_keepalive = std::chrono::seconds{30};
  return b;
}

Result<ClientBuilder> client_builder_with_proxy(ClientBuilder builder, ClientRole role, const ProxyMode& mode) {
  switch (mode.kind) {
    case ProxyMode::Kind::Auto:
      // The role matters only here: in automatic mode the two clients differ, in the other modes
      // both get the same rule.
      builder.proxy_rule = role == ClientRole::system ? ProxyRule::system : ProxyRule::direct;
      break;
    case ProxyMode::Kind::System:
      builder.proxy_rule = ProxyRule::system;
      break;
    case ProxyMode::Kind::None:
      builder.proxy_rule = ProxyRule::direct;
      break;
    case ProxyMode::Kind::Manual: {
      builder.proxy_rule = ProxyRule::custom;
      builder.proxy_url = mode.url;
      // Let the client check the text now rather than at the first request.
      auto probe = builder.build();
      if (!probe.ok()) {
        log::warn("[HTTP] Invalid custom proxy URL; proxy not applied");
        return std::move(probe).take_error();
      }
      break;
    }
  }
  return builder;
}

namespace {
Result<HttpClient> build_role(ClientRole role, const ProxyMode& mode) {
  DOVIZE_TRY_ASSIGN(auto builder, client_builder_with_proxy(base_client_builder(), role, mode));
  return builder.build();
}
}  // namespace

Result<SharedHttpClients> build_http_client(const ProxyMode& mode) {
  DOVIZE_TRY_ASSIGN(auto system_client, build_role(ClientRole::system, mode));
  DOVIZE_TRY_ASSIGN(auto no_proxy_client, build_role(ClientRole::no_proxy, mode));
  return SharedHttpClients{mode, std::move(system_client), std::move(no_proxy_client)};
}

HttpClientPool::HttpClientPool(const Clock& clock) : clock_(clock) {
  log::debug("[HTTP] Network transport initialized");
  auto first = build_http_client(ProxyMode::auto_mode());
  if (!first.ok()) {
    log::error("Failed to create network transport");
    std::fputs("Failed to create network transport\n", stderr);
    // There is no earlier record to fall back on, and the accessors dereference current() without
    // a null check, so the process ends here.
    std::abort();
  }
  publish(std::make_shared<const SharedHttpClients>(std::move(first).value()));
}

// A reader keeps its record alive through the returned pointer, even after publish() has replaced
// it.
std::shared_ptr<const SharedHttpClients> HttpClientPool::current() const { return std::atomic_load(&record_); }

void HttpClientPool::publish(std::shared_ptr<const SharedHttpClients> record) {
  std::atomic_store(&record_, std::move(record));
}

bool HttpClientPool::recent(const std::optional<std::chrono::steady_clock::time_point>& stamp) const {
  if (!stamp) return false;
  // The cast truncates to whole seconds, so `<= 1` means less than two: 1999 ms gives 1 and is
  // recent, 2000 ms gives 2 and is not, in agreement with kDebounce.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *stamp).count();
  return elapsed <= 1;
}

Status HttpClientPool::apply_proxy_mode(const std::optional<ProxySettings>& network) {
  DOVIZE_TRY_ASSIGN(ProxyMode mode, proxy_from_settings(network));
  std::lock_guard rebuild(rebuild_mutex_);
  auto old = current();
  // Equality covers the url too, so a new manual address rebuilds the clients although the kind
  // stays Manual.
  if (old->mode == mode) {
    log::debug("[HTTP] Proxy mode unchanged; skipping apply: {}", mode.text());
    return {};
  }
  auto built = build_http_client(mode);
  if (!built.ok()) return err("应用代理设置失败: " + built.error());
  publish(std::make_shared<const SharedHttpClients>(std::move(built).value()));
  // Applying a mode counts as a refresh of both roles, so unforced refreshes in the next two
  // seconds are skipped.
  auto now = clock_.now();
  {
    std::lock_guard l(system_stamp_mutex_);
    system_stamp_ = now;
  }
  {
    std::lock_guard l(no_proxy_stamp_mutex_);
    no_proxy_stamp_ = now;
  }
  log::info("[HTTP] Proxy mode applied previous_mode={} mode={} clients_refreshed=true", old->mode.text(), mode.text());
  return {};
}

// Builds both clients by the same steps as apply_proxy_mode and drops them; nothing is published
// and no stamp moves.
Status HttpClientPool::validate_proxy_settings(const std::optional<ProxySettings>& network) const {
  DOVIZE_TRY_ASSIGN(ProxyMode mode, proxy_from_settings(network));
  auto system_client = build_role(ClientRole::system, mode);
  if (!system_client.ok()) return err("代理配置无效（system-proxy client）: " + system_client.error());
  auto no_proxy = build_role(ClientRole::no_proxy, mode);
  if (!no_proxy.ok()) return err("代理配置无效（no-proxy client）: " + no_proxy.error());
  return {};
}

bool HttpClientPool::refresh_http_client_debounced() { return refresh_role(ClientRole::system); }

bool HttpClientPool::refresh_no_proxy_client() { return refresh_role(ClientRole::no_proxy); }

bool HttpClientPool::refresh_role(ClientRole role) {
  // Outside automatic mode both roles share one proxy rule, so a request for either rebuilds the
  // pair. This has to happen before rebuild_mutex_ is taken, as refresh_all_http_clients locks it
  // itself and std::mutex is not recursive.
  if (current_proxy_mode().kind != ProxyMode::Kind::Auto) return refresh_all_http_clients(false, "requested");
  const bool system = role == ClientRole::system;
  const char* name = system ? "Client" : "No-proxy client";
  std::mutex& stamp_mutex = system ? system_stamp_mutex_ : no_proxy_stamp_mutex_;
  auto& stamp = system ? system_stamp_ : no_proxy_stamp_;
  {
    std::lock_guard l(stamp_mutex);
    if (recent(stamp)) {
      log::debug("[HTTP] {} refresh skipped (debounce)", name);
      return false;
    }
  }
  std::lock_guard rebuild(rebuild_mutex_);
  // Read under the lock, because the mode may have changed since the test above and the other
  // role's client is copied from this record. Without the lock, two refreshes of different roles
  // could each put back the other's old client.
  auto record = current();
  auto fresh = build_role(role, record->mode);
  if (!fresh.ok()) {
    log::warn("[HTTP] {} refresh failed, keeping old client: {}", name, fresh.error());
    return false;
  }
  publish(std::make_shared<const SharedHttpClients>(
      system ? SharedHttpClients{record->mode, std::move(fresh).value(), record->no_proxy_client}
             : SharedHttpClients{record->mode, record->system_client, std::move(fresh).value()}));
  {
    std::lock_guard l(stamp_mutex);
    stamp = clock_.now();
  }
  log::debug("{}", system ? "[HTTP] Client refreshed for proxy update" : "[HTTP] No-proxy client refreshed");
  return true;
}

// Without `force`, a recent stamp of either role is enough to skip the whole rebuild; with it the
// stamps are not tested, but a success still renews them.
bool HttpClientPool::refresh_all_http_clients(bool force, const std::string& reason) {
  std::lock_guard rebuild(rebuild_mutex_);
  auto record = current();
  const char* mode = record->mode.text();
  if (!force) {
    // Dereferences the stamp, so it may be called only after recent() returned true, with that
    // stamp's mutex still held.
    auto elapsed_ms = [&](const auto& stamp) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *stamp).count();
    };
    {
      std::lock_guard l(system_stamp_mutex_);
      if (recent(system_stamp_)) {
        log::debug("[HTTP] All clients refresh skipped role=system reason={} mode={} elapsed_ms={} debounce_ms={}",
                   reason, mode, elapsed_ms(system_stamp_), kDebounce.count());
        return false;
      }
    }
    {
      std::lock_guard l(no_proxy_stamp_mutex_);
      if (recent(no_proxy_stamp_)) {
        log::debug("[HTTP] All clients refresh skipped role=no_proxy reason={} mode={} elapsed_ms={} debounce_ms={}",
                   reason, mode, elapsed_ms(no_proxy_stamp_), kDebounce.count());
        return false;
      }
    }
  }
  auto built = build_http_client(record->mode);
  if (!built.ok()) {
    log::warn("[HTTP] Client refresh failed, keeping old clients mode={} force={} reason={} error={}", mode, force,
              reason, built.error());
    return false;
  }
  publish(std::make_shared<const SharedHttpClients>(std::move(built).value()));
  auto now = clock_.now();
  {
    std::lock_guard l(system_stamp_mutex_);
    system_stamp_ = now;
  }
  {
    std::lock_guard l(no_proxy_stamp_mutex_);
    no_proxy_stamp_ = now;
  }
  log::info("[HTTP] All clients refreshed mode={} force={} reason={}", mode, force, reason);
  return true;
}

HttpClientPool& http_clients() {
  static HttpClientPool pool;
  return pool;
}

}  // namespace dovize::net
