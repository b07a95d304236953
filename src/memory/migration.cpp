/*
 * Brings the memory files of an older data folder to the present layout.
 * run_startup_note_migrations runs the note steps in a fixed order and logs each result;
 * run_memory_migrations separately turns dictionary.json into dictionary.md. The steps share no
 * state in memory: they find their work by looking at the disk, and marker files record the passes
 * that must not run twice. A file that cannot be handled is usually logged and passed over, while
 * a returned error ends only its own step.
 */
#include "memory/migration.hpp"

#include "config/dictionary_entry.hpp"
#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/assets/legacy_migration.hpp"
#include "memory/document.hpp"
#include "memory/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dovize::memory {

namespace {

// Besides the log lines, this separates term and replacement in dictionary.md, so changing it
// changes a file format.
constexpr const char* kArrow = " \xe2\x86\x92 ";  // " → "

std::string os_text() { return last_os_error_text(); }

// Rename that never replaces an existing name.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // The helper returns the error code instead of setting errno. It is copied there because callers
  // read it afterwards, through os_text() or by comparing it with EEXIST.
  if (const int e = rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())) {
    errno = e;
    return false;
  }
  return true;
}

// lstat looks at the name itself, so a symbolic link is refused even when it points to a regular
// file; a missing name is refused too.
bool is_regular_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a folder sorted by name; an error text when it cannot be listed.
Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(os_error_text(ec));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // Callers rename and delete while they walk the finished list, not the live folder. Directory
  // order is unspecified, so sorting settles which of two files gets a contested name first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string plain_error(std::string text) {
  constexpr std::string_view kPrefix = "Failed to create private directory: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// The file is empty because only its presence counts; the passes test for it by name.
Status write_marker(const fs::path& path) { return atomic_write_file(path, ""); }

// user.<n>.backup.md and preference.<n>.backup.md of the memory root.
bool is_legacy_core_backup_name(const std::string& name) {
  // Ten is the length of ".backup.md". The part between is not checked for being a number:
  // "user.backup.md" matches as well, is relocated, and is then ignored by the pruning, which does
  // need a number.
  if (name.size() < 10 || !name.ends_with(".backup.md")) return false;
  return name.starts_with("user.") || (name.size() > 10 && name.starts_with("preference."));
}

