/*
 * Turns note ids and titles into files of the memory folder and carries out the changes to that
 * tree. A lookup strips the id's prefix, chooses the folders to search and accepts a candidate
 * only after checking its type, name and real location. For a write, write_root_of picks the
 * folder the change is confined to, the data folder's lock is taken, and the core writer replaces
 * or creates the file, each failed step getting its own text. This code keeps no state between
 * calls.
 */
#include "memory/storage.hpp"

#include "core/data_folder_lock.hpp"

#include "core/json/errors.hpp"

#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/text_util.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>

namespace dovize::memory {

namespace {

Result<fs::path> ensure_folder(const fs::path& path, const char* failure, const char* created) {
  if (exists_no_follow(path)) return path;
  if (auto st = create_private_dir_in_store(path); !st) {
    // The caller's own text replaces the general one, so "Failed to create private directory: X"
    // comes out as "Failed to create memory directory: X" instead of carrying both prefixes.
    std::string text = st.error();
    constexpr std::string_view kPrefix = "Failed to create private directory: ";
    if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
    return err(std::string(failure) + text);
  }
  log::debug("[Memory] {}{}", created, path.string());
  return path;
}

// Splits at "/" and tells whether a segment is exactly "..".
bool has_dot_dot_segment(std::string_view s) {
  std::size_t start = 0;
  // "<=" lets the empty segment after a final slash be looked at, and substr accepts a start equal
  // to the size. For "a/.." the segments are "a" and "..", which gives true; "a..b" is one segment
  // and gives false.
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (s.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string strip_md(std::string_view s) {
  if (s.ends_with(".md")) s.remove_suffix(3);
  return std::string(s);
}

}  // namespace

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists_follow(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<fs::path> ensure_memory_dir() {
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  return ensure_folder(data / "memory", "Failed to create memory directory: ", "Created memory directory: ");
}

Result<fs::path> ensure_knowledge_dir() {
  DOVIZE_TRY_ASSIGN(auto root, ensure_memory_dir());
  return ensure_folder(root / "knowledge", "Failed to create knowledge directory: ", "Created knowledge directory: ");
}

// Works in a fixed order: forbidden characters, outer blanks, leading dots, length, then reserved
// names. "..a/b" becomes "..a_b" and then "a_b"; the dots go because note_file_name refuses a name
// that starts with one.
std::string note_title_to_file_stem(std::string_view title) {
  std::string mapped;
  mapped.reserve(title.size());
  for_each_code_point(title, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        mapped += '_';
        return;
      default:
        break;
    }
    // Control characters turn into blanks rather than underscores, so those at either end
    // disappear with the trim below.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
      mapped += ' ';
    else
      mapped.append(bytes);
  });
  std::string_view t = unicode::trim(mapped);
  // Covers an empty title as well as one of dots only, and guarantees that remove_prefix below
  // gets a real position.
  if (t.find_first_not_of('.') == std::string_view::npos) return "untitled";
  t.remove_prefix(t.find_first_not_of('.'));
  std::string stem(unicode::take_code_points(t, 100));
  // The lower-case copy serves the comparison only: "Index" becomes "Index (note)", while "Index
  // 2" passes as it is.
  const std::string lower = unicode::to_lower(stem);
  if (lower == "index" || lower == "memory" || lower == "dedirezu" || lower == "dictionary" || lower == "preference")
    stem += " (note)";
  return stem;
}

namespace {

// The core file names are refused only outside the knowledge folder and only in this exact
// spelling. The extension is case-sensitive too: "a.b.md" is a note, "a.MD" is not.
bool note_file_name(std::string_view name, bool in_knowledge) {
  if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) return false;
  if (name.front() == '.') return false;
  if (!in_knowledge && (name == "user.md" || name == "dictionary.md" || name == "preference.md" || name == "style.md"))
    return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "md";
}

}  // namespace

// Judges the path by its text alone, without touching the disk. Only the direct parent is tested
// for a leading dot, not the folders above it.
bool is_note_file(const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().string();
  const fs::path parent = path.parent_path();
  const std::string parent_name = parent.has_filename() ? parent.filename().string() : std::string();
  if (unicode::is_valid_utf8(parent_name) && !parent_name.empty() && parent_name.front() == '.' && parent_name != "." &&
      parent_name != "..")
    return false;
  return note_file_name(name, parent_name == "knowledge");
}

bool is_knowledge_note_name(std::string_view name) {
  // The length 2 is needed to put the NUL into the searched set; a plain literal would end before
  // it.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && note_file_name(name, true);
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      const std::string s = c.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

std::optional<fs::path> resolve_note_candidate(const fs::path& base, std::string_view relative) {
  // A leading slash has to be refused before the joins below, because operator/ drops the base
  // when its right side is absolute.
  if (relative.find('\0') != std::string_view::npos || relative.starts_with('/') || has_dot_dot_segment(relative))
    return std::nullopt;
  const std::string name = strip_md(relative);
  std::error_code ec;
  const fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  // The literal name comes first and may lead into a subfolder; the second try treats it as a
  // title. "a/b" is looked up as "a/b.md", then as "a_b.md".
  for (const auto& candidate : {base / (name + ".md"), base / (note_title_to_file_stem(name) + ".md")}) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_note_file(candidate)) continue;
    // The lstat above refuses only a link in the last component; the canonical path also reveals a
    // linked folder on the way that leads out of the base.
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec || !path_lies_within(canonical, canonical_base)) continue;
    return candidate;
  }
  return std::nullopt;
}

