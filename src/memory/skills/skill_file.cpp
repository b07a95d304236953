/*
 * Converts skills between their records and their text on disk, and holds the rules for names and
 * state keys that the store and the migration rely on. Reading splits the text at its "---" lines,
 * takes name and description from the front matter and keeps the rest as the body. Writing builds
 * the same layout and runs it through the reader before handing it out. Nothing here touches the
 * file system.
 */
#include "memory/skills/skill_file.hpp"

#include "core/unicode.hpp"
#include "memory/front_matter.hpp"

#include <algorithm>
#include <array>

namespace dovize::memory {

namespace {

// A front matter value read as text: quoted, plain or a block; null and
// collections are not text.
Result<std::string> meta_text(const std::optional<FrontMatterValue>& v, const char* key) {
  if (!v) return err(std::string("missing field `") + key + "`");
  switch (v->kind) {
    case FrontMatterValue::Kind::text:
      return v->text;
    case FrontMatterValue::Kind::null:
      return err(std::string("invalid type: null, expected a string for `") + key + "`");
    case FrontMatterValue::Kind::sequence:
    case FrontMatterValue::Kind::mapping:
      break;
  }
  const char* found = v->kind == FrontMatterValue::Kind::mapping ? "map" : "sequence";
  return err(std::string("invalid type: ") + found + ", expected a string for `" + key + "`");
}

// The first YAML document of the front matter, as a mapping with both keys.
Result<SkillMeta> read_meta(std::string_view block) {
  static constexpr std::string_view kKeys[] = {"name", "description"};
  DOVIZE_TRY_ASSIGN(auto front, read_front_matter(block, kKeys, FrontMatterDocuments::first));
  switch (front.kind) {
    case FrontMatterValue::Kind::mapping:
      break;
    case FrontMatterValue::Kind::null:
      return err("invalid type: unit value, expected struct SkillMeta");
    case FrontMatterValue::Kind::sequence:
      return err("invalid type: sequence, expected struct SkillMeta");
    case FrontMatterValue::Kind::text:
      return err("invalid type: string, expected struct SkillMeta");
  }
  SkillMeta meta;
  // The values stand in the order of kKeys, so index 0 is the name and index 1 the description.
  DOVIZE_TRY_ASSIGN(meta.name, meta_text(front.values[0], "name"));
  DOVIZE_TRY_ASSIGN(meta.description, meta_text(front.values[1], "description"));
  return meta;
}

}  // namespace

// For "---\nname: a\ndescription: b\n---\n\nHi" the search stops at the newline before the second
// "---", and the body is "Hi". Newlines before the body are dropped, while whitespace at its end
// is kept.
Result<ParsedSkillFile> parse_skill_file(std::string_view text) {
  const std::string_view s = unicode::trim_start(text);
  if (s.size() < 3 || !s.starts_with("---")) return err("File does not start with frontmatter delimiter '---'");
  const std::string_view rest = s.substr(3);
  // The first line starting with "---" closes the block, even inside a quoted value;
  // render_skill_file catches such a value by reading its text back.
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) return err("Could not find closing frontmatter delimiter");
  std::string_view body = rest.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  auto meta = read_meta(unicode::trim(rest.substr(0, close)));
  if (!meta.ok()) return err("Failed to parse YAML frontmatter: " + meta.error());
  return ParsedSkillFile{std::move(*meta), std::string(body)};
}

Result<std::string> render_skill_file(std::string_view name, std::string_view description, std::string_view content) {
  std::string text =
      "---\nname: " + front_matter_text(name) + "\ndescription: " + front_matter_text(description) + "\n---\n\n";
  const std::string_view body = unicode::trim(content);
  text.append(body);
  // What is saved reads back as what was asked for, or is not saved.
  auto back = parse_skill_file(text);
  if (!back.ok()) return err("Failed to serialize metadata to YAML: " + back.error());
  // The body is compared with the trimmed content, so whitespace around the content does not count
  // as a difference.
  if (back->meta.name != name || back->meta.description != description || back->body != body)
    return err("Failed to serialize metadata to YAML: the written file does not read back as the skill");
  return text;
}

// The empty check has to come first, because front() and back() below need at least one character.
Status validate_skill_name(std::string_view name) {
  const std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return err("Skill name cannot be empty");
  if (trimmed.size() != name.size()) return err("Skill name cannot start or end with whitespace");
  if (name == "." || name == "..") return err("Skill name cannot be '.' or '..'");
  // Dot names are kept for the staging folders of create_skill_folder, and list_skills passes over
  // them.
  if (name.front() == '.') return err("Skill name cannot start with '.'");
  if (name.back() == ' ' || name.back() == '.') return err("Skill name cannot end with '.' or ' '");
  for (const char c : std::string_view("/\\:*?\"<>|"))
    if (name.find(c) != std::string_view::npos) return err(std::string("Skill name cannot contain '") + c + "'");
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return err("Skill name cannot contain control characters");
  const std::string upper = unicode::to_upper(name);
  // The part before the first dot decides, in upper case: "con.txt" gives "CON" and is refused.
  const std::string_view stem = std::string_view(upper).substr(0, upper.find('.'));
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  bool reserved = std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end();
  // "COM1" to "COM9" are refused, while "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    reserved = true;
  if (reserved) return err("'" + std::string(name) + "' is a reserved name");
  // The limit counts bytes: 66 three-byte characters make 198 and pass, 67 make 201 and do not.
  if (name.size() > 200) return err("Skill name too long (" + std::to_string(name.size()) + " bytes, max 200)");
  return {};
}

// The text is both the folder name and the prefix of the state keys, so changing it would cut
// existing skills off from their folders and their states.
std::string_view skill_scope_dir_name(config::SkillScope scope) {
  return scope == config::SkillScope::voice_input ? "voice_input" : "voice_assistant";
}

std::string_view skill_scope_log_name(config::SkillScope scope) {
  return scope == config::SkillScope::voice_input ? "VoiceInput" : "VoiceAssistant";
}

// The assistant skill "Notes" gets "voice_assistant/Notes". A valid name holds no slash, so the
// scope and the name cannot run into each other.
std::string skill_scope_key(std::string_view name, config::SkillScope scope) {
  std::string key(skill_scope_dir_name(scope));
  key += '/';
  key.append(name);
  return key;
}

const json::Record<SkillState>& describe_json(json::Tag<SkillState>) {
  using S = SkillState;
  // An entry without created_at is accepted and reads as 0, the unknown time.
  static const json::Record<S> record{"SkillState", json::field("enabled", &S::enabled),
                                      json::field("created_at", &S::created_at, json::kOrDefault)};
  return record;
}

std::string skill_states_text(const SkillStateMap& states) { return json::to_text(states, json::Style::kPretty); }

// Going through the JSON reader keeps the accepted texts the same as in stored JSON.
Result<config::SkillScope> skill_scope_from_text(std::string_view text) {
  return json::from_value<config::SkillScope>(json::Value(std::string(text)));
}

}  // namespace dovize::memory
