/*
 * Signs a user in with Google through the browser, in two ways. In the handoff,
 * google_get_authorize_url obtains a state and builds the page link, google_poll_login asks how
 * that state stands, and login_with_supabase_auth_code trades a code for a session. In the other,
 * login_with_supabase_callback trades the access token of a callback link. Both exchanges finish
 * in complete_login. When a request fails, the details go to the log and the caller gets one of
 * the fixed texts.
 */
#include "account/callback_url.hpp"
#include "account/sign_in.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

namespace dovize::account {

namespace {

// For a request that got no response at all; a response with a bad status or an unreadable body
// leads to one of the other texts.
constexpr const char* kNetworkText = "Login failed. Check your network and try again";
constexpr const char* kLaterText = "Login failed. Please try again later";
constexpr const char* kUnavailableText = "Google login is temporarily unavailable. Please try again later";
constexpr const char* kExpiredText = "Google login expired. Please sign in again";

// Building the object and dumping it leaves the quoting to the JSON library, so a quote or
// backslash in the value cannot break the body.
Json code_body(const char* key, const std::string& value) {
  Json j = Json::object();
  j[key] = value;
  return j;
}

}  // namespace

Result<Json> google_get_authorize_url(const AccountServices& services) {
  const auto& e = services.endpoints;
  // Without a web login address there is no page to open, so this stops before the server is asked
  // for a state.
  if (unicode::is_blank(e.web_login_url))
    return err("Google login is only available in the Dovize international edition");
  log::info("[Auth] Starting Supabase desktop browser login");
  const std::string url = e.api_base + "/v1/auth/supabase/desktop/start";
  Sent sent = send_with_retry([&] { return post_json(url, ""); }, std::nullopt);
  if (!sent.response) {
    log::warn("[Auth] Supabase desktop login start network error: {}", sent.error);
    return err(kNetworkText);
  }
  if (!is_success(sent.response->status)) {
    log::warn("[Auth] Supabase desktop login start failed: status={}", net::status_line(sent.response->status));
    return err(kUnavailableText);
  }
  auto start = json::from_text<GoogleDesktopStartResult>(sent.response->body);
  if (!start.ok()) {
    log::warn("[Auth] Failed to parse Supabase desktop start response: {}", start.error());
    return err(kLaterText);
  }
  // One state from the server goes both into the page link and back to the caller, who needs it
  // for google_poll_login. If the configured address does not parse, that function's error is
  // returned unchanged.
  DOVIZE_TRY_ASSIGN(std::string page, build_desktop_login_url(e.web_login_url, start->state));
  log::info("[Auth] Google browser login URL prepared");
  return authorize_result_json(WechatAuthorizeResult{page, start->state});
}

Result<Json> google_poll_login(const AccountServices& services, const std::string& state) {
  // Built once, before the request lambda, so an address that does not parse returns its error
  // without any request.
  DOVIZE_TRY_ASSIGN(std::string url, desktop_login_poll_url(services.endpoints.api_base, state));
  Sent sent = send_with_retry(
      [&] {
        net::HttpRequest req;
        req.url = url;
        req.timeout = std::chrono::seconds(10);
        return req;
      },
      std::nullopt);
  if (!sent.response) {
    log::warn("[Auth] Supabase desktop login poll network error: {}", sent.error);
    return err(kNetworkText);
  }
  const long status = sent.response->status;
  // 404 and 410 are read like a success because their bodies are expected to hold a poll result
  // too. If such a body does not parse, the caller gets kLaterText; a 500 never reaches the
  // parser.
  if (is_success(status) || status == 404 || status == 410) {
    auto poll = json::from_text<WechatPollResult>(sent.response->body);
    if (!poll.ok()) {
      log::warn("[Auth] Failed to parse Supabase desktop poll result: {}", poll.error());
      return err(kLaterText);
    }
    return poll_result_json(*poll);
  }
  log::warn("[Auth] Supabase desktop login poll failed: status={}, body={}", net::status_line(status),
            masked_body(sent.response->body));
  return err(kLaterText);
}

Result<Json> login_with_supabase_auth_code(const std::shared_ptr<config::AppState>& state,
                                           const platform::AppHandle& app, const std::string& code) {
  auto services = account_services(app);
  if (!services) return err(kLaterText);
  log::info("[Auth] Exchanging Supabase desktop auth code for backend session");
  const std::string url = services->endpoints.api_base + "/v1/auth/supabase/desktop/exchange";
  // Serialized outside the lambda, so each request it builds carries the same bytes.
  const std::string body = code_body("code", code).dump();
  Sent sent = send_with_retry([&] { return post_json(url, body); }, std::nullopt);
  if (!sent.response) {
    log::warn("[Auth] Supabase desktop code exchange network error: {}", sent.error);
    return err(kNetworkText);
  }
  if (!is_success(sent.response->status)) {
    const std::string code_text = api_error_code(sent.response->body);
    log::warn("[Auth] Supabase desktop code exchange failed: status={}, error_code={}",
              net::status_line(sent.response->status), code_text);
    // Only "invalid_code" asks the user to start over, since repeating the exchange with that code
    // would not help; other codes suggest trying later.
    return err(code_text == "invalid_code" ? kExpiredText : kLaterText);
  }
  auto exchanged = read_exchange_result(sent.response->body);
  if (!exchanged.ok()) {
    log::warn("[Auth] Failed to parse Supabase desktop exchange response: {}", exchanged.error());
    return err(kLaterText);
  }
  // The last argument is what tells this way of signing in from the callback one, which passes
  // "desktop_login_google". An error from complete_login is returned as it stands.
  DOVIZE_TRY_ASSIGN(UserProfile user, complete_login(state, app, exchanged->token, exchanged->user,
                                                     "desktop_login_google_browser_handoff"));
  return login_result_json(user);
}

Result<Json> login_with_supabase_callback(const std::shared_ptr<config::AppState>& state,
                                          const platform::AppHandle& app, const std::string& callback_url,
                                          const std::string& expected_state) {
  auto services = account_services(app);
  if (!services) return err(kLaterText);
  // The link is checked before anything is sent, so one with the wrong state or without a token
  // causes no request. The text of that error reaches the caller unchanged.
  DOVIZE_TRY_ASSIGN(std::string access_token, parse_login_callback_url(callback_url, expected_state));
  log::info("[Auth] Exchanging Supabase token for backend session");
  const std::string url = services->endpoints.api_base + "/v1/auth/supabase/exchange";
  const std::string body = code_body("accessToken", access_token).dump();
  Sent sent = send_with_retry([&] { return post_json(url, body); }, "SupabaseAuthExchange");
  if (!sent.response) {
    // Only the log line depends on whether a retry took place; the caller gets the same text.
    if (sent.retried)
      log::warn("[Auth] Supabase token exchange retry network error: {}", sent.error);
    else
      log::warn("[Auth] Supabase token exchange network error: {}", sent.error);
    return err(kNetworkText);
  }
  if (!is_success(sent.response->status)) {
    const std::string code_text = api_error_code(sent.response->body);
    log::warn("[Auth] Supabase token exchange failed: status={}, error_code={}",
              net::status_line(sent.response->status), code_text);
    // Codes about the token ask for a new sign-in, codes about the server's setup say that Google
    // login is unavailable, and the rest, including a body without a known code, give kLaterText.
    if (code_text == "invalid_token" || code_text == "invalid_response") return err(kExpiredText);
    if (code_text == "auth_provider_not_enabled" || code_text == "supabase_auth_not_configured")
      return err(kUnavailableText);
    return err(kLaterText);
  }
  auto exchanged = read_exchange_result(sent.response->body);
  if (!exchanged.ok()) {
    log::warn("[Auth] Failed to parse Supabase exchange response: {}", exchanged.error());
    return err(kLaterText);
  }
  DOVIZE_TRY_ASSIGN(UserProfile user,
                    complete_login(state, app, exchanged->token, exchanged->user, "desktop_login_google"));
  return login_result_json(user);
}

}  // namespace dovize::account
