/*
 * Turns a path text into a typed target or a refusal. resolve_agent_path screens the text, matches
 * schemes and bare words, and joins what is left to the memory, skills or home folder. The result
 * is then judged twice: classify_data_path goes by its spelling, classify_real_path by where its
 * folders really lead once symlinks are resolved. The remaining functions answer narrower
 * questions about a path or a command text, and most of them share the same textual comparison of
 * components.
 */
#include "agent/path_utils.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>
#include "core/unicode.hpp"
#include "memory/skills/store.hpp"

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string path_text(const fs::path& p) { return unicode::to_well_formed_utf8(p.native()); }

AgentPath target(AgentPath::Kind kind) { return AgentPath{kind, {}, {}, {}}; }
AgentPathError refusal(AgentPathError::Kind kind, std::string detail) {
  return AgentPathError{kind, std::move(detail)};
}
AgentPathError read_only(std::string detail) { return refusal(AgentPathError::Kind::ReadOnly, std::move(detail)); }

// The components of `path` below `folder` (both lexical), or nothing.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& folder) {
  // The folder itself yields an empty list, which differs from nothing: callers that test only for
  // a value count the folder as inside. With folder "/data/skills", the path "/data/skills//x/"
  // gives {"x"} and "/data/skills2" gives nothing.
  std::string p = slashes(path_text(path));
  std::string f = slashes(path_text(folder));
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // The closing slash makes the match end at a component border; the root "/" already has it.
  std::string prefix = f.ends_with('/') ? f : f + "/";
  std::string rest;
  if (p.starts_with(prefix)) {
    rest = p.substr(prefix.size());
  } else {
    std::string trimmed = p;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed != f) return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    // Skips the empty pieces that doubled or trailing slashes leave.
    if (slash > start) parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// An empty list is the skills folder itself, which is not writable; the voice_assistant folder
// itself is.
bool skills_write_allowed(const std::vector<std::string>& below) {
  return !below.empty() && below.front() == "voice_assistant";
}

// The path with its folder chain resolved: the deepest existing ancestor of
// the parent canonicalised, the rest appended; the last component as written.
fs::path real_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // A trailing slash would make filename() empty and parent_path() the folder itself, so it is cut
  // first. Paths such as "memory/." arrive here in that form after normalising.
  std::string text = normal.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  normal = fs::path(text);
  if (!normal.has_parent_path() || normal == normal.root_path()) return normal;
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(normal.parent_path(), ec);
  if (ec) return normal;
  // A symlink in the last place keeps its own name, so the result tells where the entry lies, not
  // where it points.
  return parent / normal.filename();
}

// Unlike real_form, this resolves the last component too. It serves the store folders, which must
// be compared in their final form.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<fs::path> agent_home_dir() {
  const char* home = std::getenv("HOME");
  // A relative or empty HOME is passed over in favour of the user database.
  if (home && home[0] == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // The entry's strings live in the buffer, so ERANGE means it was too small. From 16384 bytes it
  // doubles up to six times, to 1 MiB; if that fails too, no home is reported.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && found->pw_dir[0] == '/') return fs::path(found->pw_dir);
  return std::nullopt;
}

std::string AgentPathError::text() const {
  switch (kind) {
    case Kind::Traversal:
      return "Path traversal not allowed: " + detail;
    case Kind::ReadOnly:
      return "Cannot write to read-only path: " + detail;
    case Kind::UnknownPath:
      return "Unknown path: " + detail;
    case Kind::OutsideSandbox:
      return "Path outside sandbox: " + detail;
  }
  return detail;
}

fs::path memory_dir_of(const fs::path& data_dir) { return data_dir / "memory"; }
fs::path skills_dir_of(const fs::path& data_dir) { return data_dir / "skills"; }
fs::path knowledge_asset_imports_dir(const fs::path& data_dir) {
  return memory_dir_of(data_dir) / ".system" / "knowledge-asset-imports";
}