bool is_legacy_note_name(const std::string& name) {
  // Sixteen is 5 for "note_", 8 hexadecimal digits and 3 for ".md", as in note_1a2b3c4d.md.
  if (name.size() != 16 || !name.starts_with("note_") || !name.ends_with(".md")) return false;
  for (char c : name.substr(5, 8))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Looks for a title line in the front matter, reading at most 20 lines after the opening one and
// stopping at the closing "---". Nothing is returned for text without front matter or for an empty
// title, so the caller can fall back to the file name.
std::optional<std::string> legacy_title(std::string_view text) {
  const std::string_view t = unicode::trim_start(text);
  if (!t.starts_with("---")) return std::nullopt;
  std::size_t start = t.find('\n');
  int examined = 0;
  while (start != std::string_view::npos && examined < 20) {
    ++start;
    auto end = t.find('\n', start);
    std::string_view line = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++examined;
    if (unicode::trim(line) == "---") return std::nullopt;
    if (line.starts_with("title:")) {
      std::string_view v = unicode::trim(line.substr(6));
      // Only a matching pair of quotes is removed: "Plan" in quotes gives Plan. The size test
      // keeps a lone quote from serving as both ends.
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    start = end;
  }
  return std::nullopt;
}

// Moves the notes of one folder into another without replacing a file there, and returns how many
// moved. Only a failure to make the destination or to list the source fails the call; trouble with
// one file is logged and the rest go on.
Result<std::size_t> move_notes(const fs::path& source, const fs::path& destination, const std::string& label,
                               bool root_pass) {
  if (auto st = create_private_dir(destination); !st)
    return err("Failed to create note destination " + quoted_path(destination) + ": " + plain_error(st.error()));
  auto entries = list_folder(source);
  if (!entries.ok()) return err("Failed to read " + quoted_path(source) + ": " + entries.error());
  std::size_t moved = 0;
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (!unicode::is_valid_utf8(name) || !is_regular_no_follow(entry)) continue;
    // The root pass leaves the core backups where they are, since relocate_core_backups handles
    // them later; the other mode takes every .md file.
    if (root_pass ? (!is_note_file(entry) || is_legacy_core_backup_name(name)) : entry.extension() != ".md") continue;
    const fs::path target = destination / name;
    if (!exists_no_follow(target)) {
      // The rename itself refuses an existing name, so a file that appears after the test above is
      // not overwritten; the note then stays in place with a warning.
      if (rename_no_replace(entry, target)) {
        log::info("[Migration] Moved {}{}{}", quoted_path(entry), kArrow, quoted_path(target));
        ++moved;
      } else {
        log::warn("[Migration] Failed to move {}{}{}: {}", quoted_path(entry), kArrow, quoted_path(target), os_text());
      }
      continue;
    }
    // The two folders can be one and the same through a link. Then the "taken" name is the note
    // itself, and treating it as a collision would rename it for nothing.
    std::error_code e1, e2;
    const auto a = fs::canonical(entry, e1);
    const auto b = fs::canonical(target, e2);
    if (!e1 && !e2 && a == b) {
      log::debug("[Migration] Skip same-file: {}", quoted_path(entry));
      continue;
    }
    // Cutting ".md" and adding the origin turns Plan.md from notes into "Plan (from notes)"; both
    // notes are kept, with neither merged into the other.
    const std::string stem = name.substr(0, name.size() - 3);
    auto unique = unique_markdown_file_name(destination, stem + " (from " + label + ")", std::nullopt);
    if (!unique.ok()) {
      log::warn("[Migration] Cannot resolve name for {}: {}", quoted_path(entry), unique.error());
      continue;
    }
    const fs::path new_path = destination / *unique;
    if (rename_no_replace(entry, new_path)) {
      log::info("[Migration] Moved (collision) {}{}{}", quoted_path(entry), kArrow, quoted_path(new_path));
      ++moved;
    } else {
      log::warn("[Migration] Failed to move {}{}{}: {}", quoted_path(entry), kArrow, quoted_path(new_path), os_text());
    }
  }
  return moved;
}

}  // namespace

// Runs without the root pass's filter, so a file named like a core backup moves too.
Result<std::size_t> move_notes_into_folder(const fs::path& source, const fs::path& destination,
                                           const std::string& label) {
  return move_notes(source, destination, label, false);
}

// Gives files named note_<8 hex digits>.md a name made from their title. It has to run while the
// front matter is still there, because the title is read from it. A missing folder counts as
// nothing to do.
Result<std::size_t> rename_legacy_note_files(const fs::path& folder) {
  if (!exists_follow(folder)) return std::size_t{0};
  auto entries = list_folder(folder);
  if (!entries.ok()) return err("Failed to read dir " + quoted_path(folder) + ": " + entries.error());
  std::size_t renamed = 0;
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (!unicode::is_valid_utf8(name) || !is_legacy_note_name(name) || !is_regular_no_follow(entry)) continue;
    auto text = read_utf8_file(entry);
    if (!text.ok()) {
      log::warn("[Migration] Cannot read {}: {}", quoted_path(entry), text.error());
      continue;
    }
    // Without a usable title the eight digits stand in: note_1a2b3c4d.md is renamed after
    // "1a2b3c4d".
    const std::string title = legacy_title(*text).value_or(name.substr(5, 8));
    auto unique = unique_markdown_file_name(folder, note_title_to_file_stem(title), entry);
    if (!unique.ok()) {
      log::warn("[Migration] Cannot resolve unique name for {}: {}", quoted_path(entry), unique.error());
      continue;
    }
    // When the chosen name is the present one there is nothing to move, and a rename that refuses
    // existing names would only report a failure.
    if (*unique == name) continue;
    const fs::path target = folder / *unique;
    if (rename_no_replace(entry, target)) {
      log::info("[Migration] Renamed {}{}{}", quoted_text(name), kArrow, quoted_text(*unique));
      ++renamed;
    } else {
      log::warn("[Migration] Failed to rename {}{}{}: {}", quoted_path(entry), kArrow, quoted_path(target), os_text());
    }
  }
  return renamed;
}

