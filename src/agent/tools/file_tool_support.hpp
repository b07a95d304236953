// Small pieces the file tools share.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/confinement.hpp"
#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_context.hpp"
#include "agent/tool_result.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

// Tells the pages that a store changed; a failure to tell them is ignored.
inline void emit_quietly(const std::shared_ptr<ToolContext>& context, const std::string& event) {
  if (!context || !context->app.valid()) return;
  try {
    context->app.emit(event, platform::Json::object());
  } catch (...) {
  }
}

inline ToolResult message_result(std::string title, std::string message) {
  ToolResult result;
  result.title = std::move(title);
  result.output = message;
  result.preview = std::move(message);
  return result;
}

// The last component as text; empty when it is not UTF-8.
inline std::string file_name_text(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  return unicode::is_valid_utf8(name) ? name : std::string();
}

// The note store's answer for a name it does not hold.
inline bool is_unknown_note_error(std::string_view text) {
  return text.starts_with("Note '") && text.ends_with("' not found");
}

// The error detail of a place read-only for the agent.
inline std::string_view protection_reason(Protection why) { return is_program(why) ? "program" : "settings"; }
// The error detail of a new name directly in the home folder.
inline constexpr std::string_view kNewInHomeReason = "home";

// How a resolved file is opened: beneath its approved folder, and for a
// host file with the application's folders sealed (the data folder, which
// must be where it belongs, and the pages' WebKit folders), so that no
// swapped folder, bind mount or second name reaches the application's own
// files, and with the settings and the programs the application starts
// read-only (confinement.hpp).
// `single_name` refuses a file with a second name (the stores' files);
// `cap` limits a read.
inline FsSafeOptions safe_options_for(const AgentPath& target, const std::filesystem::path& data_dir,
                                      bool single_name = false, std::optional<std::uint64_t> cap = std::nullopt) {
  FsSafeOptions options;
  options.single_name = single_name;
  if (cap) {
    options.cap = true;
    options.max_bytes = *cap;
  }
  options.root = target.root;
  if (target.kind == AgentPath::Kind::Host) {
    Confinement places = confinement_for(data_dir);
    options.sealed = data_dir;
    if (places.data_id) options.sealed_id = std::make_pair(places.data_id->dev, places.data_id->ino);
    options.also_sealed = std::move(places.also_hidden);
    // The data folder's parts mounted elsewhere are sealed as well.
    if (const auto real = data_folder_in_place(places))
      for (auto& part : mounted_parts(*real, read_mounts())) options.also_sealed.push_back(std::move(part));
    for (auto& place : places.read_only)
      options.read_only.push_back({std::move(place.path), std::string(protection_reason(place.why))});
    if (places.home) {
      options.hidden_entries_of = *places.home;
      options.hidden_reason = protection_reason(Protection::settings);
      options.no_new_names_in = *places.home;
      options.new_name_reason = kNewInHomeReason;
    }
  }
  return options;
}

// Whether the error is one of the confinement's refusals.
inline bool is_confinement_error(const FsSafeError& e) {
  return e.kind == FsSafeError::Kind::Sealed || e.kind == FsSafeError::Kind::SealMissing ||
         e.kind == FsSafeError::Kind::Protected;
}

// The refusal of a host file that the confinement keeps from the tools:
// the application's own, every host file while the data folder is not
// where it belongs, or a write to a read-only place.
inline std::string confinement_refusal(const FsSafeError& e, std::string_view path) {
  if (e.kind == FsSafeError::Kind::SealMissing)
    return "Host files are closed: the app data folder was not found at " + e.detail +
           " (moved or renamed), so its files cannot be told apart from others; nothing was read or written.";
  if (e.kind == FsSafeError::Kind::Protected && e.detail == kNewInHomeReason)
    return "Cannot create " + std::string(path) +
           ": the home folder itself is read-only for the agent (as for its shell commands); new files go into a "
           "visible folder in it, such as ~/Documents.";
  if (e.kind == FsSafeError::Kind::Protected && e.detail == protection_reason(Protection::program))
    return "Cannot change " + std::string(path) +
           ": it is a program that Dovize starts or code it loads, or lies in a folder of them (its own program's "
           "folder and libraries, ONNX Runtime, the coding agent, the desktop's browser and file manager, the folders "
           "on PATH), so it is read-only for the agent. Tell the user to change it themselves.";
  if (e.kind == FsSafeError::Kind::Protected)
    return "Cannot change " + std::string(path) +
           ": the home folder's hidden files and folders (and the settings folders of the desktop) are read-only for "
           "the agent, because programs read them at their start and run what they say. Tell the user to change it "
           "themselves.";
  return AgentPathError{AgentPathError::Kind::OutsideSandbox, std::string(path)}.text();
}

// With the host lock on, host files are open only when the user's command
// names a file, folder or path.
inline bool host_files_locked(const std::shared_ptr<ToolContext>& context) {
  return context && context->shell_lock_enabled && !host_path_mentioned(user_request_text(*context));
}

}  // namespace dovize::agent
