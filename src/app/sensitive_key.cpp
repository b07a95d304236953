#include "app/sensitive_key.hpp"

#include <array>
#include <string>

namespace dovize::app {

bool is_sensitive_key(std::string_view key) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "key",          "apikey",        "cookie",        "secret",       "api_key",       "password",
      "id_token",     "x_api_key",     "access_token",  "authorization", "session_token", "refresh_token"};
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  std::string norm(key);
  for (auto& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (auto n : kNames)
    if (norm == n) return true;
  return false;
}

}  // namespace dovize::app