// Creates the memory and knowledge folders, empties the old notes folder into knowledge, then does
// the same for loose notes in the memory root. The total adds up renames and moves, so a note that
// was first renamed and then moved counts twice.
Result<std::size_t> ensure_memory_tree() {
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  DOVIZE_TRY_ASSIGN(auto knowledge, ensure_knowledge_dir());
  const fs::path notes = memory / "notes";
  std::size_t total = 0;
  if (exists_follow(notes)) {
    // lstat is needed because exists_follow has already looked through a link. A linked notes
    // folder holds files that live elsewhere, and flattening it would take them away from there.
    struct stat st {};
    if (::lstat(notes.c_str(), &st) != 0) {
      log::warn("[Migration] Cannot stat {}: {}", quoted_path(notes), os_text());
    } else if (S_ISLNK(st.st_mode)) {
      log::warn(
          "[Migration] memory/notes is a symlink \xe2\x80\x94 skipping flatten to preserve external reference at {}",
          quoted_path(notes));
    } else {
      // Renaming comes first, so that the move checks for collisions with the title-based names.
      DOVIZE_TRY_ASSIGN(auto renamed, rename_legacy_note_files(notes));
      DOVIZE_TRY_ASSIGN(auto moved, move_notes_into_folder(notes, knowledge, "notes"));
      total += renamed + moved;
      // rmdir removes nothing but an empty folder, so links, other file types and notes that
      // failed to move keep it alive.
      if (::rmdir(notes.c_str()) == 0) {
        log::info("[Migration] Removed empty legacy notes dir: {}", quoted_path(notes));
      } else {
        // Taken at once, because listing the folder below can overwrite the error of rmdir.
        const std::string removal = os_text();
        auto left = list_folder(notes);
        if (!left.ok() || !left->empty())
          log::debug("[Migration] Leaving legacy notes dir (not empty): {}: {}", quoted_path(notes), removal);
      }
    }
  }
  DOVIZE_TRY_ASSIGN(auto loose, move_notes(memory, knowledge, "memory", true));
  total += loose;
  // From here on a failure is only logged: the moves above are done, and returning an error would
  // hide their count.
  if (auto n = rename_legacy_note_files(knowledge); n.ok())
    total += *n;
  else
    log::warn("[Migration] knowledge legacy-filename pass failed: {}", n.error());
  if (auto n = rename_legacy_note_files(memory); n.ok())
    total += *n;
  else
    log::warn("[Migration] legacy-filename pass failed: {}", n.error());
  if (total > 0) log::info("[Migration] Knowledge-dir + legacy-filename pass migrated {} note file(s)", total);
  return total;
}

// Looks at one level only and leaves out links, names starting with a dot and names that are not
// valid UTF-8. A folder that cannot be listed gives an empty list, so callers cannot tell it from
// an empty one.
std::vector<fs::path> list_markdown_files(const fs::path& folder) {
  std::vector<fs::path> out;
  auto entries = list_folder(folder);
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    const std::string name = e.filename().string();
    if (is_regular_no_follow(e) && unicode::is_valid_utf8(name) && !name.starts_with('.') && e.extension() == ".md")
      out.push_back(e);
  }
  return out;
}

