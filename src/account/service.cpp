#include "account/service.hpp"

#include "account/analytics.hpp"
#include "ai/common/warmup.hpp"
#include "config/config_store.hpp"
#include "config/install_record.hpp"
#include "core/edition.hpp"
#include "core/json/message.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/sensitive_key.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"
#include "secure_storage/token_store.hpp"

#include <condition_variable>

#ifndef DOVIZE_API_BASE
#define DOVIZE_API_BASE "https://api.dovize.app"
#endif
#ifndef DOVIZE_WEB_LOGIN_URL
#define DOVIZE_WEB_LOGIN_URL "https://dovize.app/desktop-login"
#endif
#ifndef DOVIZE_ANALYTICS_ENDPOINT
#define DOVIZE_ANALYTICS_ENDPOINT "https://analytics.dovize.app/events"
#endif
#ifndef DOVIZE_ANALYTICS_KEY
#define DOVIZE_ANALYTICS_KEY ""
#endif

namespace dovize::account {

namespace {

constexpr std::size_t kMaxLoggedBody = 1024;
constexpr auto kRequestLimit = std::chrono::seconds(15);

bool is_url_text(std::string_view s) {
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"})
    if (s.find(scheme) != std::string_view::npos) return true;
  return false;
}

void mask_value(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (key == "token" || key == "code" || key == "state" || is_sensitive_key(key)) {
        it.value() = "***";
      } else {
        mask_value(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) mask_value(e);
  } else if (v.is_string() && is_url_text(v.get_ref<const std::string&>())) {
    v = "***";
  }
}

std::string cut_utf8(std::string text, std::size_t limit) {
  text.resize(unicode::utf8_prefix(text, limit).size());
  return text;
}

secure_storage::TokenStore token_store(AccountServices& services) {
  return secure_storage::TokenStore(*services.credentials);
}

}  // namespace

ServiceEndpoints built_in_endpoints() {
  ServiceEndpoints e;
  e.api_base = DOVIZE_API_BASE;
  e.web_login_url = DOVIZE_WEB_LOGIN_URL;
  e.analytics_endpoint = DOVIZE_ANALYTICS_ENDPOINT;
  e.analytics_key = DOVIZE_ANALYTICS_KEY;
  return e;
}

struct DetachedTasks::Count {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

namespace {
thread_local bool t_in_detached_task = false;
}

DetachedTasks::DetachedTasks() : count_(std::make_shared<Count>()) {}

void DetachedTasks::run(std::function<void()> work) {
  {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  std::thread([count = count_, work = std::move(work)]() mutable {
    t_in_detached_task = true;
    work();
    work = nullptr;  // what the work held goes before the owner may
    std::lock_guard lock(count->mutex);
    if (--count->running == 0) count->idle.notify_all();
  }).detach();
}

void DetachedTasks::wait_all() {
  if (t_in_detached_task) return;
  std::unique_lock lock(count_->mutex);
  count_->idle.wait(lock, [&] { return count_->running == 0; });
}

std::shared_ptr<AccountServices> account_services(const platform::AppHandle& app) {
  if (!app.valid()) return nullptr;
  return app.state<AccountServices>();
}

Sent send_with_retry(const std::function<net::HttpRequest()>& make, std::optional<std::string_view> tag) {
  Sent out;
  auto first = net::http_clients().shared_http_client().send(make());
  if (first.ok()) {
    out.response = std::move(first).value();
    return out;
  }
  out.error = first.error();
  if (!tag || !net::is_transport_error(out.error)) return out;
  const bool refreshed = net::http_clients().refresh_http_client_debounced();
  net::log_transport_retry(*tag, out.error, refreshed);
  out.retried = true;
  auto second = net::http_clients().shared_http_client().send(make());
  if (second.ok()) {
    out.response = std::move(second).value();
    out.error.clear();
    return out;
  }
  out.error = second.error();
  return out;
}

net::HttpRequest post_json(const std::string& url, std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = kRequestLimit;
  return req;
}

net::HttpRequest post_json_with_session(const std::string& url, const std::string& token, const Json& value) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = value.dump();
  req.timeout = kRequestLimit;
  return req;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string masked_body(std::string_view body) {
  auto parsed = dovize::json::parse_outside(body, false);
  std::string text;
  if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
    mask_value(parsed);
    text = secrets::mask_known_secrets_in_json(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    text = net::sanitize_error_text(body);
  }
  return cut_utf8(std::move(text), kMaxLoggedBody);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void HeldSession::hold(std::shared_ptr<secure_storage::PendingTokenLookup> lookup) {
  std::lock_guard lock(mutex_);
  held_ = true;
  lookup_ = std::move(lookup);
  reported_.reset();
}

void HeldSession::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  lookup_.reset();
  reported_.reset();
  settled_.notify_all();
}

bool HeldSession::wait_while_held(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  return !settled_.wait_for(lock, period, [&] { return !held_; });
}

bool HeldSession::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<secure_storage::TokenLookup> HeldSession::ask_again(std::chrono::milliseconds limit,
                                                                  platform::UnlockPrompt prompt,
                                                                  const std::function<void(const std::string&)>& take) {
  using secure_storage::TokenLookup;
  using secure_storage::TokenState;
  std::shared_ptr<secure_storage::PendingTokenLookup> lookup;
  {
    std::lock_guard lock(mutex_);
    if (!held_ || !lookup_) return std::nullopt;
    // A lookup still running is waited for, and one that answered with the
    // token (or without it) taken; after one that found the store locked it
    // is asked again, and so is one that only looks when this ask may prompt.
    // The next lookup logs only a state that differs from the last one's.
    auto done = lookup_->wait_for(std::chrono::milliseconds(0));
    if (done) reported_ = done->state;
    const bool stayed_shut = done && (done->state == TokenState::locked || done->state == TokenState::unavailable);
    const bool wants_prompt =
        prompt == platform::UnlockPrompt::may_prompt && lookup_->prompt() == platform::UnlockPrompt::look_only;
    if (stayed_shut || (!done && wants_prompt))
      lookup_ = secure_storage::PendingTokenLookup::start(lookup_->shared_backend(), {prompt, reported_});
    lookup = lookup_;
  }
  // A sign-in or a sign-out settles the session for good. Another ask may
  // start a newer lookup meanwhile (the background look after a request's
  // answer): a store still shut is said as it is; any other answer is the
  // newer lookup's to give, waited for within the same limit.
  const TokenLookup shut{TokenState::locked, {}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto got = lookup->wait_for(std::max(left, std::chrono::milliseconds(0)));
    std::lock_guard lock(mutex_);
    if (!held_) return std::nullopt;
    if (got) reported_ = got->state;
    auto answer = got.value_or(shut);
    if (answer.state == TokenState::unavailable) answer.state = TokenState::locked;
    if (lookup_ != lookup) {
      if (answer.state == TokenState::locked || std::chrono::steady_clock::now() >= deadline) return shut;
      lookup = lookup_;
      continue;
    }
    if (answer.state != TokenState::locked) {
      held_ = false;
      lookup_.reset();
      reported_.reset();
      if (answer.state == TokenState::found) take(answer.token);
      settled_.notify_all();
    }
    return answer;
  }
}

std::optional<secure_storage::TokenState> settle_held_session(const config::AppState& state, AccountServices& services,
                                                              platform::UnlockPrompt prompt) {
  using secure_storage::TokenState;
  auto answer = services.held_session.ask_again(services.keyring_limit, prompt, [&](const std::string& token) {
    // A token set meanwhile (a sign-in) wins.
    state.session_token->with([&](std::optional<std::string>& current) {
      if (!current) current = token;
    });
    log::info("[Auth] Session restored from keychain");
  });
  if (!answer) return std::nullopt;
  if (answer->state == TokenState::absent) {
    // The keyring is open and keeps no session: signed out, as a start
    // would have found it.
    if (auto saved = config::update_config(state, "auth.keyring_cleanup", [](config::AppConfig& c) { c.auth.reset(); });
        !saved.ok()) {
      log::warn("[Auth] Failed to persist stale auth cleanup: {}", saved.error());
      state.config->with([](config::AppConfig& c) { c.auth.reset(); });
    }
    log::info("[Auth] Cleared stale auth snapshot: the unlocked keyring keeps no session");
  }
  return answer->state;
}

Result<std::string> session_token_for_request(const config::AppState& state, AccountServices* services) {
  if (auto token = state.session_token->get()) return *token;
  if (!services) return err("NOT_LOGGED_IN");
  auto settled = settle_held_session(state, *services, platform::UnlockPrompt::may_prompt);
  if (settled == secure_storage::TokenState::locked) return err(std::string(kKeyringLocked));
  if (auto token = state.session_token->get()) return *token;
  return err("NOT_LOGGED_IN");
}

void watch_held_session(std::shared_ptr<config::AppState> state, std::shared_ptr<AccountServices> services) {
  if (!state || !services) return;
  services->tasks.run([state, services] {
    while (services->held_session.wait_while_held(services->keyring_recheck))
      (void)settle_held_session(*state, *services, platform::UnlockPrompt::look_only);
  });
}

std::optional<std::string> signed_in_token(const config::AppState& state, AccountServices* services) {
  auto token = session_token_for_request(state, services);
  if (!token.ok() || token->empty()) return std::nullopt;
  return std::move(*token);
}

Result<UserProfile> complete_login(const std::shared_ptr<config::AppState>& state, const platform::AppHandle& app,
                                   const std::string& token, const UserProfile& user, const std::string& source) {
  auto services = account_services(app);
  if (!state || !services) return err("Login failed. Please try again later");
  std::lock_guard serial(services->login_mutex);
  services->held_session.release();
  state->session_token->set(token);
  auto store = token_store(*services);
  if (auto stored = store.store_auth_token(token); !stored.ok())
    log::warn("[Auth] Keychain store failed (session-only): {}", stored.error());
  auto saved = config::update_config(*state, "auth.login_backend",
                                     [&](config::AppConfig& c) { c.auth = config::AuthState{to_settings_user(user)}; });
  if (!saved.ok()) {
    state->session_token->set(std::nullopt);
    store.delete_auth_token();
    log::warn("[Auth] Failed to save config after login: {}", saved.error());
    return err("Login failed. Please try again later");
  }
  log::info("[Auth] Login successful for user: {}", user.id);
  link_anonymous_identity(app, token, source);
  return user;
}

void link_anonymous_identity(const platform::AppHandle& app, std::string token, std::string source) {
  auto services = account_services(app);
  if (!services) return;
  services->tasks.run(
      [app, token = std::move(token), source = std::move(source)] { link_anonymous_identity_now(app, token, source); });
}

void link_anonymous_identity_now(const platform::AppHandle& app, const std::string& token, const std::string& source) {
  auto services = account_services(app);
  if (!services) return;
  const std::string& base = services->endpoints.api_base;
  if (unicode::is_blank(base)) {
    log::trace("[Auth] Identity link skipped");
    return;
  }
  auto fail = [](const std::string& why) { log::warn("[Auth] Identity link failed: {}", why); };
  auto user_id = config::get_or_create_user_id(*services->clock);
  if (!user_id) return fail("missing anonymous user id");
  Json body = Json::object();
  body["anonymous_user_id"] = *user_id;
  body["app_version"] = std::string(dovize::kAppVersion);
  body["platform"] = "windows";
  body["source"] = source;
  const std::string url = base + "/v1/identity/link";
  Sent sent = send_with_retry([&] { return post_json_with_session(url, token, body); }, "AuthIdentityLink");
  if (!sent.response) return fail("network error: " + sent.error);
  if (!is_success(sent.response->status)) return fail("HTTP " + net::status_line(sent.response->status));
  log::info("[Auth] Identity linked successfully");
  Json extra = Json::object();
  extra["has_backend_user"] = true;
  extra["link_result"] = "success";
  extra["source"] = source;
  track_analytics_event(app, "account_linked", std::move(extra));
}

void member_auth_warmup(const platform::AppHandle& app, std::optional<std::string> token) {
  auto services = account_services(app);
  if (!services) return;
  services->tasks.run([services, token = std::move(token)] { member_auth_warmup_now(*services, token); });
}

void member_auth_warmup_now(const AccountServices& services, const std::optional<std::string>& token) {
  if (!token) return;
  const std::string trimmed(unicode::trim(*token));
  if (trimmed.empty()) return;
  const std::string key = "member_auth:" + services.endpoints.warmup_path;
  const Clock& clock = *services.clock;
  ai::WarmupGate& gate = services.warmup_gate ? *services.warmup_gate : ai::warmup_gate();
  if (!gate.try_begin_warmup(key)) {
    log::trace("[Auth] Member auth warmup skipped");
    return;
  }
  const auto started = clock.now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  };
  net::HttpRequest req;
  req.url = services.endpoints.api_base + services.endpoints.warmup_path;
  req.headers = {{"Authorization", "Bearer " + trimmed}};
  req.timeout = services.warmup_limit;  // covers sending and reading the whole body
  auto res = net::http_clients().shared_http_client().send(req);
  bool success = false;
  if (res.ok()) {
    log::trace("[Auth] Member auth warmup completed status={} elapsed_ms={}", res->status, elapsed_ms());
    success = true;
  } else if (net::classify_transport_error(res.error()) == net::TransportFailure::timeout) {
    const bool refreshed = net::http_clients().refresh_http_client_debounced();
    net::log_transport_retry("MemberAuthWarmup", "timeout", refreshed);
  } else if (net::is_transport_error(res.error())) {
    const bool refreshed = net::http_clients().refresh_http_client_debounced();
    net::log_transport_retry("MemberAuthWarmup", res.error(), refreshed);
  } else {
    log::trace("[Auth] Member auth warmup failed elapsed_ms={} error={}", elapsed_ms(), res.error());
  }
  gate.finish_warmup(key, success);
}

}  // namespace dovize::account
