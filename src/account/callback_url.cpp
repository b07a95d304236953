/*
 * Builds the URLs that carry a sign-in state out and checks the link that comes back. Outgoing
 * URLs get the state as one more query pair; the link's query and fragment are split into decoded
 * pairs by the same helper. The callback is judged in a fixed order, address, state, error, token,
 * so nothing in the fragment is read until the state has matched.
 */
#include "account/callback_url.hpp"

#include "account/service.hpp"
#include "core/edition.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace dovize::account {

namespace {

namespace urls = boost::urls;

// Percent-decodes one form component, "+" read as a space. A malformed
// escape is kept as it stands.
std::string form_decode(std::string_view part) {
  std::string plus(part);
  // Must come before the percent-decoding, or an escaped plus would turn into a space as well:
  // "a+b%2Bc" gives "a b+c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  auto pct = urls::make_pct_string_view(plus);
  if (!pct) return plus;
  return pct->decode();
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view encoded) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // After a trailing "&" start equals the size; substr still accepts that and gives an empty item,
  // which is skipped.
  while (start <= encoded.size()) {
    std::size_t amp = encoded.find('&', start);
    std::string_view item = encoded.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      // Only the first "=" splits, so a value may contain more of them. "a=1&&b" gives ("a", "1")
      // and ("b", "").
      std::size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> first_non_blank(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view name) {
  // Blank values are passed over, so a later pair of the same name can still count:
  // "error=&error=x" gives "x".
  for (const auto& [k, v] : pairs)
    if (k == name && !unicode::is_blank(v)) return v;
  return std::nullopt;
}

// A bare "?" counts as no query, which avoids a leading "&": "/p?" becomes "/p?state=s", while
// "/p?a=1" becomes "/p?a=1&state=s".
std::string with_state_pair(urls::url u, std::string_view state) {
  std::string pair = "state=" + form_urlencode(state);
  if (u.has_query() && !u.encoded_query().empty())
    u.set_encoded_query(std::string(u.encoded_query()) + "&" + pair);
  else
    u.set_encoded_query(pair);
  return std::string(u.buffer());
}

}  // namespace

Result<std::string> build_desktop_login_url(std::string_view page_url, std::string_view state) {
  auto parsed = urls::parse_uri(page_url);
  if (!parsed) return err("Invalid login callback configuration");
  return with_state_pair(urls::url(*parsed), state);
}

Result<std::string> desktop_login_poll_url(std::string_view api_base, std::string_view state) {
  const std::string joined = std::string(api_base) + "/v1/auth/supabase/desktop/poll";
  auto parsed = urls::parse_uri(joined);
  if (!parsed) return err("Google login is temporarily unavailable. Please try again later");
  return with_state_pair(urls::url(*parsed), state);
}

Result<std::string> parse_login_callback_url(std::string_view url, std::string_view expected_state) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return err("Invalid login callback");
  const urls::url_view& u = *parsed;
  // The whole authority, not only its host: no user information, no port.
  if (unicode::ascii_lower(u.scheme()) != dovize::kAppIdentifier || !u.has_authority() ||
      u.encoded_authority() != "auth" || u.encoded_path() != "/callback")
    return err("Invalid login callback");
  std::optional<std::string> state;
  if (u.has_query()) {
    // The first "state" pair decides, even with an empty value; later duplicates are ignored.
    for (auto& [k, v] : form_pairs(u.encoded_query())) {
      if (k == "state") {
        state = std::move(v);
        break;
      }
    }
  }
  // The test for an empty state is not redundant: without it, an empty expected_state would accept
  // a link with "state=".
  if (!state || state->empty() || *state != expected_state)
    return err("Login state verification failed. Please sign in again");
  const auto fragment =
      u.has_fragment() ? form_pairs(u.encoded_fragment()) : std::vector<std::pair<std::string, std::string>>{};
  // Looked at before the token, so a link that carries both is refused. The error text goes to the
  // log with its control characters escaped, and the caller gets a fixed message.
  if (auto error = first_non_blank(fragment, "error")) {
    log::warn("[Auth] Supabase OAuth callback returned error: {}", escape_controls(*error));
    return err("Google login failed. Please try again");
  }
  if (auto token = first_non_blank(fragment, "access_token")) return *token;
  return err("Google login callback is missing authorization data. Please try again");
}

}  // namespace dovize::account