// Removes the whole front matter block, description included. The result is false when the text
// has none and an error when the block is never closed; in both cases the file stays untouched.
Result<bool> strip_front_matter_file(const fs::path& path) {
  DOVIZE_TRY_ASSIGN(auto text, read_utf8_file(path));
  const std::string_view t = unicode::trim_start(text);
  if (!t.starts_with("---")) return false;
  // The search starts right after the opening "---", so an empty block closes at index 3. For
  // "---\ntitle: A\n---\n\nHi\n" the match is at 12, the body starts at 16, and the file becomes
  // "Hi\n".
  const auto close = t.find("\n---", 3);
  if (close == std::string_view::npos) return err("frontmatter delimiter not closed");
  std::string_view body = t.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  body = unicode::trim(body);
  // An empty body writes an empty file, not a lone newline.
  DOVIZE_TRY(write_note_file_text(path, body.empty() ? std::string() : std::string(body) + "\n"));
  return true;
}

// Strips front matter once per data folder. Without the marker every start would strip again,
// including blocks added to files since the first pass.
Result<std::size_t> strip_legacy_front_matter() {
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  // The marker is accepted in its old place too, since migrate_dedirezu_markers moves it to the
  // root only after this step has run.
  if (exists_follow(memory / ".migrated_v3_no_frontmatter") ||
      exists_follow(memory / ".dedirezu" / ".migrated_v3_no_frontmatter"))
    return std::size_t{0};
  std::size_t count = 0;
  auto strip_all = [&](const fs::path& folder) {
    for (const auto& p : list_markdown_files(folder)) {
      auto r = strip_front_matter_file(p);
      if (!r.ok())
        log::warn("[Migration] strip_frontmatter failed for {}: {}", quoted_path(p), r.error());
      else if (*r)
        ++count;
    }
  };
  // Files in the memory root lose their block entirely; subfolders are not entered, so knowledge
  // can get its gentler treatment below.
  strip_all(memory);
  if (exists_follow(memory / "knowledge")) {
    for (const auto& p : list_markdown_files(memory / "knowledge")) {
      auto warn = [&](const std::string& e) {
        log::warn("[Migration] knowledge frontmatter cleanup failed for {}: {}", quoted_path(p), e);
      };
      auto text = read_utf8_file(p);
      if (!text.ok()) {
        warn(text.error());
        continue;
      }
      if (!unicode::trim_start(*text).starts_with("---")) continue;
      auto split = split_note_front_matter(*text);
      // No description and an unchanged body mean that the splitter recognised no front matter,
      // although the text starts with "---". The plain strip then takes the block off, or warns if
      // it is not closed.
      if (!split.description && split.body == *text) {
        auto r = strip_front_matter_file(p);
        if (!r.ok())
          warn(r.error());
        else if (*r)
          ++count;
        continue;
      }
      // Rendering from description and body alone keeps the description and drops every other key.
      const std::string rendered = render_note_front_matter(split.description, split.body);
      if (rendered == *text) continue;
      if (auto st = write_note_file_text(p, rendered); st)
        ++count;
      else
        warn(st.error());
    }
  }
  if (exists_follow(memory / "notes")) strip_all(memory / "notes");
  // Written last, so a pass cut short runs again at the next start. Files that only gave a warning
  // do not hold it back.
  if (auto st = write_marker(memory / ".migrated_v3_no_frontmatter"); !st)
    return err("Failed to write strip-frontmatter marker: " + st.error());
  if (count > 0) log::info("[Migration] Stripped frontmatter from {} memory file(s)", count);
  return count;
}

