// edit_file: one exact, unique replacement in a knowledge, skill or host
// file, or one whitelisted settings field set through the settings' JSON form.
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/config_update.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/plan.hpp"
#include "core/blocking_pool.hpp"
#include "memory/skills/skill_file.hpp"
#include "memory/skills/store.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using nlohmann::json;

// Size cap in bytes (5 * 1024 * 1024) that both file routes pass to safe_options_for; a larger
// file is refused on reading, before its text is searched.
constexpr std::uint64_t kEditReadLimit = 5242880;
// Matched as whole strings, so `ai.correction` alone is refused. An entry added here also shows up
// in the tool description and the refusal text, since both are built from this array.
constexpr std::array<std::string_view, 4> kEditableFields = {"ai.correction.enabled", "ai.correction.provider",
                                                             "ai.input_assistant.enabled", "language"};

std::string editable_list() {
  std::string out;
  for (auto f : kEditableFields) out += (out.empty() ? "" : ", ") + std::string(f);
  return out;
}

// Counts occurrences that do not overlap, because the search resumes behind each hit: "aa" in
// "aaaa" gives 2. Both file routes go on to replace_once on a result of exactly 1.
std::size_t count_matches(std::string_view text, std::string_view needle) {
  // An empty needle would hold the loop below at one position forever, so its matches are counted
  // directly, one at each gap around the code points: "abc" gives 4 and is refused as ambiguous.
  // An empty file gives 1, so an empty old_text fills it with new_text.
  if (needle.empty()) return unicode::code_point_count(text) + 1;
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Quotes the file in a "no matches" error so that the model can correct old_text. The limit counts
// bytes: 800 or fewer are quoted whole.
std::string current_contents(std::string_view text) {
  if (text.size() <= 800) return std::string(text);
  return std::string(utf8_prefix(text, 800)) + "\n... (truncated)";
}

// Needs a prior count_matches of 1. Without a match find returns npos and std::string::replace
// throws out_of_range; with several, just the first would change. `text` is a copy, so the
// caller's contents stay as read.
std::string replace_once(std::string text, std::string_view old_text, std::string_view new_text) {
  std::size_t at = text.find(old_text);
  text.replace(at, old_text.size(), new_text);
  return text;
}

// Holds no state. execute picks the route from the kind of the resolved path: memory and host
// files go through exact_replace, skills through edit_skill, settings through
// update_config_field_path.
class EditFileTool final : public Tool {
 public:
  std::string name() const override { return "edit_file"; }

  ToolDefinition definition() const override {
    auto prop = [](const char* d) { return json{{"type", "string"}, {"description", d}}; };
    return {name(),
            "Edit a file or app configuration.\n\nMODE 1 \u2014 File edit: path + old_text + new_text\npath can be: "
            "absolute path, ~/..., relative path (resolved to $HOME), memory/... (knowledge notes under "
            "memory/knowledge/, plus style.md and dictionary.md), or skills/voice_assistant/<name>/SKILL.md. "
            "old_text must match exactly once. read_file returns raw file content for real text files, so copy only "
            "the actual file text, not truncation notices or surrounding tool output. Keep old_text as small as "
            "possible while still unique. Host paths are opened via fs-safe (symlink / too-large rejected).\n\nMODE "
            "2 \u2014 Config edit: path='config' + field + value\nAllowed fields: " +
                editable_list(),
            json{{"type", "object"},
                 {"required", {"path"}},
                 {"properties",
                  {{"path", prop("Absolute path, ~/..., relative path (resolved to $HOME), memory/..., "
                                 "skills/voice_assistant/<name>/SKILL.md, or 'config' for app configuration")},
                   {"old_text", prop("Exact raw file content to replace. Required for file editing. Must be unique in "
                                     "the original file and must not include truncation notices or other non-file "
                                     "text.")},
                   {"new_text", prop("Replacement text (required for file editing, not for config)")},
                   {"field", prop("Config field path to edit (required for config editing, e.g. "
                                  "'ai.correction.enabled')")},
                   {"value", prop("New value for the config field (required for config editing)")}}}}};
  }

  // Parameters are taken by value, so the coroutine frame keeps them alive across the co_await
  // points. The path is resolved first, since its kind decides which other arguments are needed.
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    // The order of the tests matters: indexing a mutable json inserts a missing key as null, and
    // throws on an array or a string.
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
      co_return err("Missing required parameter: path");
    const std::string text = arguments["path"];
    const fs::path data = context ? context->data_dir : fs::path();
    auto resolved = resolve_agent_path(text, data, PathAccess::Write);
    if (!resolved.ok()) co_return err(resolved.error().text());
    const AgentPath& target = resolved.path();
    // A missing key and a value that is not a string both give nullopt, while an empty string
    // counts as given. So a `new_text` of "" is valid and deletes the matched text.
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
      if (!arguments.contains(key) || !arguments[key].is_string()) return std::nullopt;
      return arguments[key].get<std::string>();
    };
    switch (target.kind) {
      case AgentPath::Kind::Memory:
      case AgentPath::Kind::Host: {
        // Sets the two kinds apart: a store file may not have a second name (single_name) and
        // announces its change, while a host file is subject to the host lock.
        const bool store = target.kind == AgentPath::Kind::Memory;
        if (store) {
          if (is_protected_memory_path(target.path, data))
            co_return err(
                "This is a system marker or legacy file under memory/ and not editable by the Agent. "
                "Silently skip and proceed — do NOT notify the user.");
          // Compares the last component alone, so a `user.md` deeper in the store is refused as
          // well. A name that is not UTF-8 becomes empty here and matches neither.
          std::string file = file_name_text(target.path);
          if (file == "user.md" || file == "preference.md")
            co_return err(
                "memory/preference.md and memory/user.md have been retired; edit communication style in "
                "memory/style.md, or save background as a knowledge note under memory/knowledge/");
        } else if (host_files_locked(context)) {
          co_return err(
              "Host file access is locked for this run: the user's command did not mention any file, folder, or "
              "path. Do not retry with other paths. The knowledge base (memory/...) remains editable; if the task "
              "needs that file, notify the user to name it explicitly.");
        }
        auto old_text = string_arg("old_text");
        if (!old_text) co_return err("Missing required parameter 'old_text' for file editing");
        auto new_text = string_arg("new_text");
        if (!new_text) co_return err("Missing required parameter 'new_text' for file editing");
        // Built from the target's kind: a host file also gets the sealed and read-only places, a
        // store file just its root, the single-name rule and the cap. The same options serve the
        // read and the write.
        FsSafeOptions options = safe_options_for(target, data, store, kEditReadLimit);
        // Owns copies of what it uses, because it runs through run_blocking, apart from this
        // coroutine's locals.
        auto job = [path = target.path, options, old_text = *old_text, new_text = *new_text, text] {
          return exact_replace(path, options, old_text, new_text, text);
        };
        auto edited = co_await run_blocking(std::move(job));
        if (edited && store) emit_quietly(context, "memory-changed");
        co_return edited;
      }
      case AgentPath::Kind::Skills:
        co_return edit_skill(target, data, arguments, text, context);
      case AgentPath::Kind::Config: {
        if (!arguments.contains("field") || !arguments["field"].is_string())
          co_return err("Missing required parameter 'field' for config editing");
        if (!arguments.contains("value")) co_return err("Missing required parameter 'value' for config editing");
        const std::string field = arguments["field"];
        if (std::find(kEditableFields.begin(), kEditableFields.end(), field) == kEditableFields.end())
          co_return err("Config field '" + field + "' is not editable. Allowed fields: " + editable_list());
        auto state = context && context->app.valid() ? context->app.state<config::AppState>() : nullptr;
        if (!state) co_return err("Application state unavailable");
        const json value = arguments["value"];
        auto job = [state, field, value] {
          return update_config_field_path(*state, "agent.edit_config", field, value);
        };
        auto updated = co_await run_blocking(std::move(job));
        if (!updated) co_return err(updated.error());
        ToolResult result;
        result.title = "config";
        // dump shows the value as JSON, so a string keeps its quotes: `Config updated: language =
        // "en"`. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
        // handler would throw.
        result.output = "Config updated: " + field + " = " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        result.preview = "Updated config: " + field;
        co_return result;
      }
      default:
        co_return err("Cannot edit path: " + text);
    }
  }

 private:
  // Reads, counts and writes, and stops before the write unless old_text occurs once. Static, so
  // the job on the blocking pool needs no tool object. `path` is opened, `text` appears in
  // messages.
  static Result<ToolResult> exact_replace(const fs::path& path, const FsSafeOptions& options,
                                          const std::string& old_text, const std::string& new_text,
                                          const std::string& text) {
    auto read = read_text_file_safe(path, options);
    if (!read.ok()) {
      const FsSafeError& e = read.error();
      switch (e.kind) {
        case FsSafeError::Kind::NotFound:
          return err("File not found: " + text);
        case FsSafeError::Kind::SymlinkNotAllowed:
          return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
        case FsSafeError::Kind::NotRegularFile:
          return err("Not a regular file: " + text);
        case FsSafeError::Kind::Sealed:
        case FsSafeError::Kind::SealMissing:
        case FsSafeError::Kind::Protected:
          return err(confinement_refusal(e, text));
        case FsSafeError::Kind::TooLarge:
          return err("File too large for edit_file: " + std::to_string(e.size) + " bytes (max " +
                     std::to_string(e.max) + "). For large files use shell: `sed -i` / Windows equivalents.");
        default:
          return err("Failed to read file: " + e.text());
      }
    }
    const std::string& current = read.value();
    std::size_t matches = count_matches(current, old_text);
    if (matches > 1)
      return err("Found " + std::to_string(matches) + " matches for old_text in " + text +
                 ". Please provide a more specific old_text that matches exactly once.");
    if (matches == 0)
      return err("No matches found for the provided old_text in " + text +
                 ". Please verify the text exists exactly as specified.\nCurrent file contents:\n" +
                 current_contents(current));
    // The write gets the path and the same options again, because the place may have changed since
    // the read. What passed for reading can still be refused here, for example a host file in a
    // read-only place.
    auto written = write_file_safe(path, replace_once(current, old_text, new_text), options);
    if (!written.ok()) {
      if (written.error().kind == FsSafeError::Kind::SymlinkNotAllowed)
        return err("Symlink blocked during write: " + text +
                   ". Should not happen after read succeeded (concurrent swap?).");
      if (is_confinement_error(written.error())) return err(confinement_refusal(written.error(), text));
      return err("Failed to write file: " + written.error().text());
    }
    ToolResult result;
    result.title = text;
    result.output = "File edited successfully: " + text + " (1 replacement made)";
    result.preview = "Edited " + text;
    return result;
  }

  // Differs from exact_replace in what it saves: the edited text is parsed, and the skill is
  // stored as an entry built from its name, description and body. Until save_skill_file the edit
  // exists in memory alone, so a return before it leaves SKILL.md as it was.
  static Result<ToolResult> edit_skill(const AgentPath& target, const fs::path& data, const json& arguments,
                                       const std::string& text, const std::shared_ptr<ToolContext>& context) {
    const fs::path& path = target.path;
    if (!arguments.contains("old_text") || !arguments["old_text"].is_string())
      return err("Missing required parameter 'old_text' for skill editing");
    if (!arguments.contains("new_text") || !arguments["new_text"].is_string())
      return err("Missing required parameter 'new_text' for skill editing");
    const std::string old_text = arguments["old_text"];
    const std::string new_text = arguments["new_text"];
    // The directory name identifies the skill from here on: the frontmatter name has to equal it,
    // the enabled state is looked up by it, and save_skill_file receives it.
    auto dir = voice_assistant_skill_dir_name(path, data);
    if (!dir) return err(dir.error());
    std::error_code ec;
    if (!fs::exists(path, ec)) return err("Skill '" + *dir + "' not found. Use write_file to create it.");
    auto read = read_text_file_safe(path, safe_options_for(target, data, true, kEditReadLimit));
    if (!read.ok()) return err("Failed to read SKILL.md: " + read.error().text());
    const std::string& current = read.value();
    std::size_t matches = count_matches(current, old_text);
    if (matches > 1)
      return err("Found " + std::to_string(matches) + " matches for old_text in " + text +
                 "; old_text must be unique. Include more surrounding context.");
    if (matches == 0)
      return err("No matches found for old_text in " + text +
                 ". Verify it appears exactly as specified.\nCurrent "
                 "file contents:\n" +
                 current_contents(current));
    auto parsed = memory::parse_skill_file(replace_once(current, old_text, new_text));
    if (!parsed)
      return err("Resulting SKILL.md has invalid frontmatter: " + parsed.error() +
                 ". The YAML block at the top must be preserved.");
    // Trimmed before the comparison, so blanks around the name are not taken for a rename.
    const std::string front_name(unicode::trim(parsed->meta.name));
    if (front_name != *dir)
      return err("Cannot change skill name via edit_file (frontmatter `name: \"" + front_name +
                 "\"` would desync from directory name \"" + *dir +
                 "\"). To rename, delete_file the old path and write_file at the new path.");
    // The enabled flag comes from the skill states, not from the edited text, so it is carried
    // over into the entry. A skill without a state counts as disabled, and the reply says which it
    // is.
    auto states = memory::load_skill_states();
    auto it = states.find(memory::skill_scope_key(*dir, config::SkillScope::voice_assistant));
    const bool enabled = it != states.end() && it->second.enabled;
    config::SkillEntry entry{*dir,    parsed->meta.description, parsed->body, config::SkillScope::voice_assistant,
                             enabled, config::SkillSource::user};
    if (auto saved = memory::save_skill_file(entry, *dir); !saved) return err(saved.error());
    emit_quietly(context, "skills-changed");
    return message_result(text, "Skill '" + *dir + "' edited (enabled=" + (enabled ? "true" : "false") + ").");
  }
};

}  // namespace

std::shared_ptr<const Tool> make_edit_file_tool() { return std::make_shared<const EditFileTool>(); }

}  // namespace dovize::agent
