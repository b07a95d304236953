// The signed-in user's profile and usage figures, and sign-out.
#pragma once

#include <memory>
#include <string>

#include "account/service.hpp"

namespace dovize::account {

// The profile of `token`'s user, or "AUTH_EXPIRED" on 401, or one of the
// two account-information texts.
Result<UserProfile> fetch_user_profile_request(const AccountServices& services, const std::string& token);
Result<Json> fetch_user_profile(const config::AppState& state, AccountServices& services);
Result<Json> fetch_usage(const config::AppState& state, AccountServices& services);
// Ends the session here at once and asks the service to revoke it in the
// background. Never fails; answers null.
Json logout(const std::shared_ptr<config::AppState>& state, const std::shared_ptr<AccountServices>& services);
// POST /auth/logout under the revoke limit; the outcome is only logged.
void revoke_server_session_now(const AccountServices& services, const std::string& token);

}  // namespace dovize::account
