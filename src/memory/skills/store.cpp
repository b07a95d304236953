/*
 * Keeps skills on disk as one folder with a SKILL.md per skill, grouped by scope, and their
 * switches and creation times in one shared state file. load_all_skills joins both with the
 * built-in skills, and the functions at the end pick from such a list what a prompt needs. Saving,
 * deleting and switching first take the write hold and then load, change and save the whole state
 * map, so two of them cannot overwrite each other's entries. load_skill_states and
 * save_skill_states do not take the hold themselves; a caller that changes the map must already
 * have it.
 */
#include "memory/skills/store.hpp"

#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/skills/builtin.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace dovize::memory {

namespace {

constexpr std::string_view kStateFile = "skills-state.json";

// An entry already at the path is returned as it is, whatever its kind.
Result<fs::path> ensure_folder(const fs::path& path, std::string_view failure, std::string_view created) {
  if (exists_no_follow(path)) return path;
  if (auto st = create_private_dir_in_store(path); !st) {
    std::string text = st.error();
    constexpr std::string_view kPrefix = "Failed to create private directory: ";
    // Dropping the inner prefix keeps the message from saying the same thing twice: "Failed to
    // create private directory: X" becomes "Failed to create skills directory: X".
    if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return err(std::string(failure) + text);
  }
  log::debug("{}{}", created, path.string());
  return path;
}

bool is_symlink_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A clock set before 1970 gives 0, because a negative count would turn into a huge unsigned
// number.
std::uint64_t now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Every change below is made beneath the skills folder (write_root_of), never
// through a link below it.

// Removes a folder with its content; a link is removed, never followed.
Status remove_tree(const fs::path& path) {
  const fs::path root = write_root_of(path);
  // A path without a write root is refused with EXDEV before anything is removed.
  if (const int e = root.empty() ? EXDEV : remove_tree_beneath(root, path)) return err(os_error_text(e));
  return {};
}

// The core writer, its folder opened beneath the skills folder.
Status write_file_in_store(const fs::path& path, std::string_view text) {
  return write_file_atomic_beneath(write_root_of(path), path, text);
}

}  // namespace

std::mutex& skills_lock() {
  static std::mutex m;
  return m;
}

// The mutex is not recursive, so code that has this hold must not call save_skill_file,
// delete_skill_folder or set_skill_enabled, which ask for it again.
Result<StoreWriteHold<std::mutex>> hold_skills_write() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return hold_store_write(data, skills_lock());
}

Result<fs::path> ensure_skills_dir() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return ensure_folder(data / "skills", "Failed to create skills directory: ", "Created skills directory: ");
}

Result<fs::path> ensure_skill_scope_dir(config::SkillScope scope) {
  DOVIZE_TRY_ASSIGN(auto skills, ensure_skills_dir());
  return ensure_folder(skills / std::string(skill_scope_dir_name(scope)),
                       "Failed to create scope directory: ", "Created scope directory: ");
}

namespace {

// The state file's map, or why it cannot be read; a blank file is empty.
Result<SkillStateMap> read_state_file(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return err("Failed to read skills-state.json: " + text.error());
  if (unicode::is_blank(*text)) return SkillStateMap{};
  auto states = json::from_text<SkillStateMap>(*text);
  if (!states.ok()) return err("Failed to parse skills-state.json: " + states.error());
  return std::move(*states);
}

std::uint64_t now_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A state file that cannot be read is kept as skills-state.broken-<ms>.json
// before a new map replaces it, so the switches and creation times it held
// are not overwritten by the one change.
Status move_damaged_state_file_aside(const fs::path& path) {
  // No state file yet is the normal first save, not damage.
  if (!exists_no_follow(path)) return {};
  auto current = read_state_file(path);
  if (current.ok()) return {};
  const fs::path broken = path.parent_path() / ("skills-state.broken-" + std::to_string(now_millis()) + ".json");
  // RENAME_NOREPLACE protects a file kept aside earlier in the same millisecond. If the move
  // fails, the save stops here and the damaged file stays in place.
  if (!rename_in_store(path, broken, RENAME_NOREPLACE))
    return err("Failed to write skills-state.json: " + current.error() +
               "; keeping it aside failed: " + last_os_error_text());
  log::warn("{}; the unreadable file is kept as {}", current.error(), broken.string());
  return {};
}

}  // namespace