// Rewrites the knowledge notes that still carry one of two retired keys. It has no marker and runs
// at every start, so it first looks for the keys and leaves all other notes alone.
Result<std::size_t> clean_retired_learning_front_matter() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  const fs::path knowledge = data / "memory" / "knowledge";
  if (!exists_follow(knowledge)) return std::size_t{0};
  auto entries = list_folder(knowledge);
  if (!entries.ok()) return err("Failed to read knowledge directory: " + entries.error());
  std::size_t count = 0;
  for (const auto& p : *entries) {
    if (!is_regular_no_follow(p) || !is_note_file(p)) continue;
    auto warn = [&](const std::string& e) {
      log::warn("[Migration] legacy knowledge learning frontmatter cleanup failed for {}: {}", quoted_path(p), e);
    };
    auto text = read_utf8_file(p);
    if (!text.ok()) {
      warn(text.error());
      continue;
    }
    const std::string_view t = unicode::trim_start(*text);
    if (!t.starts_with("---")) continue;
    const auto close = t.find("\n---", 3);
    if (close == std::string_view::npos) continue;
    bool retired = false;
    // The block runs from behind the opening "---" to the closing line, so its first line is
    // normally empty; having no colon, it is skipped.
    std::string_view block = t.substr(3, close - 3);
    while (!block.empty() && !retired) {
      auto end = block.find('\n');
      std::string_view line = block.substr(0, end);
      // The block is shortened before any continue, so each turn uses up a line and the loop ends.
      block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = unicode::trim(line.substr(0, colon));
      retired = key == "learning_enabled" || key == "learning_preference";
    }
    if (!retired) continue;
    auto split = split_note_front_matter(*text);
    // Unlike the one-time strip, this step leaves a block it cannot parse as it is and only warns.
    if (!split.description && split.body == *text) {
      warn("legacy learning frontmatter could not be parsed");
      continue;
    }
    const std::string rendered = render_note_front_matter(split.description, split.body);
    // Equal text means that there is nothing to change; skipping the write leaves the file
    // untouched and uncounted.
    if (rendered == *text) continue;
    if (auto st = write_note_file_text(p, rendered); st)
      ++count;
    else
      warn(st.error());
  }
  if (count > 0) log::info("[Migration] Cleaned retired learning frontmatter from {} knowledge note(s)", count);
  return count;
}

// Saves the strip marker out of the old folder, then deletes that folder. It must follow
// strip_legacy_front_matter, which still looks for the marker there.
Result<bool> migrate_dedirezu_markers() {
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  const fs::path legacy = memory / ".dedirezu";
  if (!exists_follow(legacy)) return false;
  const fs::path old_marker = legacy / ".migrated_v3_no_frontmatter";
  const fs::path marker = memory / ".migrated_v3_no_frontmatter";
  // A marker already in the root is enough; the old one then goes with its folder.
  if (exists_follow(old_marker) && !exists_follow(marker)) {
    if (::rename(old_marker.c_str(), marker.c_str()) == 0) {
      log::debug("[Migration] Moved legacy strip-frontmatter marker to root");
    } else {
      // The rename error is kept before write_marker can change it. Since a marker is empty,
      // writing a new one is as good as a copy.
      const std::string r = os_text();
      if (auto st = write_marker(marker); !st) {
        log::warn("[Migration] Failed to preserve legacy marker (rename: {}, copy: {})", r, st.error());
      } else {
        ::unlink(old_marker.c_str());
        log::debug("[Migration] Copied legacy strip-frontmatter marker to root (rename failed: {})", r);
      }
    }
  }
  std::error_code ec;
  // The deletion is recursive and takes whatever else the folder holds, which is why the marker is
  // dealt with first.
  fs::remove_all(legacy, ec);
  if (ec) return err("Failed to remove legacy .dedirezu/ dir: " + os_error_text(ec));
  log::info("[Migration] Retired memory/.dedirezu/ subdirectory");
  return true;
}

// Reads the number out of a name such as user.12.backup.md, which has 17 characters: less 5 for
// "user." and 10 for ".backup.md" leaves the 2 of "12". One leading plus sign is tolerated; a name
// without a valid number gives nothing.
std::optional<std::pair<std::uint64_t, fs::path>> parse_core_backup_entry(std::string_view kind,
                                                                          const fs::path& entry) {
  const std::string name = entry.filename().string();
  const std::string prefix = std::string(kind) + ".";
  if (!unicode::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".backup.md") || name.size() <= 9)
    return std::nullopt;
  // Without this test the subtraction below would wrap round for user.backup.md, where prefix and
  // ending share a dot.
  if (name.size() < prefix.size() + 10) return std::nullopt;
  std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 10);
  if (number.starts_with('+')) number.erase(0, 1);
  // The largest 64-bit value has 20 digits, so a longer number is refused outright.
  if (number.empty() || number.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. After
    // 1844674407370955161 a final 5 still fits, while a 6 lowers the limit to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::make_pair(value, entry);
}

