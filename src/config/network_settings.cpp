#include "config/network_settings.hpp"

namespace dovize::config {

const json::Record<NetworkSettings>& describe_json(json::Tag<NetworkSettings>) {
  static const json::Record<NetworkSettings> record{
      "NetworkSettings", json::kSectionDefault,
      json::field("proxy_mode", &NetworkSettings::proxy_mode, json::kWriteIfPresent),
      json::field("proxy_url", &NetworkSettings::proxy_url, json::kWriteIfPresent)};
  return record;
}

}  // namespace dovize::config
