// The per-user data folder and the private file helpers.
//
// The data folder is $XDG_CONFIG_HOME/Dovize when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/Dovize (the password database's home
// when HOME is unset or relative). It is resolved and created on every call;
// nothing is cached, so a folder removed meanwhile is simply created again.
// Folders are created 0700 and private files written 0600.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dovize {

inline constexpr std::string_view kDataFolderName = "Dovize";

// The data folder path without touching the disk, or "Failed to get config directory".
Result<std::filesystem::path> config_dir_path();

// The data folder, created with any missing parent. Errors:
//   "Failed to get config directory"  (no home folder can be found)
//   "Failed to create config directory: " + the text of create_private_dir
Result<std::filesystem::path> config_dir();

// For callers whose own error wraps the text of config_dir:
// "Failed to get config directory: " + text.
inline Error config_dir_error(const std::string& text) { return err("Failed to get config directory: " + text); }

// Creates `path` and every missing parent (new folders 0700); an existing
// folder is success. Error: "Failed to create private directory: " + system error text.
Status create_private_dir(const std::filesystem::path& path);
// The same in the form of std::filesystem::create_directories: `ec` is the
// system error, cleared on success.
void create_private_dir(const std::filesystem::path& path, std::error_code& ec);

// Whether `inner` is `outer` or lies below it, compared part by part (no
// file system access: canonical paths give the real answer).
bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Replaces the content of `path` with `bytes` in place (create or truncate,
// write all, flush to disk) and leaves the file 0600. Not atomic: a failure
// while writing leaves the file partly written. Errors, for the first failing step:
//   "Failed to open private file: " / "Failed to write private file: " /
//   "Failed to sync private file: " + system error text.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dovize
