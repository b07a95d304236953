// Skill records and files: the SKILL.md reader and writer, the skill name
// rules, the state key of a skill and the JSON forms of the records.
#pragma once

#include "core/json/record.hpp"
#include "core/result.hpp"
#include "config/skill_entry.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

// The front matter of a SKILL.md: both keys required, both text.
struct SkillMeta {
  std::string name;
  std::string description;
};

struct ParsedSkillFile {
  SkillMeta meta;
  std::string body;
};

// The saved switch and creation time (whole seconds since 1970, 0 unknown).
struct SkillState {
  bool enabled = false;
  std::uint64_t created_at = 0;
  bool operator==(const SkillState&) const = default;
};

// State key -> state; the key is skill_scope_key(name, scope).
using SkillStateMap = std::map<std::string, SkillState>;

// Errors: "File does not start with frontmatter delimiter '---'",
// "Could not find closing frontmatter delimiter",
// "Failed to parse YAML frontmatter: {error}".
Result<ParsedSkillFile> parse_skill_file(std::string_view text);
// "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + trimmed
// content, each value as front_matter_text writes it. What would not read
// back as the same name, description and content is refused ("Failed to
// serialize metadata to YAML: ..."), so a file is never saved that way.
Result<std::string> render_skill_file(std::string_view name, std::string_view description, std::string_view content);
// The first name rule the name breaks, with its message.
Status validate_skill_name(std::string_view name);

std::string_view skill_scope_dir_name(config::SkillScope scope);
// "VoiceInput" / "VoiceAssistant", as log lines write a scope.
std::string_view skill_scope_log_name(config::SkillScope scope);
// "{scope}/{name}".
std::string skill_scope_key(std::string_view name, config::SkillScope scope);

const json::Record<SkillState>& describe_json(json::Tag<SkillState>);

// The state map as the state file holds it (pretty, two spaces).
std::string skill_states_text(const SkillStateMap& states);
// A scope from its text form, or the reader's error naming the two values.
Result<config::SkillScope> skill_scope_from_text(std::string_view text);

}  // namespace dovize::memory
