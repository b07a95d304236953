#include "app/session_startup.hpp"

#include <chrono>
#include <memory>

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

Recovery recover_session(const config::AppState& state, const secure_storage::TokenLookup& token,
                         secure_storage::TokenStore& store) {
  enum class Plan { nothing, delete_token, clear_snapshot, delete_both, restore, keep };
  Plan plan = state.config->with([&](const config::AppConfig& c) {
    bool snapshot = c.auth.has_value();
    bool profile = snapshot && c.auth->user.has_value();
    if (token.state == TokenState::locked && profile) return Plan::keep;
    bool has_token = token.state == TokenState::found;
    if (!snapshot) return has_token ? Plan::delete_token : Plan::nothing;
    if (!profile) return has_token ? Plan::delete_both : Plan::clear_snapshot;
    return has_token ? Plan::restore : Plan::clear_snapshot;
  });
  switch (plan) {
    case Plan::nothing:
      break;
    case Plan::keep:
      log::warn("[Auth] Credential store locked; keeping the signed-in snapshot until it hands over the token");
      return Recovery::held;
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
  return Recovery::settled;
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

namespace {

// A session bus that does not answer must not hold up the start: the token
// then counts as one the store keeps locked.
secure_storage::TokenLookup await_token_lookup(secure_storage::PendingTokenLookup& pending,
                                               std::chrono::milliseconds limit) {
  if (auto answer = pending.wait_for(limit)) return *answer;
  log::warn("[SecureStorage] Failed to retrieve token: the credential store did not answer in time");
  return {TokenState::locked, {}};
}

std::shared_ptr<secure_storage::PendingTokenLookup> start_token_lookup() {
  return secure_storage::PendingTokenLookup::start(platform::make_secret_service_store());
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
    secure_storage::TokenStore store(pending->backend());
    if (recover_session(*ctx.state, token, store) == Recovery::held) ctx.held_session_lookup = pending;
    if (token.state == TokenState::found && ctx.state->session_token->get()) ctx.restored_session_token = token.token;
    return {};
  });
  hook.add(StartupSlot::proxy, "proxy", [](StartupContext& ctx) -> Status {
    if (ctx.state) repair_startup_proxy(*ctx.state, net::http_clients());
    return {};
  });
}

}  // namespace dovize::app