// Moves the core backups from the memory root to their own folder and then thins them out there.
// With none in the root it returns early, so neither the folder is created nor old backups pruned.
Result<std::size_t> relocate_core_backups() {
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  auto entries = list_folder(memory);
  if (!entries.ok()) return std::size_t{0};
  std::vector<fs::path> candidates;
  for (const auto& e : *entries) {
    const std::string name = e.filename().string();
    if (is_regular_no_follow(e) && unicode::is_valid_utf8(name) && is_legacy_core_backup_name(name))
      candidates.push_back(e);
  }
  if (candidates.empty()) return std::size_t{0};
  const fs::path backups = memory / ".veziz-avovaz" / "agent" / "backups" / "core";
  if (auto st = create_private_dir(backups); !st)
    return err("Failed to create core backup dir: " + plain_error(st.error()));
  std::size_t moved = 0;
  for (const auto& c : candidates) {
    const fs::path target = backups / c.filename();
    // Plain rename replaces a backup of the same name in the target folder.
    if (::rename(c.c_str(), target.c_str()) == 0) {
      ++moved;
      continue;
    }
    const std::string r = os_text();
    auto text = read_file(c);
    // When the rename fails, the content is copied instead, and the source is removed only after
    // the copy is written. A failed copy leaves the backup in the root, to be found again at the
    // next start.
    Status copied = text.ok() ? atomic_write_file(target, *text) : Status(err(text.error()));
    if (!copied) {
      log::warn("[Migration] Failed to relocate legacy core backup {} (rename: {}, copy: {})", quoted_path(c), r,
                copied.error());
      continue;
    }
    ::unlink(c.c_str());
    ++moved;
  }
  // Pruning covers the whole folder, not just the files moved now, and treats the two kinds apart,
  // so many backups of one cannot push out those of the other.
  for (const char* kind : {"user", "preference"}) {
    auto listed = list_folder(backups);
    if (!listed.ok()) continue;
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    for (const auto& e : *listed)
      if (auto b = parse_core_backup_entry(kind, e)) found.push_back(*b);
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // With the highest number first, index 5 is the sixth file: of backups 1 to 7, numbers 2 and 1
    // are deleted.
    for (std::size_t i = 5; i < found.size(); ++i) ::unlink(found[i].second.c_str());
  }
  return moved;
}

// Turns user.md into a knowledge note, once per data folder.
Result<bool> move_user_md_to_knowledge() {
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  const fs::path marker = memory / ".user_moved_to_knowledge_v07";
  if (exists_follow(marker)) return false;
  const fs::path user = memory / "user.md";
  if (!exists_follow(user)) {
    (void)write_marker(marker);
    return false;
  }
  auto text = read_utf8_file(user);
  if (!text.ok()) return err("Failed to read user.md: " + text.error());
  // Only the body is carried over; the new note gets the fixed description below instead of its
  // old front matter.
  const std::string body = split_note_front_matter(*text).body;
  const fs::path knowledge = memory / "knowledge";
  if (auto st = create_private_dir(knowledge); !st)
    return err("Failed to create knowledge dir: " + plain_error(st.error()));
  DOVIZE_TRY_ASSIGN(auto name, unique_markdown_file_name(knowledge, "About Me", std::nullopt));
  const std::string file = render_note_front_matter(
      std::string("Tell ZI Vavev who you are, what you do, and how you usually introduce yourself. It uses this "
                  "information to generate more accurate replies for you."),
      body);
  // The note is written before user.md is removed and the marker comes last, so a failed write
  // loses no text and leaves the step open.
  if (auto st = atomic_create_file(knowledge / name, file); !st)
    return err("Failed to write " + name + " into knowledge base: " + st.error());
  if (::unlink(user.c_str()) != 0) return err("Failed to remove user.md after move: " + os_text());
  if (auto st = write_marker(marker); !st) return err("Failed to write user-moved marker: " + st.error());
  log::info("[Migration] Moved user.md into knowledge base as knowledge/{}", name);
  return true;
}

