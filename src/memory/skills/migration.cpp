/*
 * Turns older skill layouts into the current one, in three phases that migrate_skills_json runs
 * under one write hold. The entries of skills.json first become folders with a SKILL.md, then
 * folders whose names validate_skill_name refuses are renamed, and last the user skills of the
 * voice-input scope are copied into notes and removed. The order matters, because the first phase
 * can itself create voice-input folders for the last one to archive. The phases pass nothing to
 * each other in memory: each loads the state map, changes it and saves it.
 */
#include "memory/skills/migration.hpp"

#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/notes.hpp"
#include "memory/skills/builtin.hpp"
#include "memory/skills/store.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace dovize::memory {

namespace fs = std::filesystem;

namespace {

struct LegacySkillEntry {
  std::string id;
  std::string name;
  std::string content;
  bool enabled = false;
  std::string scope;
  std::int64_t created_at = 0;
};

const json::Record<LegacySkillEntry>& describe_json(json::Tag<LegacySkillEntry>) {
  using S = LegacySkillEntry;
  static const json::Record<S> record{"LegacySkillEntry",
                                      json::field("id", &S::id),
                                      json::field("name", &S::name),
                                      json::field("content", &S::content),
                                      json::field("enabled", &S::enabled),
                                      json::field("scope", &S::scope),
                                      json::field("created_at", &S::created_at)};
  return record;
}

// lstat looks at the entry itself, so a link to a folder counts as a link here although
// fs::is_directory calls it a directory. A missing path gives false.
bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Renames without replacing anything at the new name.
Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (const int e = rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) return err(os_error_text(e));
  return {};
}

// try_emplace leaves an existing entry untouched, so repeating the migration does not undo a
// switch that was changed since. A new entry gets creation time 0, meaning unknown.
void add_state_if_free(SkillStateMap& states, const std::string& folder, config::SkillScope scope, bool enabled) {
  states.try_emplace(skill_scope_key(folder, scope), SkillState{enabled, 0});
}

// Folder names of a scope folder that are valid UTF-8, in listing order.
std::vector<std::pair<std::string, fs::path>> folder_entries(const fs::path& scope_dir, bool& listed) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(scope_dir, ec);
  // An unreadable folder and an empty one both give an empty list; this flag tells them apart.
  listed = !ec;
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // is_directory follows links, so linked folders are listed too, and a caller that writes into
    // one has to test is_link itself.
    if (!fs::is_directory(it->path(), kind)) continue;
    std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name)) continue;
    out.emplace_back(std::move(name), it->path());
  }
  return out;
}

// The folder listing is complete before the first rename, so the renames cannot disturb a running
// directory iteration. A scope that cannot be opened or listed is passed over and the other one is
// still repaired.
void repair_skill_names() {
  SkillStateMap states = load_skill_states();
  bool changed = false;
  for (const config::SkillScope scope : {config::SkillScope::voice_input, config::SkillScope::voice_assistant}) {
    auto dir = ensure_skill_scope_dir(scope);
    if (!dir.ok()) continue;
    bool listed = false;
    auto entries = folder_entries(*dir, listed);
    if (!listed) continue;
    std::vector<std::string> valid;
    std::vector<std::pair<std::string, fs::path>> refused;
    for (auto& e : entries) {
      if (validate_skill_name(e.first))
        valid.push_back(e.first);
      else
        refused.push_back(std::move(e));
    }
    int counter = 0;
    for (const auto& [old_name, old_path] : refused) {
      ++counter;
      // With "skill-1" already among the valid names, the first refused folder becomes "skill-1-2"
      // and the second "skill-2".
      const std::string new_name = unique_skill_name("skill-" + std::to_string(counter), valid);
      const fs::path new_path = *dir / new_name;
      // The valid names cover directories, not plain files, so something may still occupy the new
      // name. The rename then fails instead of replacing it, and the folder keeps its old name and
      // state.
      if (auto st = rename_no_replace(old_path, new_path); !st) {
        log::warn("Failed to rename '{}' to '{}': {}", old_name, new_name, st.error());
        continue;
      }
      // extract gives an empty node when the old key has no entry, so a skill without saved state
      // stays without one.
      if (auto node = states.extract(skill_scope_key(old_name, scope))) {
        node.key() = skill_scope_key(new_name, scope);
        states.insert_or_assign(node.key(), node.mapped());
        changed = true;
      }
      // The SKILL.md of a linked folder is never written through.
      if (!is_link(new_path)) {
        // Updating the name inside the file is best effort: the folder is already renamed, and
        // list_skills takes the name from the folder.
        const fs::path file = new_path / "SKILL.md";
        if (auto text = read_utf8_file(file); text.ok())
          if (auto parsed = parse_skill_file(*text); parsed.ok())
            if (auto rendered = render_skill_file(new_name, parsed->meta.description, parsed->body); rendered.ok())
              (void)write_file_atomic(file, *rendered);
      }
      valid.push_back(new_name);
      log::info("Repaired skill name: '{}' -> '{}'", old_name, new_name);
    }
  }
  if (changed) (void)save_skill_states(states);
}

