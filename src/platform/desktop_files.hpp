// Per-user desktop integration through XDG files: the autostart entry
// ($XDG_CONFIG_HOME/autostart/dovize.desktop) and the URL scheme handler
// (a .desktop file with x-scheme-handler/<scheme> under
// $XDG_DATA_HOME/applications, made the default in mimeapps.list).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace dovize::platform {

// The XDG base folders, from the environment with their standard fallbacks.
Result<std::filesystem::path> xdg_config_home();
Result<std::filesystem::path> xdg_data_home();

// Quotes one argument for an Exec line of a desktop entry.
std::string quote_exec_argument(const std::string& arg);
// Joins quoted arguments into an Exec value.
std::string exec_line(const std::vector<std::string>& args);

// The autostart entry of the application. The folder is a value so that
// tests use a temporary one.
class AutostartEntry {
 public:
  static constexpr const char* kFileName = "dovize.desktop";
  explicit AutostartEntry(std::filesystem::path autostart_dir) : dir_(std::move(autostart_dir)) {}
  // $XDG_CONFIG_HOME/autostart.
  static Result<AutostartEntry> for_user();

  std::filesystem::path path() const { return dir_ / kFileName; }
  // Writes the entry, starting `program` with "--autostart".
  Status enable(const std::string& program);
  // Removes the entry; a missing one is fine.
  Status disable();
  bool is_enabled() const;
  // The Exec value, or nothing when there is no entry or no Exec line.
  Result<std::optional<std::string>> read_exec() const;
  // Replaces the Exec value of an existing entry, keeping every other line.
  Status write_exec(const std::string& exec);

 private:
  std::filesystem::path dir_;
};

// Appends "--autostart" to an existing entry whose Exec line lacks it.
// true when the entry was rewritten, false when there was nothing to do.
Result<bool> fix_autostart_entry(AutostartEntry& entry);

struct UrlSchemeTarget {
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
  std::filesystem::path mimeapps_list;     // $XDG_CONFIG_HOME/mimeapps.list
  static Result<UrlSchemeTarget> for_user();
};

// Registers `program` as the handler of `scheme` for the current user:
// writes dovize-url-handler.desktop and sets it as the default handler.
Status register_url_scheme(const UrlSchemeTarget& target, const std::string& scheme, const std::string& program);

}  // namespace dovize::platform
