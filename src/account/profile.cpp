#include "account/profile.hpp"

#include "config/config_store.hpp"
#include "core/log.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"
#include "secure_storage/token_store.hpp"

namespace dovize::account {

namespace {

struct ReadTexts {
  const char* retry_tag;
  const char* network_line;
  const char* retry_line;
  const char* status_line;
  const char* parse_line;
  const char* network_text;
  const char* service_text;
};

constexpr ReadTexts kProfileTexts{"AuthUserProfile",
                                  "[Auth] Profile fetch network error: ",
                                  "[Auth] Profile fetch retry network error: ",
                                  "[Auth] Profile fetch failed: status=",
                                  "[Auth] Failed to parse profile response: ",
                                  "Failed to load account information. Check your network and try again",
                                  "Failed to load account information. Please try again later"};

constexpr ReadTexts kUsageTexts{"Usage",
                                "[Usage] Fetch network error: ",
                                "[Usage] Fetch retry network error: ",
                                "[Usage] Fetch failed: status=",
                                "[Usage] Failed to parse usage response: ",
                                "Failed to load usage information. Check your network and try again",
                                "Failed to load usage information. Please try again later"};

// The authorised read with one transport retry: the record of a 2xx body.
template <class T>
Result<T> authorised_read(const AccountServices& services, const std::string& path, const std::string& token,
                          const ReadTexts& texts) {
  const std::string url = services.endpoints.api_base + path;
  Sent sent = send_with_retry(
      [&] {
        net::HttpRequest req;
        req.url = url;
        req.headers = {{"Authorization", "Bearer " + token}};
        req.timeout = std::chrono::seconds(15);
        return req;
      },
      texts.retry_tag);
  if (!sent.response) {
    log::warn("{}{}", sent.retried ? texts.retry_line : texts.network_line, sent.error);
    return err(texts.network_text);
  }
  const long status = sent.response->status;
  if (status == 401) return err("AUTH_EXPIRED");
  if (!is_success(status)) {
    log::warn("{}{}, body={}", texts.status_line, status, masked_body(sent.response->body));
    return err(texts.service_text);
  }
  auto parsed = json::from_text<T>(sent.response->body);
  if (!parsed.ok()) {
    log::warn("{}{}", texts.parse_line, parsed.error());
    return err(texts.service_text);
  }
  return std::move(parsed).value();
}

}  // namespace

Result<UserProfile> fetch_user_profile_request(const AccountServices& services, const std::string& token) {
  DOVIZE_TRY_ASSIGN(UserMeResponse me, authorised_read<UserMeResponse>(services, "/auth/me", token, kProfileTexts));
  UserProfile user = to_user_profile(me.user);
  log::info("[Auth] Fetched user profile: {}", user.id);
  return user;
}

Result<Json> fetch_user_profile(const config::AppState& state, AccountServices& services) {
  DOVIZE_TRY_ASSIGN(std::string token, session_token_for_request(state, &services));
  DOVIZE_TRY_ASSIGN(UserProfile user, fetch_user_profile_request(services, token));
  return user_profile_json(user);
}

Result<Json> fetch_usage(const config::AppState& state, AccountServices& services) {
  DOVIZE_TRY_ASSIGN(std::string token, session_token_for_request(state, &services));
  DOVIZE_TRY_ASSIGN(UsageInfo usage, authorised_read<UsageInfo>(services, "/v1/member/usage", token, kUsageTexts));
  return usage_info_json(usage);
}

Json logout(const std::shared_ptr<config::AppState>& state, const std::shared_ptr<AccountServices>& services) {
  const std::optional<std::string> token = state->session_token->get();
  if (services) services->held_session.release();
  if (services && services->credentials) secure_storage::TokenStore(*services->credentials).delete_auth_token();
  state->session_token->set(std::nullopt);
  auto saved = config::update_config(*state, "auth.logout_backend", [](config::AppConfig& c) { c.auth.reset(); });
  if (!saved.ok()) {
    log::warn("[Auth] Failed to persist logout config: {}", saved.error());
    state->config->with([](config::AppConfig& c) { c.auth.reset(); });
  }
  if (token && services) {
    services->tasks.run([services, token = *token] { revoke_server_session_now(*services, token); });
  }
  log::info("[Auth] Logged out");
  return Json(nullptr);
}

void revoke_server_session_now(const AccountServices& services, const std::string& token) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = services.endpoints.api_base + "/auth/logout";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = services.revoke_limit;
  // The body is never read: the transfer stops at the response head.
  long status = 0;
  req.on_response_head = [&](long s, const net::HeaderList&) {
    status = s;
    return false;
  };
  auto res = net::http_clients().shared_http_client().send(req);
  if (res.ok() && res->status) status = res->status;
  if (!res.ok() && status == 0) {
    if (net::classify_transport_error(res.error()) == net::TransportFailure::timeout)
      log::warn("[Auth] Server session revoke timed out");
    else
      log::warn("[Auth] Failed to revoke server session: {}", res.error());
    return;
  }
  if (is_success(status))
    log::info("[Auth] Server session revoked");
  else
    log::warn("[Auth] Server session revoke failed: HTTP {}", status);
}

}  // namespace dovize::account