// Part of the title by which a later run finds a note it has already written, so changing it hides
// the existing notes from that check.
constexpr std::string_view kArchivePrefix = "[技能归档] ";

// Whether the note of this title, or one of its numbered twins, already
// holds exactly this archive text.
bool archive_note_holds(const std::string& title, std::string_view text) {
  // Tries the title itself, then "title 2" up to "title 20". Whitespace at either end is ignored
  // in the comparison.
  for (int n = 1; n <= 20; ++n) {
    const std::string candidate = n == 1 ? title : title + " " + std::to_string(n);
    auto doc = get_note_by_id(candidate);
    if (doc.ok() && unicode::trim(doc->content) == unicode::trim(text)) return true;
  }
  return false;
}

// A skill that fails at any step before the deletion is logged and keeps its folder, so the next
// run tries it again.
void archive_voice_input_skills() {
  SkillStateMap states = load_skill_states();
  bool changed = false;
  std::size_t archived = 0;
  auto dir = ensure_skill_scope_dir(config::SkillScope::voice_input);
  if (!dir.ok()) return;
  bool listed = false;
  const auto entries = folder_entries(*dir, listed);
  if (!listed) return;
  for (const auto& [name, path] : entries) {
    if (is_builtin_skill_name(name, config::SkillScope::voice_input)) continue;
    auto text = read_utf8_file(path / "SKILL.md");
    if (!text.ok()) {
      log::warn("[Skills] Failed to read user skill '{}', skipping: {}", name, text.error());
      continue;
    }
    auto parsed = parse_skill_file(*text);
    if (!parsed.ok()) {
      log::warn("[Skills] Failed to parse user skill '{}', skipping: {}", name, parsed.error());
      continue;
    }
    const std::string body =
        parsed->meta.description.empty() ? parsed->body : parsed->meta.description + "\n\n" + parsed->body;
    const std::string title = std::string(kArchivePrefix) + name;
    // The folder goes only once a note holds its text: a note of the same
    // title with other content gets a twin under the next free title.
    if (note_title_exists(title) && archive_note_holds(title, body)) {
      // This is the case after a run that wrote the note but could not delete the folder; just the
      // deletion is left to do.
      log::info("[Skills] Archive note for '{}' already exists, skipping creation", name);
    } else if (auto created = create_note_with_content(title, body); !created.ok()) {
      log::warn("[Skills] Failed to archive skill '{}' to note, skipping: {}", name, created.error());
      continue;
    } else {
      log::info("[Skills] Archived user skill '{}' to note", name);
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      log::warn("[Skills] Failed to delete skill directory '{}': {}", name, os_error_text(ec));
      continue;
    }
    // The state entry goes after the folder, so a failed deletion leaves the skill with its saved
    // switch.
    if (states.erase(skill_scope_key(name, config::SkillScope::voice_input)) > 0) changed = true;
    ++archived;
  }
  if (changed)
    if (auto st = save_skill_states(states); !st)
      log::error("[Skills] Failed to save states after skill migration: {}", st.error());
  if (archived > 0) log::info("[Skills] Migrated {} voice_input user skill(s) to memory notes", archived);
}

}  // namespace

// The comparison is exact, including case. For "Notes" with "Notes" and "Notes-2" taken, the
// result is "Notes-3".
std::string unique_skill_name(std::string_view name, std::span<const std::string> taken) {
  auto is_taken = [&](std::string_view n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  if (!is_taken(name)) return std::string(name);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = std::string(name) + "-" + std::to_string(n);
    if (!is_taken(candidate)) return candidate;
  }
}

bool legacy_skills_json_exists() {
  auto data = config_dir();
  return data.ok() && exists_no_follow(*data / "skills.json");
}

void backup_legacy_skills_json(const fs::path& path) {
  fs::path backup = path;
  // += extends the file name itself, whereas /= would make a path inside skills.json.
  backup += ".bak";
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    log::warn("Failed to rename legacy skills.json to .bak: {}", last_os_error_text());
    return;
  }
  log::info("Legacy skills.json renamed to skills.json.bak");
}