// Failures are logged and give an empty map, so the skills still load: user skills then appear
// switched off, and built-in ones keep their default switch.
SkillStateMap load_skill_states() {
  auto dir = ensure_skills_dir();
  if (!dir.ok()) {
    log::warn("Failed to get state path: {}", dir.error());
    return {};
  }
  const fs::path path = *dir / std::string(kStateFile);
  if (!exists_no_follow(path)) return {};
  auto states = read_state_file(path);
  if (!states.ok()) {
    log::warn("{}", states.error());
    return {};
  }
  return std::move(*states);
}

Status save_skill_states(const SkillStateMap& states) {
  DOVIZE_TRY_ASSIGN(auto dir, ensure_skills_dir());
  const fs::path path = dir / std::string(kStateFile);
  // This has to precede the write. The map may come from a failed load and hold a single entry,
  // which would otherwise replace everything in the damaged file.
  DOVIZE_TRY(move_damaged_state_file_aside(path));
  if (auto st = write_file_in_store(path, skill_states_text(states)); !st)
    return err("Failed to write skills-state.json: " + st.error());
  return {};
}

// Reads the user skills of one scope; a folder that cannot be read or parsed is logged and left
// out without affecting the rest. The switch is false in the result, and load_all_skills sets it
// from the state map.
std::vector<config::SkillEntry> list_skills(config::SkillScope scope) {
  std::vector<config::SkillEntry> out;
  auto dir = ensure_skill_scope_dir(scope);
  if (!dir.ok()) {
    log::warn("Failed to get scope directory for {}: {}", skill_scope_log_name(scope), dir.error());
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    log::warn("Failed to read scope directory {}: {}", dir->string(), os_error_text(ec));
    return out;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code kind_ec;
    if (!fs::is_directory(folder, kind_ec)) continue;  // links followed, read only
    const std::string name = folder.filename().string();
    const bool utf8 = unicode::is_valid_utf8(name);
    // Skips the staging folders of create_skill_folder, which may hold a SKILL.md before the skill
    // exists under its own name.
    if (utf8 && !name.empty() && name.front() == '.') continue;
    const fs::path file = folder / "SKILL.md";
    if (!exists_follow(file)) continue;
    auto text = read_utf8_file(file);
    if (!text.ok()) {
      log::warn("Failed to read {}: {}", file.string(), text.error());
      continue;
    }
    auto parsed = parse_skill_file(*text);
    if (!parsed.ok()) {
      log::warn("Failed to parse {}: {}", file.string(), parsed.error());
      continue;
    }
    // A folder name that is not UTF-8 cannot serve as a skill name, so the name from the front
    // matter stands in for it.
    out.push_back(config::SkillEntry{utf8 ? name : parsed->meta.name, std::move(parsed->meta.description),
                                     std::move(parsed->body), scope, false, config::SkillSource::user});
  }
  return out;
}

// Built-in skills come first in their own order, then user skills by creation time. The state file
// can switch a built-in skill, but a system skill is on whatever the file says.
std::vector<config::SkillEntry> load_all_skills() {
  const SkillStateMap states = load_skill_states();
  std::vector<config::SkillEntry> out = builtin_skill_list();
  std::set<std::string> builtin_keys;
  for (auto& s : out) {
    const std::string key = skill_scope_key(s.name, s.scope);
    builtin_keys.insert(key);
    if (is_system_skill_name(s.name))
      s.enabled = true;
    else if (auto it = states.find(key); it != states.end())
      s.enabled = it->second.enabled;
  }
  std::vector<std::pair<std::uint64_t, config::SkillEntry>> users;
  for (const config::SkillScope scope : {config::SkillScope::voice_input, config::SkillScope::voice_assistant}) {
    for (auto& s : list_skills(scope)) {
      const std::string key = skill_scope_key(s.name, s.scope);
      // A user folder with the scope and name of a built-in skill is hidden by it, as both would
      // share one state key.
      if (builtin_keys.contains(key)) continue;
      const auto it = states.find(key);
      // A folder without a state entry, such as one copied in by hand, starts switched off.
      s.enabled = it != states.end() && it->second.enabled;
      s.source = config::SkillSource::user;
      users.emplace_back(it != states.end() ? it->second.created_at : 0, std::move(s));
    }
  }
  // Unknown times are 0 and sort first; the stable sort keeps equal times in the order they were
  // listed. Times 0, 500, 0 give both zeros in listing order, then 500.
  std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [_, s] : users) out.push_back(std::move(s));
  return out;
}

