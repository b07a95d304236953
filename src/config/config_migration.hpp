// Turning a settings document as read into the current version-3 settings,
// and the backups of `config.json` kept before start-up rewrites it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/dictionary_entry.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace dovize::config {

inline constexpr std::uint32_t kCurrentConfigVersion = 3;
inline constexpr std::size_t kKeptBackups = 10;

// The stored number, or 1 for a document without one (0).
std::uint32_t effective_config_version(std::uint32_t stored);

// The settings the rest of the system uses: complete, at version 3, the
// retired `preserve_clipboard` gone. Pure apart from its log lines.
AppConfig migrate_config(AppConfig config);

// Writes `text` (the bytes of config.json as read) to
// <config_dir>/.backups/config.v{version}.{%Y%m%d_%H%M%S}.backup.json, local
// time of `clock`, then keeps only the ten newest backups. Backups of a
// version above the current one are never pruned (they are the only copy of
// what a newer release wrote). Returns the backup's path.
Result<std::filesystem::path> backup_config(std::string_view text, std::uint32_t version,
                                            const Clock& clock = SystemClock::instance());

// The backup file name for `version` at the local time of `when`.
std::string backup_file_name(std::uint32_t version, std::chrono::system_clock::time_point when);

// Whether start-up must back the file up before rewriting it: a document
// below the current version, or one written by a newer release.
bool config_needs_backup(std::uint32_t stored_version);

// The user dictionary file `dictionary.json` in the data folder, in file
// order; a missing file or one holding only white space is an empty list.
// Errors: "Failed to read dictionary file: ..." / "Failed to parse dictionary file: ...".
Result<std::vector<DictionaryEntry>> read_legacy_dictionary();

// The previous built-in text rules become the current ones; anything else stays.
std::optional<std::string> upgrade_default_text_rules(std::optional<std::string> rules);

// The stored interface language in its canonical form ("auto", "zh",
// "zh-Hant", a two- or three-letter code, or the trimmed text as given).
std::string normalize_language(const std::string& stored);

}  // namespace dovize::config