// Creates the memory folder as a side effect. The id "memory/knowledge/Plan.md" loses "memory/",
// then "knowledge/" selects the folder, and "Plan.md" is resolved there alone.
Result<fs::path> find_note_file(std::string_view id) {
  DOVIZE_TRY_ASSIGN(auto root, ensure_memory_dir());
  const fs::path knowledge = root / "knowledge";
  const fs::path notes = root / "notes";
  auto not_found = [&] { return err("Note '" + std::string(id) + "' not found"); };
  const std::string_view trimmed = unicode::trim(id);
  if (id.find('\0') != std::string_view::npos || trimmed.starts_with('/') || has_dot_dot_segment(trimmed))
    return not_found();
  std::string_view s = trimmed;
  while (s.starts_with("./")) s.remove_prefix(2);
  if (s.starts_with("memory/")) s.remove_prefix(7);
  std::vector<std::pair<fs::path, std::string_view>> lookups;
  if (s.starts_with("knowledge/")) {
    lookups.emplace_back(knowledge, s.substr(10));
  } else if (s.starts_with("notes/")) {
    lookups.emplace_back(notes, s.substr(6));
  } else if (!trimmed.starts_with("memory/")) {
    lookups = {{knowledge, s}, {root, s}, {notes, s}};
  } else {
    // An id that began with "memory/" reads as a path from the root, so the root is tried before
    // knowledge, and notes is left out.
    lookups = {{root, s}, {knowledge, s}};
  }
  for (const auto& [base, rest] : lookups)
    if (auto found = resolve_note_candidate(base, rest)) return *found;
  return not_found();
}

Result<std::string> unique_markdown_file_name(const fs::path& folder, std::string_view stem,
                                              const std::optional<fs::path>& same_file) {
  const std::string first = std::string(stem) + ".md";
  if (!exists_no_follow(folder / first)) return first;
  // A note that is saved again under its own title must not be pushed to "{stem} 2.md" by its own
  // file.
  if (same_file) {
    std::error_code ec;
    // Canonical forms make two spellings of one file equal; where that fails, for instance on a
    // dangling link, the path as given is compared.
    fs::path a = fs::canonical(folder / first, ec);
    if (ec) a = folder / first;
    fs::path b = fs::canonical(*same_file, ec);
    if (ec) b = *same_file;
    if (paths_equal(a, b)) return first;
  }
  // Together with the plain name these are the 20 attempts of the error text. With "Plan.md" and
  // "Plan 2.md" taken the result is "Plan 3.md". The name is free only at the time of the test;
  // nothing reserves it.
  for (int n = 2; n <= 20; ++n) {
    std::string name = std::string(stem) + " " + std::to_string(n) + ".md";
    if (!exists_no_follow(folder / name)) return name;
  }
  return err("Cannot find a unique filename for '" + std::string(stem) + "' after 20 attempts");
}

Result<DataFolderHold> hold_store_data_folder(const fs::path& data_folder) {
  auto data = data_folder.empty() ? config_dir_path() : Result<fs::path>(data_folder);
  if (!data.ok()) return DataFolderHold();
  return hold_data_folder(*data);
}