bool is_same_or_under(const fs::path& path, const fs::path& folder) {
  // Purely textual: neither ".." nor symlinks are resolved. "/data/memory/a" is under
  // "/data/memory", "/data/memory2" is not.
  std::string p = slashes(path_text(path));
  std::string f = slashes(path_text(folder));
  std::string prefix = f.ends_with('/') ? f : f + "/";
  if (p.starts_with(prefix)) return true;
  std::string trimmed = f;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return p == trimmed;
}

std::optional<std::string> strip_root_segment(std::string_view text, std::string_view root) {
  std::string t = slashes(text);
  std::string r = slashes(root);
  if (!t.starts_with(r)) return std::nullopt;
  // Swapping separators keeps the length, so an offset found in the converted text also fits the
  // original, whose backslashes stay in the result.
  std::string_view rest = text.substr(r.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // "." lets the caller join the result and get the root folder itself.
  if (rest.empty()) return std::string(".");
  return std::string(rest);
}

std::optional<std::string> reject_unsafe_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string("Path contains null byte");
  // Refuses two dots anywhere, so a plain name like "notes..md" fails too; has_parent_segment
  // objects only to a whole ".." component.
  if (text.find("..") != std::string_view::npos) return std::string("Path traversal (..) not allowed");
  return std::nullopt;
}

