// delete_file: one file of the knowledge store (through the note store when
// it is a note), a user skill of the voice assistant, or a regular host file.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "memory/notes.hpp"
#include "memory/storage.hpp"
#include "memory/skills/store.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

using nlohmann::json;

bool store_names_this_file(const std::string& text, const fs::path& path) {
  auto found = memory::find_note_file(text);
  if (!found) return true;  // the store answers for itself
  struct stat a {
  }, b{};
  return ::lstat(found->c_str(), &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

class DeleteFileTool final : public Tool {
 public:
  std::string name() const override { return "delete_file"; }

  ToolDefinition definition() const override {
    return {name(),
            "Delete a file.\n\nPATHS:\n- Absolute path or ~/... : Any file on the host (fs-safe; rejects symlinks so "
            "deletion does not follow to a different target)\n- Relative path : resolved to $HOME\n- "
            "memory/knowledge/<file> : Knowledge note (via storage API; legacy memory/<file> notes still resolve)\n- "
            "skills/voice_assistant/<name>/SKILL.md : Delete a user skill\n\nProtected: active core memory files "
            "(dictionary.md / user.md) and retired preference.md, dotfiles under memory/, built-in skills, "
            "skills/voice_input/**.\nSymlinks are rejected \u2014 deletion never follows a symlink to another file.",
            json{{"type", "object"},
                 {"required", {"path"}},
                 {"properties",
                  {{"path",
                    {{"type", "string"},
                     {"description",
                      "Absolute path, ~/..., relative path (resolved to $HOME), memory/knowledge/<file>, legacy "
                      "memory/<file>, or skills/voice_assistant/<name>/SKILL.md"}}}}}}};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
      co_return err("Missing required parameter: path");
    const std::string text = arguments["path"];
    const fs::path data = context ? context->data_dir : fs::path();
    auto resolved = resolve_agent_path(text, data, PathAccess::Write);
    if (!resolved.ok()) co_return err(resolved.error().text());
    const AgentPath& target = resolved.path();
    switch (target.kind) {
      case AgentPath::Kind::Memory:
        co_return co_await delete_memory(text, target, data, context);
      case AgentPath::Kind::Skills: {
        auto skill = voice_assistant_skill_dir_name(target.path, data);
        if (!skill) co_return err(skill.error());
        std::error_code ec;
        if (!fs::exists(target.path, ec)) co_return err("Skill '" + *skill + "' not found.");
        if (auto removed = memory::delete_skill_folder(*skill, config::SkillScope::voice_assistant); !removed)
          co_return err(removed.error());
        emit_quietly(context, "skills-changed");
        log::info("[Agent] Deleted skill '{}'", *skill);
        co_return message_result(text, "Skill '" + *skill + "' deleted.");
      }
      case AgentPath::Kind::Host: {
        auto job = [path = target.path, options = safe_options_for(target, data)] {
          return remove_file_safe(path, options);
        };
        auto removed = co_await run_blocking(std::move(job));
        if (removed.ok()) co_return message_result(text, "Deleted file: " + removed.value().string());
        switch (removed.error().kind) {
          case FsSafeError::Kind::NotFound:
            co_return err("File not found: " + text);
          case FsSafeError::Kind::SymlinkNotAllowed:
            co_return err("Symlink blocked: " + text +
                          ". Deleting a symlink risks the target; explain to user, do not bypass.");
          case FsSafeError::Kind::NotRegularFile:
            co_return err("Not a regular file (directory?): " + text + ". delete_file only removes files.");
          case FsSafeError::Kind::Sealed:
          case FsSafeError::Kind::SealMissing:
          case FsSafeError::Kind::Protected:
            co_return err(confinement_refusal(removed.error(), text));
          default:
            co_return err("Failed to delete file: " + removed.error().text());
        }
      }
      default:
        co_return err("Cannot delete virtual path: " + text);
    }
  }

 private:
  static Task<Result<ToolResult>> delete_memory(std::string text, AgentPath target, fs::path data,
                                                std::shared_ptr<ToolContext> context) {
    const fs::path& path = target.path;
    if (is_protected_memory_path(path, data))
      co_return err("Dotfiles under memory/ are not deletable by the Agent. Silently skip — do NOT notify the user.");
    std::error_code ec;
    if (!fs::exists(path, ec)) co_return err("File not found: " + text);
    const std::string file_name = file_name_text(path);
    if (file_name == "style.md" || file_name == "dictionary.md" || file_name == "preference.md")
      co_return err("Cannot delete core memory file '" + file_name + "'. Use write_file to clear its content instead.");
    // A store file is removed only by name inside the store, never past a link.
    auto unlink_directly = [&]() -> Result<ToolResult> {
      auto removed = remove_file_safe(path, safe_options_for(target, data));
      if (!removed.ok()) return err("Failed to delete file: " + removed.error().text());
      emit_quietly(context, "memory-changed");
      return message_result(text, "Deleted file: " + text);
    };
    // The store finds notes by name; it deletes only when the note it finds
    // is this very file, not one of the same name in another folder.
    if (file_name.size() >= 3 && file_name.ends_with(".md") && store_names_this_file(text, path)) {
      auto deleted = memory::delete_note_file(text);
      if (deleted) {
        log::info("[Agent] Deleted note '{}'", file_name);
        emit_quietly(context, "memory-changed");
        co_return message_result(text, "Deleted note '" + file_name + "'");
      }
      // Only a note the store does not know is removed directly; its refusal
      // (a built-in note, say) stands.
      if (!is_unknown_note_error(deleted.error())) co_return err(deleted.error());
      log::warn("[Agent] storage::delete_note failed for '{}' ({}), unlinking directly", text, deleted.error());
    }
    co_return unlink_directly();
  }
};

}  // namespace

std::shared_ptr<const Tool> make_delete_file_tool() { return std::make_shared<const DeleteFileTool>(); }

}  // namespace dovize::agent