namespace {

// What a skill save changed on disk, so a later failure can put it back.
struct SkillFolderChange {
  fs::path folder;                      // the skill's folder after the save
  fs::path moved_from;                  // a rename's old folder, when it was moved
  fs::path rewritten;                   // SKILL.md replaced in an existing folder
  std::optional<std::string> old_text;  // its bytes before (none: it did not exist)
  std::optional<fs::path> old_link;     // or the link it was, never read through
  bool created = false;                 // `folder` is new and goes as a whole

  // Steps are taken back in reverse: the folder returns to its old name first, and then SKILL.md
  // is restored inside it. Failures are logged and not returned, so the caller reports the error
  // that led here.
  void undo() const {
    if (created) {
      if (auto st = remove_tree(folder); !st)
        log::warn("Failed to remove skill directory {}: {}", folder.string(), st.error());
      return;
    }
    if (!moved_from.empty() && !rename_in_store(folder, moved_from))
      log::warn("Failed to move skill directory {} back: {}", folder.string(), last_os_error_text());
    if (rewritten.empty()) return;
    // After a rename, SKILL.md is addressed through the old folder, which is in place again by
    // now.
    const fs::path file = moved_from.empty() ? rewritten : moved_from / "SKILL.md";
    if (old_link) {
      // A link cannot be created over an existing name, so the new file goes first; ENOENT means
      // it is already gone.
      if (!remove_file_in_store(file) && errno != ENOENT)
        log::warn("Failed to restore {}: {}", file.string(), last_os_error_text());
      else if (const int e = symlink_beneath(*old_link, write_root_of(file), file))
        log::warn("Failed to restore {}: {}", file.string(), os_error_text(e));
    } else if (old_text) {
      if (auto st = write_file_in_store(file, *old_text); !st)
        log::warn("Failed to restore {}: {}", file.string(), st.error());
    } else if (!remove_file_in_store(file) && errno != ENOENT) {
      log::warn("Failed to remove {}: {}", file.string(), last_os_error_text());
    }
  }
};

// A new skill folder: SKILL.md is written into a hidden staging folder of
// the scope, which then takes the skill's name (never replacing one), so no
// failure leaves an empty or half-written folder under that name.
Status create_skill_folder(const fs::path& scope_dir, const fs::path& folder, std::string_view text) {
  fs::path staging;
  // The staging folder lies in the scope folder itself because a rename cannot cross file systems.
  // Its leading dot keeps it out of list_skills and cannot clash with a valid skill name.
  if (const int e = make_temp_dir_beneath(write_root_of(scope_dir), scope_dir, ".skill-", staging))
    return err("Failed to create skill directory: " + os_error_text(e));
  Status result = {};
  if (auto st = write_file_in_store(staging / "SKILL.md", text); !st)
    result = err("Failed to write SKILL.md: " + st.error());
  else if (!rename_in_store(staging, folder, RENAME_NOREPLACE))
    result = err("Failed to create skill directory: " + last_os_error_text());
  else
    return {};
  // Reached on failure alone. The error text was taken before this cleanup, whose own system calls
  // may change errno.
  if (auto st = remove_tree(staging); !st)
    log::warn("Failed to remove skill directory {}: {}", staging.string(), st.error());
  return result;
}

// Replaces SKILL.md of an existing folder, keeping what it held for undo.
Status rewrite_skill_file(const fs::path& folder, std::string_view text, SkillFolderChange& change) {
  const fs::path file = folder / "SKILL.md";
  std::error_code ec;
  // The link test comes first, so that the link itself is recorded and its target's content is not
  // mistaken for the skill's old text.
  if (is_symlink_entry(file)) {
    change.old_link = fs::read_symlink(file, ec);
    if (ec) return err("Failed to write SKILL.md: " + os_error_text(ec));
  } else if (exists_no_follow(file)) {
    // The bytes are read without a UTF-8 check, so even a damaged file can be put back exactly.
    auto old = read_file(file);
    if (!old.ok()) return err("Failed to write SKILL.md: " + old.error());
    change.old_text = std::move(*old);
  }
  if (auto st = write_file_in_store(file, text); !st) return err("Failed to write SKILL.md: " + st.error());
  // Set after the write has succeeded; until then undo has nothing to restore.
  change.rewritten = file;
  return {};
}

}  // namespace

