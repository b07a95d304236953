// The settings file `config.json`: reading it for `get_config`, the atomic
// write, the write guard that refuses to overwrite a file last found
// unreadable, and the serialised read-modify-write of the live settings.
//
// Lock order: config_store_lock() first, then either the live-settings cell
// of AppState or the file-state lock, each held only for a copy, a swap or a
// single read or write. The store lock is not re-entrant: code holding it
// must not call load_config or update_config.
#pragma once

#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace dovize::config {

inline constexpr const char* kConfigFileName = "config.json";

// What the process last learned about config.json.
struct ConfigFileState {
  enum class Kind { unchecked, valid, missing, invalid };
  Kind kind = Kind::unchecked;
  std::string reason;  // for invalid: "read_failed" or "invalid_json"
  bool operator==(const ConfigFileState&) const = default;
};

ConfigFileState config_file_state();
// For tests: forget what was learned (back to unchecked).
void reset_config_file_state();

// The process-wide lock that serialises load_config, update_config and the
// other read-modify-write sequences of the settings.
std::mutex& config_store_lock();

// Reads config.json for `get_config` (source "get_config"); the migrated
// settings become the live settings. A missing file gives the migrated live
// settings and is not created. Never writes the file.
Result<AppConfig> load_config(const AppState& state);

// Writes `settings` to config.json atomically (temporary ".config.XXXXXX.tmp"
// beside it, 0600). Ignores the file state; only persist_config calls it.
Status write_config_file(const AppConfig& settings);

// The one way to save: refuses while the file state is invalid; when the
// file on disk was written by a newer release (config_version above 3),
// backs it up first and refuses while that backup fails; writes, marks the
// state valid and runs the change audit. `old` is null for the first save
// of the defaults. Takes no lock itself.
Status persist_config(std::string_view source, const AppConfig* old, const AppConfig& next);

// Under config_store_lock: copies the live settings, applies `change` to a
// second copy, persists it and on success makes it the live settings.
Result<AppConfig> update_config(const AppState& state, std::string_view source,
                                const std::function<void(AppConfig&)>& change);

// State transitions with their log lines.
void log_config_missing(std::string_view source, std::string_view action);
void log_config_parse_failed(std::string_view source, std::string_view reason);
void log_config_read_ok(std::string_view source);
void log_config_file_state(std::string_view source, const std::filesystem::path& path, const AppConfig& settings);
void mark_config_file_valid();

}  // namespace dovize::config
