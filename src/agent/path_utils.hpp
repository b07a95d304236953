// The one resolver of the paths the agent's file tools receive, and the
// small path tests the tools and the note store share.
//
// Resolution first reads the text (traversal, built-in skills, URLs, the
// virtual targets, the `memory` and `skills` roots, home-relative and
// absolute paths), then classifies the file system path by its real place:
// the path's deepest existing folder is canonicalised, so a link in the
// folder chain, a doubled slash or a "." cannot move a path into or out of
// a store. Anything else in the data folder is out of reach.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace dovize::agent {

enum class PathAccess { Read, Write };

struct AgentPath {
  enum class Kind {
    Memory,
    Skills,
    Host,
    Screenshot,
    Config,
    Notification,
    Browser,
    Devices,
    Status,
    Url,
    BuiltinSkill,
  };
  Kind kind = Kind::Host;
  std::filesystem::path path;  // Memory, Skills, Host
  std::string text;            // Url: the trimmed text; BuiltinSkill: the name
  // The approved folder the file is opened beneath: the store's folder as
  // resolved, or "/" for a host file (set by classify_real_path).
  std::filesystem::path root;

  bool is_file() const { return kind == Kind::Memory || kind == Kind::Skills || kind == Kind::Host; }
};

struct AgentPathError {
  enum class Kind { Traversal, ReadOnly, UnknownPath, OutsideSandbox };
  Kind kind = Kind::UnknownPath;
  std::string detail;
  // "Path traversal not allowed: {}", "Cannot write to read-only path: {}",
  // "Unknown path: {}", "Path outside sandbox: {}".
  std::string text() const;
};

class PathResolution {
 public:
  PathResolution(AgentPath path) : v_(std::move(path)) {}         // NOLINT
  PathResolution(AgentPathError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  const AgentPath& path() const { return std::get<0>(v_); }
  const AgentPathError& error() const { return std::get<1>(v_); }

 private:
  std::variant<AgentPath, AgentPathError> v_;
};

PathResolution resolve_agent_path(std::string_view text, const std::filesystem::path& data_dir, PathAccess access);

// The lexical store test: MemoryPath, SkillsPath (writes only below
// skills/voice_assistant) or HostPath.
PathResolution classify_data_path(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                  PathAccess access);

// The store test on real paths: the path's deepest existing folder
// canonicalised (the last component itself is not followed), then placed.
// `lexical` is what classify_data_path made of the spelling; `shown` names
// the path in a refusal.
PathResolution classify_real_path(const AgentPath& lexical, const std::filesystem::path& data_dir, PathAccess access,
                                  std::string_view shown);

bool is_same_or_under(const std::filesystem::path& path, const std::filesystem::path& folder);
std::optional<std::string> strip_root_segment(std::string_view text, std::string_view root);
std::optional<std::string> reject_unsafe_path_text(std::string_view text);
bool host_path_mentioned(std::string_view command);
// Whether `text`, lower-cased, holds one of `phrases` anywhere or one of
// `words` as a whole word of ASCII letters and digits.
bool mentions_any(std::string_view text, std::span<const std::string_view> phrases,
                  std::span<const std::string_view> words);
bool is_protected_memory_path(const std::filesystem::path& path, const std::filesystem::path& data_dir);
// The skill folder name, or the error text.
Result<std::string> voice_assistant_skill_dir_name(const std::filesystem::path& path,
                                                   const std::filesystem::path& data_dir);
bool is_user_voice_assistant_skill_path(std::string_view text);
bool has_parent_segment(std::string_view text);
std::filesystem::path knowledge_asset_imports_dir(const std::filesystem::path& data_dir);

// The user's home folder: $HOME when it is absolute, else the password
// database's entry; nothing when neither gives one.
std::optional<std::filesystem::path> agent_home_dir();

std::filesystem::path memory_dir_of(const std::filesystem::path& data_dir);
std::filesystem::path skills_dir_of(const std::filesystem::path& data_dir);

}  // namespace dovize::agent