namespace {

// Logs one step at a level that fits its result: a warning for an error, debug for nothing done,
// info for work done. A bool tells that by itself, a count by being above zero.
template <class T>
void log_step(const Result<T>& r, const std::string& done, const std::string& nothing, const std::string& failed) {
  if (!r.ok()) {
    log::warn("[Startup] {}{}", failed, r.error());
    return;
  }
  bool did;
  if constexpr (std::is_same_v<T, bool>)
    did = *r;
  else
    did = *r > 0;
  if (!did) {
    log::debug("[Startup] {}", nothing);
    return;
  }
  std::string line = done;
  if constexpr (!std::is_same_v<T, bool>) {
    // For a count the text must contain "{n}"; without it find gives npos and replace throws
    // std::out_of_range. With 3, "Migrated {n} legacy" becomes "Migrated 3 legacy".
    const auto at = line.find("{n}");
    line.replace(at, 3, std::to_string(*r));
  }
  log::info("[Startup] {}", line);
}

}  // namespace

// A step that returns an error does not stop the next ones, but an exception ends the whole run;
// it is logged here and goes no further.
void run_startup_note_migrations(const platform::AppHandle& app) {
  try {
    // Must come before the strip: the renames read titles from front matter, and notes moved into
    // knowledge keep their description there, whereas the strip would take the whole block off in
    // the old notes folder.
    log_step(ensure_memory_tree(), "Migrated {n} legacy note(s) to title-based filenames",
             "No legacy notes needed migration", "Note migration failed: ");
    log_step(strip_legacy_front_matter(), "Stripped frontmatter from {n} memory file(s)",
             "No frontmatter needed stripping", "Frontmatter strip failed: ");
    log_step(clean_retired_learning_front_matter(), "Cleaned retired learning frontmatter from {n} knowledge note(s)",
             "No retired knowledge-note learning frontmatter to clean",
             "Knowledge-note learning frontmatter cleanup failed: ");
    log_step(migrate_dedirezu_markers(), "Retired legacy memory/.dedirezu/ subdir", "No .dedirezu/ subdir to retire",
             ".dedirezu/ retirement failed: ");
    log_step(relocate_core_backups(), "Relocated {n} legacy core backup(s) to .veziz-avovaz/agent/backups/core/",
             "No legacy core backups to relocate", "Core backup relocation failed: ");
    log_step(move_user_md_to_knowledge(), "Moved user.md into the knowledge base",
             "user.md move skipped (none/already done)", "user.md move failed: ");
    auto data = config_dir();
    if (!data.ok()) {
      log::warn("[Startup] Default knowledge templates seed failed: {}", data.error());
      return;
    }
    auto seeded = init_memory_store(*data);
    if (!seeded.ok()) {
      log::warn("[Startup] Default knowledge templates seed failed: {}", seeded.error());
    } else if (*seeded) {
      log::info("[Startup] Seeded default knowledge templates at {}", quoted_path(**seeded));
      // The event is sent only when templates were really added and there is a valid handle to
      // send it through.
      if (app.valid()) app.emit("memory-changed", Json::object());
    } else {
      log::debug("[Startup] Default knowledge templates seed skipped");
    }
  } catch (const std::exception& e) {
    log::error("[Startup] Note migrations stopped: {}", e.what());
  } catch (...) {
    log::error("[Startup] Note migrations stopped");
  }
}