// Without a previous name this creates a skill, with the same name it updates one in place, and
// with another name it renames one. The voice-input scope is refused in every case. A given
// previous name whose folder no longer exists is not an error: a fresh folder is created.
Status save_skill_file(const config::SkillEntry& skill, const std::optional<std::string>& previous_name) {
  const std::string& name = skill.name;
  if (skill.scope == config::SkillScope::voice_input) {
    if (is_builtin_skill_name(name, config::SkillScope::voice_input))
      return err("「" + name + "」是内置技能名称，不能使用");
    return err("直接说不支持自定义技能");
  }
  DOVIZE_TRY(validate_skill_name(name));
  const bool rename = previous_name && *previous_name != name;
  // The previous name becomes part of a path that is moved or removed, so it has to meet the same
  // rules as the new one.
  if (rename) DOVIZE_TRY(validate_skill_name(*previous_name));
  if (is_builtin_skill_name(name, skill.scope)) return err("「" + name + "」是内置技能名称，不能使用");

  // The checks for existing folders come after the hold, or two saves of the same name could both
  // find it free.
  DOVIZE_TRY_ASSIGN(auto hold, hold_skills_write());
  DOVIZE_TRY_ASSIGN(auto scope_dir, ensure_skill_scope_dir(skill.scope));
  const fs::path folder = scope_dir / name;
  if (!previous_name && exists_no_follow(folder)) return err("Skill '" + name + "' already exists in this scope");
  if (rename && exists_no_follow(folder)) return err("Cannot rename: skill '" + name + "' already exists");
  // Rendering may refuse the skill, so it is done while the disk is still unchanged.
  DOVIZE_TRY_ASSIGN(auto text, render_skill_file(name, skill.description, skill.content));

  // Nothing answers an error with a change left behind: the new SKILL.md is
  // written before any folder takes the name, and every step is undone when
  // a later one fails. A rename moves the folder, so the skill's other files
  // stay with it; a linked old folder is not moved: the link is removed once
  // the save has succeeded.
  const fs::path old_folder = rename ? scope_dir / *previous_name : fs::path();
  SkillFolderChange change;
  change.folder = folder;
  if (rename && exists_no_follow(old_folder) && !is_symlink_entry(old_folder) && fs::is_directory(old_folder)) {
    // The new text goes into the old folder before the move, so the folder never appears under the
    // new name with the old SKILL.md. An error here returns directly, as nothing has been replaced
    // yet.
    DOVIZE_TRY(rewrite_skill_file(old_folder, text, change));
    if (!rename_in_store(old_folder, folder, RENAME_NOREPLACE)) {
      // Taken before undo, whose own system calls may replace errno.
      const std::string cause = last_os_error_text();
      change.undo();
      return err("Failed to move skill directory: " + cause);
    }
    change.moved_from = old_folder;
  } else if (!exists_no_follow(folder)) {
    DOVIZE_TRY(create_skill_folder(scope_dir, folder, text));
    change.created = true;
  } else {
    // Writing here would change a folder outside the store, so an update through a linked folder
    // is refused.
    if (is_symlink_entry(folder)) return err("Failed to write SKILL.md: the skill folder is a symbolic link");
    DOVIZE_TRY(rewrite_skill_file(folder, text, change));
  }

  // The state entry goes with the skill: its switch as saved, its creation
  // time carried over from the previous name.
  SkillStateMap states = load_skill_states();
  // A new skill, or one whose previous name has no entry, counts as created now.
  std::uint64_t created_at = now_seconds();
  if (previous_name)
    if (auto it = states.find(skill_scope_key(*previous_name, skill.scope)); it != states.end())
      created_at = it->second.created_at;
  states[skill_scope_key(name, skill.scope)] = SkillState{skill.enabled, created_at};
  // Renaming "A" with creation time 500 to "B" leaves a single entry for "B" that still says 500,
  // so the skill keeps its place in the list.
  if (rename) states.erase(skill_scope_key(*previous_name, skill.scope));
  // With the states unsaved, the folder change is taken back too, so files and switches stay in
  // step.
  if (auto st = save_skill_states(states); !st) {
    change.undo();
    return st;
  }
  // An old entry that was not moved, such as a link, is removed once the states are saved. A
  // failure here is just logged, because the skill is already complete under its new name.
  if (rename && change.moved_from.empty() && exists_no_follow(old_folder))
    if (auto st = remove_tree(old_folder); !st)
      log::warn("Failed to remove old skill directory {}: {}", old_folder.string(), st.error());
  log::info("Saved skill '{}' to {}", name, folder.string());
  return {};
}

