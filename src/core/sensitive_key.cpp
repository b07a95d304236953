/*
 * Reduces the key to one spelling, then scans a short list for an exact match.
 */
#include "core/sensitive_key.hpp"

#include <array>
#include <string>

#include "core/unicode.hpp"

namespace dovize {

bool is_sensitive_key(std::string_view key) {
  // Entries must be lower case with underscores, as only the key is normalised: "X-Api-Key"
  // becomes "x_api_key" and matches.
  static constexpr std::array<std::string_view, 12> kNames = {
      "key",      "apikey",    "cookie",       "secret",        "api_key",       "password",
      "id_token", "x_api_key", "access_token", "authorization", "session_token", "refresh_token"};
  std::string norm = unicode::ascii_lower(unicode::trim(key));
  for (auto& c : norm)
    if (c == '-') c = '_';
  for (auto n : kNames)
    if (norm == n) return true;
  return false;
}

}  // namespace dovize
