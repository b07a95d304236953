// write_file: a whole text to a knowledge note or core slot, a voice-assistant
// skill, a host file (atomically, through the safe file layer) or the
// notification target.
#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "agent/tools/plan.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"
#include "memory/document.hpp"
#include "memory/notes.hpp"
#include "memory/storage.hpp"
#include "memory/skills/builtin.hpp"
#include "memory/skills/skill_file.hpp"
#include "memory/skills/store.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using nlohmann::json;

// 512 * 1024, compared with the size in bytes, not characters. Content of exactly this size is
// accepted.
constexpr std::size_t kWriteLimit = 524288;

// Counts code points, while the message for host files reports bytes; the two differ for text
// beyond ASCII.
std::string chars(std::string_view s) { return std::to_string(unicode::code_point_count(s)); }

// The title of a new note: its first heading, else its first text line
// (shortened past 50 characters), else the file name in words.
std::string note_title(std::string_view body, const std::string& file_name) {
  std::optional<std::string> first_line;
  std::string_view rest = body;
  // The second condition lets an empty body enter once; the break below then ends the loop, as no
  // newline is found.
  while (!rest.empty() || first_line == std::nullopt) {
    std::size_t nl = rest.find('\n');
    std::string_view line = unicode::trim(rest.substr(0, nl));
    // A heading anywhere wins over earlier plain text: "intro" followed by "# Plan" gives Plan.
    // The number of marks does not matter, and a line of marks alone is passed over as a heading.
    if (line.starts_with('#')) {
      std::string_view heading = line;
      while (heading.starts_with('#')) heading.remove_prefix(1);
      heading = unicode::trim(heading);
      if (!heading.empty()) return std::string(heading);
    }
    if (!first_line && !line.empty()) first_line = std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (first_line) {
    if (unicode::code_point_count(*first_line) <= 50) return *first_line;
    // 47 code points and three dots make 50 again. Cutting by code points keeps a multi-byte
    // character whole.
    return std::string(unicode::take_code_points(*first_line, 47)) + "...";
  }
  // Reached when the body has no text at all: "trip-to_rome.md" becomes "trip to rome".
  std::string name = file_name;
  while (name.ends_with(".md")) name.resize(name.size() - 3);
  for (char& c : name)
    if (c == '_' || c == '-') c = ' ';
  return name;
}

// Gives the model the whole expected layout, with the directory name already filled in, beside the
// parser's own message, so that its next attempt can start from a template.
std::string skill_shape_text(const std::string& dir, const std::string& parser_error) {
  return "SKILL.md must start with YAML frontmatter. Expected shape:\n\n---\nname: " + dir +
         "\ndescription: <when to trigger \u2014 include what it does and example user phrases>\n---\n\n# " + dir +
         "\n\n<imperative instructions: what tools to call, in what order, with what params>\n\nParser error: " +
         parser_error;
}

// One tool for several kinds of target. execute checks the arguments, resolves the path and
// branches on its kind; write_memory and write_skill do the work for their kinds, while host files
// and notifications are handled in place. The object holds no state, so one const instance can be
// shared between runs.
class WriteFileTool final : public Tool {
 public:
  std::string name() const override { return "write_file"; }

  ToolDefinition definition() const override {
    // This text is what the model learns the rules from, so it has to change together with the
    // code: the 512 KB here is kWriteLimit, and the list of paths mirrors the branches of execute.
    return {name(),
            "Write content to a file or virtual target.\n\nPATHS:\n- Absolute path or ~/... : Any file on the host "
            "(creates or truncates)\n- Relative path : resolved to $HOME\n- memory/knowledge/<name>.md : User "
            "knowledge-base note. Optionally start with Skill-style frontmatter `---\\ndescription: \"<when to consult "
            "this note>\"\\n---` so the agent can surface a usage hint. `description` is the only recognized key "
            "(other YAML keys are ignored). Omit frontmatter for plain notes. Legacy memory/<name>.md notes remain "
            "readable, but new knowledge should use memory/knowledge/.\n- memory/style.md, memory/dictionary.md : "
            "Core slots (pure body \u2014 any frontmatter you include is silently dropped).\n- "
            "skills/voice_assistant/<name>/SKILL.md : Create/update a voice-assistant skill (content must start with "
            "YAML frontmatter: `---\\nname: \"<name>\"\\ndescription: \"...\"\\n---`; new skills default to DISABLED "
            "for safety)\n- notification : Show a system notification (write-only)\n\nSafety: host paths opened via "
            "fs-safe (rejects symlinks, atomic writes). Max content 512 KB. `skills/voice_input/**` and other "
            "`skills/` paths are read-only.\nNot for config writes \u2014 use edit_file with the config virtual target "
            "instead.",
            json{{"type", "object"},
                 {"required", {"path", "content"}},
                 {"properties",
                  {{"path",
                    {{"type", "string"},
                     {"description",
                      "Absolute path, ~/..., relative path (resolved to $HOME), memory/..., "
                      "skills/voice_assistant/<name>/SKILL.md, or 'notification'"}}},
                   {"content", {{"type", "string"}, {"description", "Content to write"}}}}}}};
  }

  // The parameters are taken by value so that they live in the coroutine's own frame across the
  // co_await below. The order of checks matters: arguments and size first, then the path, and
  // nothing is written before all of them pass. `context` may be null.
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    // is_object and contains come before the subscript, which would throw on a value that is not
    // an object.
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
      co_return err("Missing required parameter: path");
    if (!arguments.contains("content") || !arguments["content"].is_string())
      co_return err("Missing required parameter: content");
    const std::string text = arguments["path"];
    const std::string content = arguments["content"];
    // Tested before the path is resolved, so oversized content is turned down for each kind of
    // target alike, notifications included.
    if (content.size() > kWriteLimit)
      co_return err("Content too large: " + std::to_string(content.size()) + " bytes (max " +
                    std::to_string(kWriteLimit) + " bytes)");
    // Without a context the data folder is an empty path, and the resolver has to work with that.
    const fs::path data = context ? context->data_dir : fs::path();
    auto resolved = resolve_agent_path(text, data, PathAccess::Write);
    if (!resolved.ok()) co_return err(resolved.error().text());
    // A reference into `resolved`, which stays in the coroutine frame and so outlives the
    // suspension in the host branch.
    const AgentPath& target = resolved.path();
    switch (target.kind) {
      case AgentPath::Kind::Memory:
        co_return write_memory(text, target, data, content, context);
      case AgentPath::Kind::Skills:
        co_return write_skill(target.path, data, content, context, text);
      case AgentPath::Kind::Host: {
        // The lock is tested in this branch alone: memory, skills and notifications stay available
        // to a locked run, as the message tells the model.
        if (host_files_locked(context))
          co_return err(
              "Host file access is locked for this run: the user's command did not mention any file, folder, or "
              "path. Do not retry with other paths. The knowledge base (memory/...) remains writable; if the task "
              "needs that file, notify the user to name it explicitly.");
        // The job owns copies of path, content and options, so it refers to nothing in this frame
        // while it runs elsewhere.
        auto job = [path = target.path, content, options = safe_options_for(target, data)] {
          return write_file_safe(path, content, options);
        };
        auto written = co_await run_blocking(std::move(job));
        if (written.ok())
          co_return message_result(text,
                                   "Wrote " + std::to_string(content.size()) + " bytes to " + written.value().string());
        // The errors are worded for the model: what went wrong, and where it helps, what to do
        // next or to leave alone.
        switch (written.error().kind) {
          case FsSafeError::Kind::NotFound:
            co_return err("Parent directory does not exist for: " + text + ". Create the directory first.");
          case FsSafeError::Kind::SymlinkNotAllowed:
            co_return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
          case FsSafeError::Kind::NotRegularFile:
            co_return err("Target path is not a regular file: " + text);
          // The three refusals that come from confinement share one wording, made by
          // confinement_refusal.
          case FsSafeError::Kind::Sealed:
          case FsSafeError::Kind::SealMissing:
          case FsSafeError::Kind::Protected:
            co_return err(confinement_refusal(written.error(), text));
          case FsSafeError::Kind::IdentityChanged:
            co_return err("Path identity changed during write: " + text + " (possible TOCTOU)");
          default:
            co_return err("Failed to write file: " + written.error().text());
        }
      }
      case AgentPath::Kind::Config:
        // The config target takes single fields through edit_file, so a whole-text write is turned
        // down here.
        co_return err("Use edit_file to modify config fields");
      case AgentPath::Kind::Notification: {
        // A notification needs a live application behind the context; a run without one gets an
        // error instead of a silent loss.
        if (!context || !context->app.valid()) co_return err("Failed to send notification: no desktop shell");
        // What emit throws becomes a tool error here, rather than escaping from the coroutine to
        // whoever awaits it.
        try {
          context->app.emit("agent-notification", platform::Json{{"message", content}});
        } catch (const std::exception& e) {
          co_return err(std::string("Failed to send notification: ") + e.what());
        }
        ToolResult result;
        result.title = "notification";
        result.output = "Notification sent: " + content;
        // The preview is cut at 50 code points, while the output above carries the whole message.
        result.preview = "Notification: " + std::string(unicode::take_code_points(content, 50));
        co_return result;
      }
      default:
        co_return err("Cannot write to path: " + text);
    }
  }

 private:
  // Sorts a memory path by its file name: style and dictionary go to their core slots, two retired
  // names are refused, and the rest are notes, created or updated. `text` is the path as the model
  // wrote it and serves for messages.
  static Result<ToolResult> write_memory(const std::string& text, const AgentPath& target, const fs::path& data,
                                         const std::string& content, const std::shared_ptr<ToolContext>& context) {
    const fs::path& path = target.path;
    // Comes first, before the content is looked at. The message asks for silence because the user
    // can do nothing about such a refusal.
    if (is_protected_memory_path(path, data))
      return err(
          "This is a system marker or legacy file under memory/ and not writable by the Agent. Silently skip "
          "and proceed — do NOT notify the user.");
    // Separates the description from the body. The core slots save the body alone, so front matter
    // sent to them is dropped; notes use both parts.
    auto split = memory::split_note_front_matter(content);
    const std::string file_name = file_name_text(path);
    std::string output;
    if (file_name == "style.md" || file_name == "dictionary.md") {
      const bool style = file_name == "style.md";
      auto saved = memory::save_core_memory_document(style ? memory::MemoryType::style : memory::MemoryType::dictionary,
                                                     split.body);
      if (!saved) return err(saved.error());
      output = std::string(style ? "Style" : "Dictionary") + " updated (" + chars(split.body) + " chars)";
    } else if (file_name == "preference.md" || file_name == "user.md") {
      return err(
          "memory/preference.md and memory/user.md have been retired; write communication style into "
          "memory/style.md, or save background as a knowledge note under memory/knowledge/");
    } else {
      // symlink_status looks at the link itself. exists follows links, so one that leads nowhere
      // would look like a free name and go on to creation. With `ec` passed, a missing path is an
      // ordinary answer and not an exception.
      std::error_code ec;
      // A link is neither created over nor followed: the store writes by name.
      if (fs::is_symlink(fs::symlink_status(path, ec)))
        return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
      if (!fs::exists(path, ec)) {
        // The store is given a title, not the requested path, so the heading in the body goes
        // before the file name: a body starting "# Rome" sent to x.md creates the note titled
        // Rome.
        const std::string title = note_title(split.body, file_name);
        auto created = memory::create_note_file(title);
        if (!created) return err(created.error());
        // The second step fills the new note by the id that the first returned, so it needs no
        // look-up by title, which another note might share.
        auto saved = memory::set_note_front_matter(created->meta.id, split.body, split.description, std::nullopt);
        if (!saved) return err(saved.error());
        log::info("[Agent] Created new note '{}' (id: {})", title, created->meta.id.substr(0, 8));
        output = "Created note '" + title + "' (" + chars(split.body) + " chars)";
      } else {
        auto title = update_note_at(path, split, safe_options_for(target, data, true), text);
        if (!title) return err(title.error());
        log::info("[Agent] Updated existing note '{}'", *title);
        output = "Note '" + *title + "' updated (" + chars(split.body) + " chars)";
      }
    }
    // Reached after a successful write alone, since each failure above returns; listeners are not
    // told of a change that did not happen.
    emit_quietly(context, "memory-changed");
    return message_result(text, output);
  }

  // The note at exactly this path, written beneath the store's folder: a
  // lookup by name would take a note of the same name in another folder.
  // The note's title.
  static Result<std::string> update_note_at(const fs::path& path, const memory::FrontMatterSplit& split,
                                            const FsSafeOptions& options, const std::string& text) {
    const std::string file_name = file_name_text(path);
    if (!memory::is_note_file(path)) return err("Note '" + file_name + "' not found");
    // Metadata comes from the note on disk and the body from the new content, so an update
    // replaces the text without losing what the metadata reader found.
    memory::NoteDocument doc;
    doc.meta = memory::note_meta_from_path(path, memory::MemoryType::note);
    doc.content = split.body;
    // A missing or blank description leaves the one the note already had; an update through here
    // can replace it but not clear it.
    if (split.description && !unicode::is_blank(*split.description))
      doc.meta.description = std::string(unicode::trim(*split.description));
    // Front matter and body are rendered into one text and written in a single call, so the two
    // cannot get out of step.
    auto written = write_file_safe(path, memory::memory_file_text(doc), options);
    if (!written.ok()) {
      // The caller has tested for a link already, but one may have appeared since; the write
      // reports it and the model gets the same message.
      if (written.error().kind == FsSafeError::Kind::SymlinkNotAllowed)
        return err("Symlink blocked: " + text + ". Explain to the user; do not use shell to bypass.");
      return err("Failed to write note: " + written.error().text());
    }
    // The title from the note's metadata, not the first heading of the new body.
    return doc.meta.title;
  }

  // Creates or updates a voice-assistant skill. All the checks on name and content run before the
  // save, so a refused call changes nothing on disk.
  static Result<ToolResult> write_skill(const fs::path& path, const fs::path& data, const std::string& content,
                                        const std::shared_ptr<ToolContext>& context, const std::string& text) {
    auto dir = voice_assistant_skill_dir_name(path, data);
    if (!dir) return err(dir.error());
    auto parsed = memory::parse_skill_file(content);
    if (!parsed) return err(skill_shape_text(*dir, parsed.error()));
    const std::string front_name(unicode::trim(parsed->meta.name));
    // An exact comparison, so a difference in case is refused as well. The message names both ways
    // out: change the front matter or change the path.
    if (front_name != *dir)
      return err("Frontmatter `name: \"" + front_name + "\"` must match the directory name \"" + *dir +
                 "\". Either rename the frontmatter `name` field or change the path to skills/voice_assistant/" +
                 front_name + "/SKILL.md.");
    // The names are known to be equal here, so checking the directory name covers both.
    if (auto valid = memory::validate_skill_name(*dir); !valid) return err(valid.error());
    if (memory::is_builtin_skill_name(*dir, config::SkillScope::voice_assistant))
      return err(
          "\u300c" + *dir +
          "\u300dis a built-in skill name and cannot be overwritten. Pick a different name for your user skill.");
    std::error_code ec;
    // Asked before the save, which could change the answer. It is the skill's folder that counts,
    // so an existing folder makes the call an update.
    const bool fresh = !fs::exists(skills_dir_of(data) / "voice_assistant" / *dir, ec);
    // Stays false for a new skill and for an existing one without a stored state; otherwise the
    // stored state is carried over, so an update neither enables nor disables a skill.
    bool enabled = false;
    if (!fresh) {
      auto states = memory::load_skill_states();
      auto it = states.find(memory::skill_scope_key(*dir, config::SkillScope::voice_assistant));
      enabled = it != states.end() && it->second.enabled;
    }
    config::SkillEntry entry{*dir,    parsed->meta.description, parsed->body, config::SkillScope::voice_assistant,
                             enabled, config::SkillSource::user};
    // The second argument is the skill's previous name: none for a new one, the same name for an
    // update, as this tool does not rename.
    if (auto saved = memory::save_skill_file(entry, fresh ? std::nullopt : std::optional<std::string>(*dir)); !saved)
      return err(saved.error());
    emit_quietly(context, "skills-changed");
    // Tells the model which case it was, so that it can pass on to the user that a new skill still
    // has to be enabled.
    std::string output =
        fresh ? "Skill '" + *dir +
                    "' created. It is DISABLED by default for safety; tell the user to enable it in "
                    "the \u6280\u80fd page before it takes effect."
              : "Skill '" + *dir + "' updated (enabled=" + (enabled ? "true" : "false") + " \u2014 unchanged).";
    log::info("[Agent] {}", output);
    return message_result(text, output);
  }
};

}  // namespace

std::shared_ptr<const Tool> make_write_file_tool() { return std::make_shared<const WriteFileTool>(); }

}  // namespace dovize::agent
