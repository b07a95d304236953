// The sign-in callback link and the URL forms of the sign-in requests.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

#include "core/form_encoding.hpp"

namespace dovize::account {

// `url` with the pair state=<form-encoded state> added after any query it
// has; "Invalid login callback configuration" when it does not parse.
Result<std::string> build_desktop_login_url(std::string_view page_url, std::string_view state);
// The hosted-auth poll address of `api_base` for `state`; "Google login is
// temporarily unavailable. Please try again later" when it does not parse.
Result<std::string> desktop_login_poll_url(std::string_view api_base, std::string_view state);

// Checks that `url` is this application's sign-in callback for the attempt
// with `expected_state` and gives its access token. The state is read from
// the query only; `error` and `access_token` from the fragment only.
Result<std::string> parse_login_callback_url(std::string_view url, std::string_view expected_state);

}  // namespace dovize::account
