#include "core/known_secrets.hpp"
#include "platform/shell.hpp"

namespace dovize::platform {

namespace {

bool holds_known_secret(const Json& value) {
  if (value.is_string()) return secrets::contains_known_secret(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (secrets::contains_known_secret(it.key()) || holds_known_secret(*it)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const auto& e : value)
      if (holds_known_secret(e)) return true;
  }
  return false;
}

Json masked(const Json& value) {
  if (value.is_string()) return secrets::mask_known_secrets(value.get_ref<const std::string&>());
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[secrets::mask_known_secrets(it.key())] = masked(*it);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(masked(e));
    return out;
  }
  return value;
}

}  // namespace

std::optional<Json> mask_known_secrets_in_payload(const Json& payload) {
  // Most events hold none: they pass without a copy.
  if (!holds_known_secret(payload)) return std::nullopt;
  return masked(payload);
}

}  // namespace dovize::platform
