/*
 * Registers the commands that list, save, toggle, delete and locate skills. The three that change
 * a skill work on the disk first and then reload the shared cache from it, so the cache is not
 * edited entry by entry. Listing reloads the cache too, then filters its own copy for the answer.
 * Opening the folder touches neither the cache nor the application state.
 */
#include "memory/skills/commands.hpp"

#include "config/app_state.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "memory/skills/builtin.hpp"
#include "memory/skills/store.hpp"
#include "memory/storage.hpp"

#include <nlohmann/json.hpp>

namespace dovize::memory {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
using commands::arg::managed;
using commands::arg::optional;
using commands::arg::required;

namespace {

Result<config::SkillScope> scope_arg(const CommandContext& c) {
  auto scope = skill_scope_from_text(c.str("scope"));
  if (!scope.ok()) return err(c.invalid_arg("scope", scope.error()));
  return *scope;
}

// Goes through text: the entries are serialized and parsed again to get the command layer's Json
// type.
Json skills_json(const std::vector<config::SkillEntry>& skills) { return Json::parse(json::to_text(skills)); }

// After a successful change: the cache follows the disk.
Result<Json> refreshed(CommandContext& c, Status st) {
  // The disk operation has already run as the argument. If it failed, the cache keeps its previous
  // content and the error goes back to the caller.
  if (!st) return err(st.error());
  refresh_skill_cache(c.state<config::AppState>().get());
  return Json(nullptr);
}

Result<Json> open_skills_dir(CommandContext& c) {
  const std::string scope = c.str("scope");
  // The text becomes a folder name below, so it must be one of the two known words. A value such
  // as "../x" ends here, before a path is built.
  if (scope != "voice_input" && scope != "voice_assistant") return err("Invalid skill scope: " + scope);
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  const fs::path folder = data / "skills" / scope;
  log::info("Opening skills directory: {}", quoted_path(folder));
  if (!exists_follow(folder)) {
    std::error_code ec;
    create_private_dir(folder, ec);
    if (ec) return err("Failed to create skills directory: " + os_error_text(ec));
  }
  if (auto opened = c.app().shell().open_path(folder.string()); !opened.ok())
    return err("Failed to open skills directory: " + opened.error());
  return Json(nullptr);
}

}  // namespace

std::vector<config::SkillEntry> refresh_skill_cache(config::AppState* state) {
  std::vector<config::SkillEntry> skills = load_all_skills();
  // Without a state or its skill cache, the list is still loaded and returned; only the sharing is
  // skipped.
  if (state && state->skills) state->skills->set(skills);
  return skills;
}

void register_skill_commands(commands::CommandTable& t) {
  using commands::must;
  must(t.add("get_skills", RunMode::task, {managed<config::AppState>("state")}, [](CommandContext& c) -> Result<Json> {
    std::vector<config::SkillEntry> skills = refresh_skill_cache(c.state<config::AppState>().get());
    // Runs after the refresh, on the returned copy, so the cache still holds the system skills.
    // Testing the source as well keeps a user skill that has the same name as a system one.
    std::erase_if(skills, [](const config::SkillEntry& s) {
      return s.source == config::SkillSource::builtin && is_system_skill_name(s.name);
    });
    return skills_json(skills);
  }));
  must(t.add(
      "save_skill", RunMode::task,
      {managed<config::AppState>("state"), required("skill", ArgType::any), optional("originalName", ArgType::string)},
      [](CommandContext& c) -> Result<Json> {
        auto skill = json::from_value<config::SkillEntry>(json::Value(c.value("skill")));
        if (!skill.ok()) return err(c.invalid_arg("skill", skill.error()));
        return refreshed(c, save_skill_file(*skill, c.opt_str("originalName")));
      }));
  must(t.add("toggle_skill", RunMode::task,
             {managed<config::AppState>("state"), required("name", ArgType::string), required("scope", ArgType::string),
              required("enabled", ArgType::boolean)},
             [](CommandContext& c) -> Result<Json> {
               // An unknown scope returns here, before the disk or the cache is touched.
               DOVIZE_TRY_ASSIGN(auto scope, scope_arg(c));
               return refreshed(c, set_skill_enabled(c.str("name"), scope, c.boolean("enabled")));
             }));
  must(
      t.add("delete_skill", RunMode::task,
            {managed<config::AppState>("state"), required("name", ArgType::string), required("scope", ArgType::string)},
            [](CommandContext& c) -> Result<Json> {
              DOVIZE_TRY_ASSIGN(auto scope, scope_arg(c));
              return refreshed(c, delete_skill_folder(c.str("name"), scope));
            }));
  must(t.add("open_skills_dir", RunMode::task, {required("scope", ArgType::string)}, open_skills_dir));
}

}  // namespace dovize::memory
