#include "ai/common/warmup.hpp"

#include "core/log.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"

namespace dovize::ai {
namespace {

long long whole_seconds_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

bool WarmupGate::try_begin_warmup(const std::string& key) {
  std::lock_guard lock(mu_);
  WarmupState& s = states_[key];
  const auto now = clock_->now();
  if (s.in_flight) return false;
  if (s.last_success && whole_seconds_since(*s.last_success, now) < 60) return false;
  if (s.last_attempt && whole_seconds_since(*s.last_attempt, now) < 15) return false;
  s.in_flight = true;
  s.last_attempt = now;
  return true;
}

void WarmupGate::finish_warmup(const std::string& key, bool success) {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  if (it == states_.end()) return;
  it->second.in_flight = false;
  if (success) it->second.last_success = clock_->now();
}

std::optional<WarmupState> WarmupGate::state(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

WarmupGate& warmup_gate() {
  static WarmupGate gate;
  return gate;
}

Task<void> warmup_ai_connection(std::string provider, std::string endpoint, WarmupGate& gate,
                                net::HttpClientPool& pool) {
  const std::string key = "ai:" + provider + ":" + endpoint;
  if (!gate.try_begin_warmup(key)) {
    log::debug("[AI] Connection warmup skipped provider={} http_route={}", provider, pool.http_route_label());
    co_return;
  }
  net::HttpRequest request;
  request.method = "HEAD";
  request.url = endpoint;
  request.head_timeout = kWarmupTimeout;
  bool success = false;
  try {
    net::HttpClient client = pool.shared_http_client();
    auto r = co_await net::send_async(std::move(client), std::move(request));
    success = r.ok();
  } catch (...) {
    gate.finish_warmup(key, false);
    throw;
  }
  gate.finish_warmup(key, success);
  log::debug("[AI] Connection warmup provider={} http_route={} success={}", provider, pool.http_route_label(),
             success ? "true" : "false");
}

Task<void> warmup_ai_connection(std::string provider, std::string endpoint) {
  return warmup_ai_connection(std::move(provider), std::move(endpoint), warmup_gate(), net::http_clients());
}

}  // namespace dovize::ai