bool has_parent_segment(std::string_view text) {
  // Converting first means "a\..\b" is caught as well as "a/../b".
  std::string t = slashes(text);
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t slash = t.find('/', start);
    if (slash == std::string::npos) slash = t.size();
    if (std::string_view(t).substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

bool host_path_mentioned(std::string_view command) {
  // The Chinese phrases match anywhere in the text, since Chinese puts no spaces between words.
  // The English ones must be whole words: "profile" does not match "file", and so "files" is
  // listed separately.
  static constexpr std::array<std::string_view, 11> kChinese = {"文件", "文件夹", "目录", "路径", "桌面",    "下载",
                                                                "文稿", "访达",   "磁盘", "硬盘", "截图文件"};
  static constexpr std::array<std::string_view, 10> kWords = {
      "file", "files", "path", "disk", "folder", "finder", "desktop", "directory", "downloads", "documents"};
  return mentions_any(command, kChinese, kWords);
}

bool mentions_any(std::string_view text, std::span<const std::string_view> phrases,
                  std::span<const std::string_view> words) {
  // Only the text is lowered, so callers must pass phrases and words in lower case.
  const std::string lower = unicode::to_lower(text);
  for (auto phrase : phrases)
    if (lower.find(phrase) != std::string::npos) return true;
  std::size_t i = 0;
  while (i < lower.size()) {
    // Bytes outside ASCII letters and digits separate words, so an English word set directly
    // between Chinese characters is still found.
    if (!is_ascii_alnum(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && is_ascii_alnum(lower[j])) ++j;
    const std::string_view word(lower.data() + i, j - i);
    if (std::find(words.begin(), words.end(), word) != words.end()) return true;
    i = j;
  }
  return false;
}

bool is_protected_memory_path(const fs::path& path, const fs::path& data_dir) {
  // The two asset folders are protected with everything in them. Elsewhere below memory a
  // component with a leading dot at any depth is enough, as in "memory/a/.b/c"; this also covers
  // the import folder under ".system". The memory folder itself has no components below it and is
  // not protected.
  fs::path knowledge = memory_dir_of(data_dir) / "knowledge";
  for (const char* managed : {"assets", ".assets"})
    if (components_below(path, knowledge / managed)) return true;
  auto below = components_below(path, memory_dir_of(data_dir));
  if (!below) return false;
  return std::any_of(below->begin(), below->end(),
                     [](const std::string& c) { return unicode::is_valid_utf8(c) && !c.empty() && c.front() == '.'; });
}

Result<std::string> voice_assistant_skill_dir_name(const fs::path& path, const fs::path& data_dir) {
  auto below = components_below(path, skills_dir_of(data_dir) / "voice_assistant");
  if (!below) return err("Path must be under skills/voice_assistant/");
  // "skills/voice_assistant/x/SKILL.md" leaves {"x", "SKILL.md"} and returns "x"; a file one
  // folder deeper leaves three and is refused.
  if (below->size() != 2)
    return err(
        "Path must be exactly skills/voice_assistant/<dir>/SKILL.md (bundled resources like scripts/ are "
        "not supported yet). Got " +
        std::to_string(below->size()) + " segment(s).");
  // Dumping as JSON quotes and escapes the name; the replace handler keeps invalid UTF-8 from
  // throwing.
  if ((*below)[1] != "SKILL.md")
    return err("Last path segment must be 'SKILL.md'. Got: " +
               nlohmann::json((*below)[1]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!unicode::is_valid_utf8((*below)[0])) return err("Skill directory name must be valid UTF-8");
  return (*below)[0];
}

// Works on the text as given, without resolving it: "skills/voice_assistant/foo/SKILL.md" looks up
// "foo", while a leading slash or backslashes do not match. The skills are loaded only once a name
// has been found.
bool is_user_voice_assistant_skill_path(std::string_view text) {
  constexpr std::string_view kPrefix = "skills/voice_assistant/";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  std::string_view name = rest.substr(0, rest.find('/'));
  if (name.empty()) return false;
  for (const auto& skill : memory::load_all_skills())
    if (skill.scope == config::SkillScope::voice_assistant && skill.enabled &&
        skill.source == config::SkillSource::user && skill.name == name)
      return true;
  return false;
}

PathResolution classify_data_path(const fs::path& path, const fs::path& data_dir, PathAccess access) {
  // Memory is accepted for reading and writing alike; only the skills folder has a write rule
  // here. The root field stays empty until classify_real_path fills it.
  if (is_same_or_under(path, memory_dir_of(data_dir))) return AgentPath{AgentPath::Kind::Memory, path, {}, {}};
  fs::path skills = skills_dir_of(data_dir);
  if (is_same_or_under(path, skills)) {
    if (access == PathAccess::Write &&
        !skills_write_allowed(components_below(path, skills).value_or(std::vector<std::string>{})))
      return read_only("Only skills/voice_assistant/* is writable for the agent: " + path_text(path));
    return AgentPath{AgentPath::Kind::Skills, path, {}, {}};
  }
  return AgentPath{AgentPath::Kind::Host, path, {}, {}};
}

PathResolution classify_real_path(const AgentPath& lexical, const fs::path& data_dir, PathAccess access,
                                  std::string_view shown) {
  const fs::path real = real_form(lexical.path);
  // The data folders are resolved like the path, so the comparison still holds when the data
  // folder is itself reached through a symlink.
  const fs::path data = canonical_or_self(data_dir);
  const fs::path memory = canonical_or_self(memory_dir_of(data_dir));
  const fs::path skills = canonical_or_self(skills_dir_of(data_dir));
  auto outside = [&] { return refusal(AgentPathError::Kind::OutsideSandbox, std::string(shown)); };

  // The kind follows the real place: a path spelled under the home folder whose parent links into
  // memory becomes a Memory path.
  if (auto below = components_below(real, memory)) return AgentPath{AgentPath::Kind::Memory, real, {}, memory};
  if (auto below = components_below(real, skills)) {
    // The write rule is applied again because a link below voice_assistant may lead to another
    // skills folder.
    if (access == PathAccess::Write && !skills_write_allowed(*below))
      return read_only("Only skills/voice_assistant/* is writable for the agent: " + path_text(lexical.path));
    return AgentPath{AgentPath::Kind::Skills, real, {}, skills};
  }
  // A store path whose folder chain leads out of its store, and whatever else
  // lives in the data folder (settings, history, recordings, run records).
  if (lexical.kind != AgentPath::Kind::Host) return outside();
  // The first test catches a path that really ends in the data folder, the second one that is only
  // spelled below it and leads elsewhere.
  if (components_below(real, data) || is_same_or_under(lexical.path, data_dir)) return outside();
  return AgentPath{AgentPath::Kind::Host, real, {}, fs::path("/")};
}

PathResolution resolve_agent_path(std::string_view raw, const fs::path& data_dir, PathAccess access) {
  using K = AgentPath::Kind;
  const std::string_view text = unicode::trim(raw);
  // Runs before any scheme is matched, so a URL or skill name with ".." in it is refused too.
  if (auto unsafe = reject_unsafe_path_text(text)) return refusal(AgentPathError::Kind::Traversal, *unsafe);
  // Used only for matching; names, URLs and paths are cut from the original text and keep their
  // case.
  const std::string lower = unicode::to_lower(text);

  if (lower.size() >= 10 && lower.starts_with("builtin://")) {
    if (access == PathAccess::Write) return read_only("builtin:// is read-only");
    std::string_view name = unicode::trim(text.substr(10));
    if (name.empty()) return refusal(AgentPathError::Kind::UnknownPath, "builtin:// scheme requires a skill name");
    if (name.find_first_of("/\\") != std::string_view::npos)
      return refusal(AgentPathError::Kind::Traversal,
                     "builtin:// skill name must not contain path separators: " + std::string(name));
    return AgentPath{K::BuiltinSkill, {}, std::string(name), {}};
  }
  if (lower.starts_with("https://") || lower.starts_with("http://")) {
    if (access == PathAccess::Write) return read_only("Cannot write to URLs");
    return AgentPath{K::Url, {}, std::string(text), {}};
  }
  const bool write = access == PathAccess::Write;
  // These words count only as the whole text, in any case: "Config" is the target, while
  // "./config" or "config/x" is a path below home.
  if (lower == "config") return target(K::Config);
  if (lower == "status") return write ? PathResolution(read_only("status is read-only")) : target(K::Status);
  if (lower == "browser") return write ? PathResolution(read_only("browser is read-only")) : target(K::Browser);
  if (lower == "devices") return write ? PathResolution(read_only("devices is read-only")) : target(K::Devices);
  if (lower == "notification")
    return write ? PathResolution(target(K::Notification))
                 : PathResolution(refusal(AgentPathError::Kind::UnknownPath, "notification is write-only"));
  if (lower == "screenshot")
    return write ? PathResolution(read_only("Cannot write to screenshot")) : target(K::Screenshot);

  // Separators: '\' is read as '/' so the forms the model knows from other
  // systems name the same file.
  fs::path path;
  // Matched with case, unlike the bare words above: "Memory/x" is taken as a path below home.
  if (auto rest = strip_root_segment(text, "memory/"); rest || (rest = strip_root_segment(text, "memory"))) {
    path = memory_dir_of(data_dir) / slashes(*rest);
  } else if (auto srest = strip_root_segment(text, "skills/"); srest || (srest = strip_root_segment(text, "skills"))) {
    path = skills_dir_of(data_dir) / slashes(*srest);
  } else {
    // Paths that are not absolute start from the home folder, not the process's working directory.
    // "~" and an empty text mean home itself; "~name" is an ordinary name in it, not another
    // user's home.
    auto home = agent_home_dir();
    std::string t = slashes(text);
    if (t.starts_with('/')) {
      path = fs::path(t);
    } else {
      if (!home) return refusal(AgentPathError::Kind::UnknownPath, "home dir unavailable");
      if (t == "~" || t.empty())
        path = *home;
      else if (t.starts_with("~/"))
        path = *home / t.substr(2);
      else
        path = *home / t;
    }
  }
  // The spelling is judged first, so a refused write stops before the file system is consulted;
  // the kind found here then lets the second step notice a store path that leaves its store.
  PathResolution lexical = classify_data_path(path, data_dir, access);
  if (!lexical.ok()) return lexical;
  return classify_real_path(lexical.path(), data_dir, access, text);
}

}  // namespace dovize::agent