namespace {

Status atomic_write(const fs::path& path, std::string_view bytes, bool no_replace, const fs::path& data_folder,
                    const std::function<void(int fd)>& before_move) {
  if (!path.has_filename() || !path.has_parent_path()) return err("Invalid path: no parent directory");
  AtomicWriteOptions options;
  options.uuid_temp_name = true;
  options.no_replace = no_replace;
  options.before_move = before_move;
  const fs::path root = write_root_of(path, data_folder);
  // Kept in a local until the function returns, so the lock spans the whole write.
  auto folder = hold_store_data_folder(data_folder);
  if (!folder.ok()) {
    // Another program's hold is told as it is, in the user's words.
    if (data_folder_busy(folder.error())) return std::move(folder).take_error();
    return err("Failed to write " + path.string() + ": " + folder.error());
  }
  // An empty root means a path outside the data folder, or no data folder at all, and then the
  // write is not confined.
  auto failure = root.empty() ? replace_file_atomic(path, bytes, options)
                              : replace_file_atomic_beneath(root, path, bytes, options);
  if (!failure) return ok_status();
  const std::string temp = failure->temp_path.string();
  std::string cause = failure->detail;
  switch (failure->step) {
    case AtomicWriteStep::no_parent:
      return err("Invalid path: no parent directory");
    case AtomicWriteStep::create_temp:
      return err("Failed to create temp file " + temp + ": " + cause);
    case AtomicWriteStep::write:
      if (auto at = cause.rfind(" at path "); at != std::string::npos) cause.erase(at);
      return err("Failed to write temp file " + temp + ": " + cause);
    case AtomicWriteStep::sync:
      return err("Failed to sync temp file " + temp + ": " + cause);
    case AtomicWriteStep::rename:
      return err("Failed to rename temp file to " + path.string() + ": " + cause);
  }
  return err(cause);
}

}  // namespace

fs::path write_root_of(const fs::path& path, const fs::path& data_folder) {
  auto data = data_folder.empty() ? config_dir_path() : Result<fs::path>(data_folder);
  if (!data.ok()) return {};
  // Paths are built from the data folder as named, or from its real path.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*data, ec);
  // The narrower folders come before the data folder itself: a file below "memory" gets "memory"
  // as its root, while a file directly in the data folder gets the data folder.
  for (const fs::path& base : {*data, ec ? *data : real})
    for (const fs::path& root : {base / "memory", base / "skills", base})
      if (lies_beneath(root, path)) return root;
  return {};
}

namespace {

bool done(int e) {
  if (e == 0) return true;
  errno = e;
  return false;
}

}  // namespace

bool remove_file_in_store(const fs::path& path, const fs::path& data_folder) {
  const fs::path root = write_root_of(path, data_folder);
  return done(root.empty() ? EXDEV : unlink_beneath(root, path));
}

bool rename_in_store(const fs::path& from, const fs::path& to, unsigned flags, const fs::path& data_folder) {
  const fs::path root = write_root_of(from, data_folder);
  // Both ends need the same root, so a move from the skills folder to the memory folder is refused
  // even on one file system.
  if (root.empty() || write_root_of(to, data_folder) != root) return done(EXDEV);
  return done(rename_beneath(root, from, to, flags));
}

Status create_private_dir_in_store(const fs::path& folder, const fs::path& data_folder) {
  const fs::path root = write_root_of(folder, data_folder);
  if (root.empty()) return create_private_dir(folder);
  if (const int e = make_dirs_beneath(root, folder, 0700))
    return err("Failed to create private directory: " + os_error_text(e));
  return ok_status();
}

Status atomic_write_file(const fs::path& path, std::string_view bytes, const fs::path& data_folder,
                         const std::function<void(int fd)>& before_move) {
  return atomic_write(path, bytes, false, data_folder, before_move);
}
Status atomic_create_file(const fs::path& path, std::string_view bytes,
                          const std::function<void(int fd)>& before_move) {
  return atomic_write(path, bytes, true, {}, before_move);
}

// The id "chat:42/é" becomes "chat-42--", loses the outer dashes and ends as "chat-42-" plus eight
// hex digits. The result is at most 69 characters: 60, a dash and 8.
std::string episode_file_stem(std::string_view episode_id) {
  std::string s;
  for (unsigned char c : episode_id) {
    // Multi-byte characters become one "-" each.
    if ((c & 0xC0) == 0x80) continue;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    s += keep ? static_cast<char>(c) : '-';
  }
  const auto b = s.find_first_not_of('-');
  s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of('-') - b + 1);
  if (s.empty()) s = "episode";
  if (s.size() > 60) s.resize(60);
  // The hash is taken from the untouched id, which keeps "a:b" and "a/b" apart although both read
  // "a-b".
  return s + "-" + sha256_hex(episode_id).substr(0, 8);
}

fs::path episode_summary_path(const fs::path& data_folder, std::string_view stem) {
  return data_folder / "memory" / ".veziz-avovaz" / "agent" / "summaries" / (std::string(stem) + ".md");
}

bool path_has_parent_segment(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return has_dot_dot_segment(s);
}

std::optional<std::string> url_scheme_of(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return unicode::ascii_lower(scheme);
}

std::string quoted_path(const fs::path& path) { return json::debug_quoted(path.string()); }
std::string quoted_text(std::string_view text) { return json::debug_quoted(text); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace dovize::memory
