// The managed application state that commands receive as `state`. Until the
// settings store lands it carries the live settings as a JSON document; the
// store replaces `config` with AppConfig and adds its cells.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace dovize::app {

struct AppState {
  mutable std::mutex config_mutex;
  nlohmann::json config = nlohmann::json::object();

  nlohmann::json config_copy() const {
    std::lock_guard lock(config_mutex);
    return config;
  }
  // `audio_device` when set to a non-empty text.
  std::optional<std::string> audio_device() const {
    std::lock_guard lock(config_mutex);
    auto it = config.find("audio_device");
    if (it != config.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return std::nullopt;
  }
  bool silent_start() const {
    std::lock_guard lock(config_mutex);
    auto it = config.find("silent_start");
    return it != config.end() && it->is_boolean() && it->get<bool>();
  }
};

// The updater's pending-update slot (second managed state).
struct PendingUpdateSlot {
  std::mutex mutex;
  std::optional<nlohmann::json> update;
};

}  // namespace dovize::app
