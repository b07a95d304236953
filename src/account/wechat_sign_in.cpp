#include "account/callback_url.hpp"
#include "account/profile.hpp"
#include "account/sign_in.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

namespace dovize::account {

namespace {

constexpr const char* kLoginNetworkText = "Login failed. Check your network and try again";
constexpr const char* kLoginLaterText = "Login failed. Please try again later";

std::string body_text(const net::HttpResponse& res) { return masked_body(res.body); }

// The first eight characters of the state (all of a shorter one).
std::string state_prefix(const std::string& state) { return std::string(unicode::take_code_points(state, 8)); }

}  // namespace

Result<Json> wechat_get_authorize_url(const AccountServices& services) {
  log::info("[Auth] Requesting WeChat authorize URL");
  const std::string url = services.endpoints.api_base + "/auth/wechat/authorize?type=pc&format=json";
  Sent sent = send_with_retry(
      [&] {
        net::HttpRequest req;
        req.url = url;
        req.headers = {{"Accept", "application/json"}};
        req.timeout = std::chrono::seconds(15);
        return req;
      },
      "WechatAuthorize");
  if (!sent.response) {
    log::warn("{}{}",
              sent.retried ? "[Auth] Authorize URL retry network error: " : "[Auth] Authorize URL network error: ",
              sent.error);
    return err("Failed to get authorization link. Check your network and try again");
  }
  if (!is_success(sent.response->status)) {
    log::warn("[Auth] Authorize URL request failed: status={}, body={}", net::status_line(sent.response->status),
              body_text(*sent.response));
    return err("Failed to get authorization link. Please try again later");
  }
  auto parsed = json::from_text<WechatAuthorizeResult>(sent.response->body);
  if (!parsed.ok()) {
    log::warn("[Auth] Failed to parse authorize URL response: {}", parsed.error());
    return err("Failed to get authorization link. Please try again later");
  }
  log::info("[Auth] WeChat authorize URL obtained, state prefix: {}...", state_prefix(parsed->state));
  return authorize_result_json(*parsed);
}

Result<Json> wechat_poll_login(const AccountServices& services, const std::string& state) {
  const std::string url = services.endpoints.api_base + "/auth/wechat/poll?state=" + form_urlencode(state);
  Sent sent = send_with_retry(
      [&] {
        net::HttpRequest req;
        req.url = url;
        req.timeout = std::chrono::seconds(10);
        return req;
      },
      "WechatPoll");
  if (!sent.response) {
    log::warn("{}{}", sent.retried ? "[Auth] Login poll retry network error: " : "[Auth] Login poll network error: ",
              sent.error);
    return err("Failed to check login status. Check your network and try again");
  }
  auto parsed = json::from_text<WechatPollResult>(sent.response->body);
  if (!parsed.ok()) {
    log::warn("[Auth] Failed to parse poll result: HTTP {}, error: {}", net::status_line(sent.response->status),
              parsed.error());
    return err("Failed to check login status. Please try again later");
  }
  log::trace("[Auth] Poll status: {}", parsed->status);
  return poll_result_json(*parsed);
}

Result<Json> login_with_wechat_code(const std::shared_ptr<config::AppState>& state, const platform::AppHandle& app,
                                    const std::string& code) {
  auto services = account_services(app);
  if (!services) return err(kLoginLaterText);
  log::info("[Auth] Exchanging auth code for token");
  const std::string url = services->endpoints.api_base + "/auth/wechat/exchange";
  Json body = Json::object();
  body["code"] = code;
  const std::string text = body.dump();
  Sent sent = send_with_retry([&] { return post_json(url, text); }, "AuthExchange");
  if (!sent.response) {
    log::warn("{}{}",
              sent.retried ? "[Auth] Token exchange retry network error: " : "[Auth] Token exchange network error: ",
              sent.error);
    return err(kLoginNetworkText);
  }
  if (!is_success(sent.response->status)) {
    log::warn("[Auth] Token exchange failed: status={}, body={}", net::status_line(sent.response->status),
              body_text(*sent.response));
    return err(kLoginLaterText);
  }
  auto parsed = json::from_text<WechatExchangeResult>(sent.response->body);
  if (!parsed.ok()) {
    log::warn("[Auth] Failed to parse token response: {}", parsed.error());
    return err(kLoginLaterText);
  }
  log::info("[Auth] Token obtained for user: {}", parsed->user.id);
  DOVIZE_TRY_ASSIGN(UserProfile user, fetch_user_profile_request(*services, parsed->token));
  DOVIZE_TRY_ASSIGN(UserProfile done, complete_login(state, app, parsed->token, user, "desktop_login"));
  return login_result_json(done);
}

}  // namespace dovize::account
