#include "app/session_startup.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/credential_store.hpp"

namespace dovize::app {

using secure_storage::TokenState;

void clear_stale_auth(const config::AppState& state) {
  std::lock_guard store_lock(config::config_store_lock());
  auto old = state.config_copy();
  auto next = old;
  next.auth.reset();
  if (auto saved = config::persist_config("startup.clear_stale_auth", &old, next); !saved)
    log::warn("[Auth] Failed to persist stale auth cleanup: {}", saved.error());
  state.config->with([](config::AppConfig& live) { live.auth.reset(); });
}

void recover_session(const config::AppState& state, const secure_storage::TokenLookup& token,
                     secure_storage::TokenStore& store) {
  enum class Plan { nothing, delete_token, clear_snapshot, delete_both, restore };
  Plan plan = state.config->with([&](const config::AppConfig& c) {
    bool snapshot = c.auth.has_value();
    bool profile = snapshot && c.auth->user.has_value();
    bool has_token = token.state == TokenState::found;
    if (!snapshot) return has_token ? Plan::delete_token : Plan::nothing;
    if (!profile) return has_token ? Plan::delete_both : Plan::clear_snapshot;
    return has_token ? Plan::restore : Plan::clear_snapshot;
  });
  switch (plan) {
    case Plan::nothing:
      break;
    case Plan::delete_token:
      store.delete_auth_token();
      log::info("[Auth] Deleted orphan keychain token");
      break;
    case Plan::clear_snapshot:
      clear_stale_auth(state);
      log::info("[Auth] Cleared stale auth snapshot during startup");
      break;
    case Plan::delete_both:
      store.delete_auth_token();
      clear_stale_auth(state);
      log::info("[Auth] Cleared incomplete auth snapshot and orphan keychain token");
      break;
    case Plan::restore:
      state.session_token->set(token.token);
      log::info("[Auth] Session restored from keychain");
      break;
  }
}

void repair_startup_proxy(const config::AppState& state, net::HttpClientPool& pool) {
  auto settings = state.config_copy();
  std::optional<net::ProxySettings> network;
  if (settings.network) network = net::ProxySettings{settings.network->proxy_mode, settings.network->proxy_url};
  auto applied = pool.apply_proxy_mode(network);
  if (applied) return;
  log::warn("[HTTP] Invalid startup proxy config; reset to auto mode: {}", applied.error());
  auto next = settings;
  next.network.reset();
  if (auto saved = config::persist_config("startup.repair_proxy", &settings, next); !saved)
    log::warn("[HTTP] Failed to save repaired proxy config: {}", saved.error());
  state.config->with([](config::AppConfig& live) { live.network.reset(); });
}

// The credential store's answer, asked on a thread of its own: the start-up
// goes on while the session bus answers and takes the answer, with a time
// limit, where the session is recovered.
struct PendingTokenLookup {
  std::shared_ptr<platform::CredentialStore> backend;
  std::mutex m;
  std::condition_variable cv;
  std::optional<secure_storage::TokenLookup> result;
};

namespace {

std::shared_ptr<PendingTokenLookup> start_token_lookup() {
  auto pending = std::make_shared<PendingTokenLookup>();
  pending->backend = platform::make_secret_service_store();
  std::thread([pending] {
    secure_storage::TokenStore store(*pending->backend);
    auto r = store.load_auth_token_state();
    std::lock_guard l(pending->m);
    pending->result = std::move(r);
    pending->cv.notify_all();
  }).detach();
  return pending;
}

// A session bus that does not answer must not hold up the start.
secure_storage::TokenLookup await_token_lookup(PendingTokenLookup& pending, std::chrono::seconds limit) {
  std::unique_lock l(pending.m);
  if (!pending.cv.wait_for(l, limit, [&] { return pending.result.has_value(); })) {
    log::warn("[SecureStorage] Failed to retrieve token: the credential store did not answer in time");
    return {TokenState::unavailable, {}};
  }
  return *pending.result;
}

}  // namespace

void register_session_startup_steps(StartupHook& hook) {
  // Asked once this process is the running instance, before the settings are
  // read; the answer is taken by the session recovery step.
  hook.add(StartupSlot::app_handle, "credential lookup", [](StartupContext& ctx) -> Status {
    ctx.token_lookup = start_token_lookup();
    return {};
  });
  hook.add(StartupSlot::session_recovery, "session recovery", [](StartupContext& ctx) -> Status {
    if (!ctx.state) return {};
    auto pending = ctx.token_lookup ? std::move(ctx.token_lookup) : start_token_lookup();
    auto token = await_token_lookup(*pending, std::chrono::seconds(3));
    secure_storage::TokenStore store(*pending->backend);
    recover_session(*ctx.state, token, store);
    if (token.state == TokenState::found && ctx.state->session_token->get()) ctx.restored_session_token = token.token;
    return {};
  });
  hook.add(StartupSlot::proxy, "proxy", [](StartupContext& ctx) -> Status {
    if (ctx.state) repair_startup_proxy(*ctx.state, net::http_clients());
    return {};
  });
}

}  // namespace dovize::app