// An error return leaves skills.json where it was, so the next start repeats the migration;
// folders already written are then recognised by their SKILL.md. A single skill that fails is
// logged and skipped without stopping the others.
Result<bool> migrate_legacy_skills_json() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  const fs::path path = data / "skills.json";
  if (!exists_no_follow(path)) {
    log::debug("No legacy skills.json found, skipping migration");
    return false;
  }
  log::info("Starting migration from skills.json to SKILL.md format");
  auto text = read_file(path);
  if (!text.ok()) return err("Failed to read legacy skills.json: " + text.error());
  // A blank file counts as migrated and is renamed, so it is not examined again at the next start.
  if (unicode::is_blank(*text)) {
    DOVIZE_TRY(ensure_skill_scope_dir(config::SkillScope::voice_input));
    DOVIZE_TRY(ensure_skill_scope_dir(config::SkillScope::voice_assistant));
    backup_legacy_skills_json(path);
    return true;
  }
  auto entries = json::from_text<std::vector<LegacySkillEntry>>(*text);
  if (!entries.ok()) return err("Failed to parse legacy skills.json: " + entries.error());
  DOVIZE_TRY(ensure_skill_scope_dir(config::SkillScope::voice_input));
  DOVIZE_TRY(ensure_skill_scope_dir(config::SkillScope::voice_assistant));
  SkillStateMap states = load_skill_states();
  std::map<config::SkillScope, std::vector<std::string>> handed_out;
  int invalid = 0;
  std::size_t migrated = 0;
  for (const auto& e : *entries) {
    // "correction" and unknown scopes end up as voice input, which archive_voice_input_skills
    // later turns into notes.
    config::SkillScope scope = config::SkillScope::voice_input;
    if (e.scope == "input_assistant")
      scope = config::SkillScope::voice_assistant;
    else if (e.scope != "correction")
      log::warn("Unknown legacy scope '{}', defaulting to VoiceInput", e.scope);
    DOVIZE_TRY_ASSIGN(auto scope_dir, ensure_skill_scope_dir(scope));
    const std::string trimmed(unicode::trim(e.name));
    // The counter runs across both scopes and rises for refused names alone: entries named "" and
    // "a/b" get "skill-1" and "skill-2".
    const std::string candidate = validate_skill_name(trimmed) ? trimmed : "skill-" + std::to_string(++invalid);
    auto& taken = handed_out[scope];
    // Uniqueness is checked against names given out in this run, not against the disk. A repeated
    // run thus maps the same entries to the same folders, where the test for SKILL.md below skips
    // them.
    const std::string folder_name = unique_skill_name(candidate, taken);
    taken.push_back(folder_name);
    const fs::path folder = scope_dir / folder_name;
    std::error_code ec;
    create_private_dir(folder, ec);
    if (ec) {
      log::warn("Failed to create directory for skill '{}': {}", folder_name, os_error_text(ec));
      continue;
    }
    if (exists_no_follow(folder / "SKILL.md")) {
      log::debug("Skill '{}' already exists, skipping", folder_name);
      add_state_if_free(states, folder_name, scope, e.enabled);
      continue;
    }
    // The legacy name is kept as the description, so it survives when the folder name differs:
    // "a/b" in folder "skill-1" still reads "a/b" there.
    auto rendered = render_skill_file(folder_name, e.name, e.content);
    if (!rendered.ok()) {
      log::warn("Failed to serialize skill '{}': {}", folder_name, rendered.error());
      continue;
    }
    // The atomic write would otherwise go through the link into a folder outside the scope.
    if (is_link(folder)) {
      log::warn("Failed to write SKILL.md for '{}': {}", folder_name, "the skill folder is a symbolic link");
      continue;
    }
    if (auto st = write_file_atomic(folder / "SKILL.md", *rendered); !st) {
      log::warn("Failed to write SKILL.md for '{}': {}", folder_name, st.error());
      continue;
    }
    add_state_if_free(states, folder_name, scope, e.enabled);
    ++migrated;
  }
  // States are saved before skills.json is renamed; in the other order a failed save would lose
  // the switches, as the next start would find nothing to migrate.
  DOVIZE_TRY(save_skill_states(states));
  log::info("Migration completed: {} skills migrated", migrated);
  backup_legacy_skills_json(path);
  return true;
}

void migrate_skills_json() {
  auto hold = hold_skills_write();
  if (!hold.ok()) {
    log::warn("Skills migration skipped: {}", hold.error());
    return;
  }
  if (legacy_skills_json_exists()) {
    auto done = migrate_legacy_skills_json();
    if (!done.ok())
      log::error("Skills migration failed: {}", done.error());
    else if (*done)
      log::info("Skills migration completed successfully");
    else
      log::debug("Skills migration skipped");
  }
  // These two phases also run when the first one failed, since they work on the folders that are
  // already there.
  repair_skill_names();
  archive_voice_input_skills();
}

}  // namespace dovize::memory