// A missing folder is not an error, so a second call can clear a state entry left behind by the
// first. If the folder cannot be removed, its state entry stays.
Status delete_skill_folder(std::string_view name, config::SkillScope scope) {
  DOVIZE_TRY(validate_skill_name(name));
  if (is_builtin_skill_name(name, scope)) return err("「" + std::string(name) + "」是内置技能，不能删除");
  DOVIZE_TRY_ASSIGN(auto hold, hold_skills_write());
  DOVIZE_TRY_ASSIGN(auto scope_dir, ensure_skill_scope_dir(scope));
  const fs::path folder = scope_dir / std::string(name);
  if (exists_no_follow(folder))
    if (auto st = remove_tree(folder); !st) return err("Failed to delete skill directory: " + st.error());
  SkillStateMap states = load_skill_states();
  states.erase(skill_scope_key(name, scope));
  DOVIZE_TRY(save_skill_states(states));
  log::info("Deleted skill '{}' from scope {}", name, skill_scope_log_name(scope));
  return {};
}

Status set_skill_enabled(std::string_view name, config::SkillScope scope, bool enabled) {
  // The name becomes a key of the state file: the rules of skill folders apply.
  DOVIZE_TRY(validate_skill_name(name));
  if (is_system_skill_name(name)) return err("「" + std::string(name) + "」是默认技能，不能切换状态");
  DOVIZE_TRY_ASSIGN(auto hold, hold_skills_write());
  SkillStateMap states = load_skill_states();
  const std::string key = skill_scope_key(name, scope);
  const auto it = states.find(key);
  // Switching keeps the creation time, which decides the skill's place in the list; a first entry
  // gets 0, the unknown time.
  const std::uint64_t created_at = it != states.end() ? it->second.created_at : 0;
  states[key] = SkillState{enabled, created_at};
  return save_skill_states(states);
}

// No text and any unknown text mean light; the comparison is exact, so "Strong" gives light as
// well.
OrganizeLevel organize_level_from_text(const std::optional<std::string>& text) {
  if (text && *text == "strong") return OrganizeLevel::strong;
  if (text && *text == "raw") return OrganizeLevel::raw;
  return OrganizeLevel::light;
}

// Ignores the saved switch: a voice-input skill whose name is asked for is returned switched on.
// The result follows the order of the skills, not of the names, and names without a skill are
// passed over.
std::vector<config::SkillEntry> enabled_skills_for_scope(std::span<const config::SkillEntry> skills,
                                                         std::span<const std::string_view> names) {
  std::vector<config::SkillEntry> out;
  for (const auto& s : skills) {
    if (s.scope != config::SkillScope::voice_input) continue;
    if (std::find(names.begin(), names.end(), s.name) == names.end()) continue;
    out.push_back(s);
    out.back().enabled = true;
  }
  return out;
}

std::vector<config::SkillEntry> voice_input_skills_for_level(std::span<const config::SkillEntry> skills,
                                                             OrganizeLevel level) {
  // These names have to match the skill list exactly; a skill renamed there would silently drop
  // out of its level.
  static constexpr std::string_view kLight[] = {"Light Cleanup"};
  static constexpr std::string_view kDeep[] = {"Deep Cleanup"};
  switch (level) {
    case OrganizeLevel::raw:
      return {};
    case OrganizeLevel::light:
      return enabled_skills_for_scope(skills, kLight);
    case OrganizeLevel::strong:
      return enabled_skills_for_scope(skills, kDeep);
  }
  return {};
}

// Keeps the enabled assistant skills in list order. The two names below are left out for built-in
// skills alone, even when they are switched on.
std::vector<config::SkillEntry> assistant_prompt_skills(std::span<const config::SkillEntry> skills) {
  std::vector<config::SkillEntry> out;
  for (const auto& s : skills) {
    if (s.scope != config::SkillScope::voice_assistant || !s.enabled) continue;
    if (s.source == config::SkillSource::builtin && (s.name == "ZI Vavev" || s.name == "darovorurevu-troubleshooting"))
      continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace dovize::memory
