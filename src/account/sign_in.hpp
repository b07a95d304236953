// The sign-in flows: hosted-auth (Google through the default browser, by
// polling or by the callback link) and WeChat (QR page, polling, code
// exchange). Each answers the page's command with a JSON value or one
// English sentence.
#pragma once

#include <memory>
#include <string>

#include "account/service.hpp"

namespace dovize::account {

Result<Json> google_get_authorize_url(const AccountServices& services);
Result<Json> google_poll_login(const AccountServices& services, const std::string& state);
Result<Json> login_with_supabase_auth_code(const std::shared_ptr<config::AppState>& state,
                                           const platform::AppHandle& app, const std::string& code);
Result<Json> login_with_supabase_callback(const std::shared_ptr<config::AppState>& state,
                                          const platform::AppHandle& app, const std::string& callback_url,
                                          const std::string& expected_state);

Result<Json> wechat_get_authorize_url(const AccountServices& services);
Result<Json> wechat_poll_login(const AccountServices& services, const std::string& state);
Result<Json> login_with_wechat_code(const std::shared_ptr<config::AppState>& state, const platform::AppHandle& app,
                                    const std::string& code);

}  // namespace dovize::account