namespace {

// dictionary.json.bak, else the first free dictionary.json.bak.N (N from 2):
// an earlier backup is never replaced.
Status retire_legacy_dictionary(const fs::path& data) {
  const fs::path legacy = data / "dictionary.json";
  for (int n = 1; n <= 1000; ++n) {
    const fs::path name =
        data / (n == 1 ? std::string("dictionary.json.bak") : "dictionary.json.bak." + std::to_string(n));
    if (rename_no_replace(legacy, name)) return ok_status();
    // Only a taken name is worth another try; any other error would come back for each further
    // name.
    if (errno != EEXIST) return err(os_text());
  }
  return err("no free backup name");
}

}  // namespace

// Converts the old dictionary only if dictionary.md does not exist yet, so entries already there
// are not overwritten. False means that there was nothing to convert.
Result<bool> migrate_legacy_dictionary() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  const fs::path legacy = data / "dictionary.json";
  if (!exists_follow(legacy)) {
    log::debug("[Migration] No legacy dictionary.json found, skipping migration");
    return false;
  }
  DOVIZE_TRY_ASSIGN(auto memory, ensure_memory_dir());
  const fs::path target = memory / "dictionary.md";
  if (exists_follow(target)) {
    log::debug("[Migration] dictionary.md already exists, skipping migration");
    return false;
  }
  log::info("[Migration] Starting migration from dictionary.json to dictionary.md");
  auto text = read_utf8_file(legacy);
  if (!text.ok()) return err("Failed to read legacy dictionary: " + text.error());
  std::vector<config::DictionaryEntry> entries;
  // A blank file is not handed to the parser; it counts as a dictionary without entries and gives
  // an empty dictionary.md.
  if (!unicode::is_blank(*text)) {
    auto parsed = config::dictionary_entries_from_text(*text);
    if (!parsed.ok()) return err("Failed to parse legacy dictionary JSON: " + parsed.error());
    entries = std::move(*parsed);
  }
  std::string content;
  for (const auto& e : entries) {
    std::string line = e.term;
    // Empty parts are left out with their separators: term a with replacement b gives "a → b", and
    // a alone gives just "a".
    if (e.replacement && !e.replacement->empty()) line += kArrow + *e.replacement;
    if (e.note && !e.note->empty()) line += "\xef\xbc\x88" + *e.note + "\xef\xbc\x89";
    content += line + "\n";
  }
  // Written before the old file is set aside, so a failure here leaves dictionary.json in place
  // for another attempt.
  if (auto st = atomic_write_file(target, content); !st) return err("Failed to write new dictionary.md: " + st.error());
  log::info("[Migration] Migration completed: {} entries migrated to dictionary.md", entries.size());
  // A failed rename is only a warning, because the new file is complete; run_memory_migrations
  // tries it again when it finds both files.
  if (auto bak = retire_legacy_dictionary(data); !bak)
    log::warn("[Migration] Failed to rename legacy dictionary to .bak: {}", bak.error());
  else
    log::info("[Migration] Legacy dictionary.json renamed to dictionary.json.bak");
  return true;
}

void run_memory_migrations() {
  run_attachment_migrations();
  auto data = config_dir_path();
  // Tested before ensure_memory_dir, so that nothing is created for a data folder without an old
  // dictionary.
  if (!data.ok() || !exists_follow(*data / "dictionary.json")) return;
  auto memory = ensure_memory_dir();
  // If both files exist, dictionary.md wins and the old one is set aside without merging its
  // entries.
  if (memory.ok() && exists_follow(*memory / "dictionary.md")) {
    if (auto st = retire_legacy_dictionary(*data); !st)
      log::warn("[Migration] Failed to backup legacy dictionary: {}", st.error());
    else
      log::info("[Migration] Backed up existing legacy dictionary.json to dictionary.json.bak");
    return;
  }
  auto migrated = migrate_legacy_dictionary();
  if (!migrated.ok())
    log::error("[Migration] Dictionary migration failed: {}", migrated.error());
  else if (*migrated)
    log::info("[Migration] Dictionary migration completed successfully");
  else
    log::debug("[Migration] Dictionary migration skipped");
}

}  // namespace dovize::memory
