#include "memory/document.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/front_matter.hpp"
#include "memory/storage.hpp"
#include "memory/text_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace dovize::memory {

namespace {

struct TypeRow {
  MemoryType type;
  std::string_view text, debug, title;
};
constexpr TypeRow kTypes[] = {
    {MemoryType::dictionary, "dictionary", "Dictionary", "Dictionary"},
    {MemoryType::style, "style", "Style", "Style"},
    {MemoryType::user, "user", "User", "About Me"},
    {MemoryType::preference, "preference", "Preference", "Personal Preference"},
    {MemoryType::note, "note", "Note", ""},
};
const TypeRow& row(MemoryType t) { return kTypes[static_cast<int>(t)]; }

Timestamp from_timespec(std::int64_t sec, std::uint32_t nsec) {
  return Timestamp(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string_view memory_type_text(MemoryType t) { return row(t).text; }
std::string_view memory_type_debug_name(MemoryType t) { return row(t).debug; }
std::string_view memory_type_title(MemoryType t) { return row(t).title; }

std::optional<MemoryType> memory_type_from_text(std::string_view text) {
  for (const auto& r : kTypes)
    if (r.text == text) return r.type;
  return std::nullopt;
}

std::optional<MemoryType> memory_type_of_id(std::string_view id) {
  const std::string_view t = unicode::trim(id);
  if (t == "style" || t == "Style" || t == "style.md") return MemoryType::style;
  if (t == "dictionary" || t == "Dictionary" || t == "dictionary.md") return MemoryType::dictionary;
  return std::nullopt;
}

std::string rfc3339(Timestamp t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = static_cast<long>((t - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03ld", nanos / 1000000);
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06ld", nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    out += frac;
  }
  return out + "Z";
}

Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

FrontMatterSplit split_note_front_matter(std::string_view text) {
  const std::string_view t = unicode::trim_start(text);
  FrontMatterSplit whole{std::nullopt, std::string(text)};
  if (!t.starts_with("---")) return whole;
  const std::string_view after = t.substr(3);
  const auto close = after.find("\n---");
  if (close == std::string_view::npos) return whole;
  std::string_view body = after.substr(close + 4);
  while (body.starts_with('\n')) body.remove_prefix(1);
  // A block that is not one YAML mapping, or whose description is a list or
  // a map, is part of the body.
  static constexpr std::string_view kDescription[] = {"description"};
  const auto front = read_front_matter(after.substr(0, close), kDescription, FrontMatterDocuments::exactly_one);
  if (!front.ok() || front->kind != FrontMatterValue::Kind::mapping) return whole;
  std::optional<std::string> description;
  if (const auto& d = front->values[0]; d && d->kind != FrontMatterValue::Kind::null) {
    if (d->kind != FrontMatterValue::Kind::text) return whole;
    const std::string_view trimmed = unicode::trim(d->text);
    if (!trimmed.empty()) description = std::string(trimmed);
  }
  return {std::move(description), std::string(body)};
}

std::string render_note_front_matter(const std::optional<std::string>& description, std::string_view body) {
  if (description && !unicode::is_blank(*description))
    return "---\ndescription: " + front_matter_text(unicode::trim(*description)) + "\n---\n" + std::string(body);
  // A body that would read as a front matter and a body of its own gets an
  // empty front matter before it, so that it reads back whole.
  if (split_note_front_matter(body).body.size() != body.size()) return "---\ndescription:\n---\n" + std::string(body);
  return std::string(body);
}

std::string memory_file_text(const NoteDocument& document) {
  std::string body(unicode::trim_end(document.content));
  if (!body.empty()) body += '\n';
  const std::optional<std::string> front =
      document.meta.type == MemoryType::note ? document.meta.description : std::nullopt;
  return render_note_front_matter(front, body);
}

namespace {

// A save puts a new file in the old one's place, so the file system's
// creation time is the last save's. The note's is kept beside the text, in
// an extended attribute of the file (nanoseconds since 1970 in decimal),
// where the file system has them: set when the note is made, and carried to
// each file that takes its place by every writer of notes. Elsewhere a
// note's creation time is its file's.
constexpr const char* kCreatedAttribute = "user.dovize.created_at";

std::optional<Timestamp> kept_creation_time(const fs::path& path) {
  char value[32];
  const ssize_t n = ::getxattr(path.c_str(), kCreatedAttribute, value, sizeof value);
  if (n <= 0) return std::nullopt;
  std::int64_t ns = 0;
  const auto [end, ec] = std::from_chars(value, value + n, ns);
  if (ec != std::errc() || end != value + n || ns <= 0) return std::nullopt;
  return Timestamp(std::chrono::nanoseconds(ns));
}

// The creation time a note's file shows: the kept one, else the file
// system's, else (where it keeps none) its last change, as the list shows
// it; none without the file.
std::optional<Timestamp> shown_creation_time(const fs::path& path) {
  if (auto kept = kept_creation_time(path)) return kept;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  if (sx.stx_mask & STATX_BTIME) return from_timespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return from_timespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

// Gives the file being written the creation attribute `at` (nothing is lost
// where the file system keeps no such attribute).
std::function<void(int)> creation_attribute(Timestamp at) {
  return [value = std::to_string(at.time_since_epoch().count())](int fd) {
    (void)::fsetxattr(fd, kCreatedAttribute, value.data(), value.size(), 0);
  };
}

// The creation time a note written at `path` keeps: that of the file it
// replaces, else `read_as` (the note's own, read from the file it came from
// under another name), else now (a new note).
Timestamp creation_time_for(const fs::path& path, std::optional<Timestamp> read_as) {
  if (auto shown = shown_creation_time(path)) return *shown;
  if (read_as && read_as->time_since_epoch().count() > 0) return *read_as;
  return now_utc();
}

}  // namespace

Status write_note_file_text(const fs::path& path, std::string_view text, const fs::path& data_folder,
                            std::optional<Timestamp> created) {
  return atomic_write_file(path, text, data_folder, creation_attribute(creation_time_for(path, created)));
}

Status write_memory_file(const fs::path& path, const NoteDocument& document) {
  DOVIZE_TRY(write_note_file_text(path, memory_file_text(document), {}, document.meta.created_at));
  log::debug("[Memory] Saved memory file: {}", path.string());
  return ok_status();
}

Status create_memory_file(const fs::path& path, const NoteDocument& document) {
  const Timestamp created =
      document.meta.created_at.time_since_epoch().count() > 0 ? document.meta.created_at : now_utc();
  DOVIZE_TRY(atomic_create_file(path, memory_file_text(document), creation_attribute(created)));
  log::debug("[Memory] Saved memory file: {}", path.string());
  return ok_status();
}

NoteMeta note_meta_from_path(const fs::path& path, MemoryType type) {
  NoteMeta meta;
  std::string stem = path.has_stem() ? path.stem().string() : std::string();
  if (stem.empty() || !unicode::is_valid_utf8(stem)) stem = "untitled";
  meta.id = stem;
  meta.title = type == MemoryType::note ? stem : std::string(memory_type_title(type));
  meta.type = type;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    meta.updated_at = from_timespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    if (auto kept = kept_creation_time(path))
      meta.created_at = *kept;
    else
      meta.created_at =
          (sx.stx_mask & STATX_BTIME) ? from_timespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : meta.updated_at;
  } else {
    meta.created_at = meta.updated_at = now_utc();
  }
  return meta;
}

Result<NoteDocument> read_note(const fs::path& path, MemoryType type) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return err("Failed to read memory file " + path.string() + ": " + text.error());
  auto split = split_note_front_matter(*text);
  NoteDocument doc;
  doc.meta = note_meta_from_path(path, type);
  if (type == MemoryType::note) doc.meta.description = std::move(split.description);
  doc.content = std::move(split.body);
  doc.revision = note_revision_sha256(*text);
  return doc;
}

std::string note_revision_sha256(std::string_view bytes) { return sha256_hex(bytes); }

NoteSummary note_summary_from_meta(const NoteMeta& meta) {
  NoteSummary s;
  s.id = meta.id;
  s.title = meta.title;
  s.description = meta.description;
  s.updated_at = meta.updated_at;
  s.type = meta.type;
  return s;
}

Json note_meta_json(const NoteMeta& meta) {
  Json j = Json::object();
  j["id"] = meta.id;
  j["title"] = meta.title;
  j["type"] = memory_type_text(meta.type);
  j["created_at"] = rfc3339(meta.created_at);
  j["updated_at"] = rfc3339(meta.updated_at);
  if (meta.description) j["description"] = *meta.description;
  return j;
}

Json note_metadata_json(const NoteDocument& document) {
  Json j = Json::object();
  j["meta"] = note_meta_json(document.meta);
  j["content"] = document.content;
  j["revision"] = document.revision;
  return j;
}

Json note_summary_json(const NoteSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["body_preview"] = s.body_preview;
  j["updated_at"] = rfc3339(s.updated_at);
  j["type"] = memory_type_text(s.type);
  if (s.description) j["description"] = *s.description;
  if (!s.heading_titles.empty()) j["heading_titles"] = s.heading_titles;
  if (s.always_load_role) j["always_load_role"] = *s.always_load_role;
  return j;
}

std::optional<std::pair<std::string, std::string>> split_replacement_rule(std::string_view line) {
  for (std::string_view sep : {std::string_view("→"), std::string_view("->"), std::string_view("=>")}) {
    const auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    const std::string_view from = unicode::trim(line.substr(0, at));
    const std::string_view to = unicode::trim(line.substr(at + sep.size()));
    if (!from.empty() && !to.empty()) return std::make_pair(std::string(from), std::string(to));
  }
  return std::nullopt;
}

std::vector<std::string> dictionary_terms_from_text(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    line = unicode::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    line.remove_prefix(std::min(line.find_first_not_of("-*"), line.size()));
    line = unicode::trim_start(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::string term = std::string(line);
    if (auto rule = split_replacement_rule(line)) term = rule->second;
    if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
  }
  return out;
}

std::optional<std::string> bullet_item_from_line(std::string_view line) {
  line = unicode::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  line.remove_prefix(std::min(line.find_first_not_of("-*"), line.size()));
  return "- " + std::string(unicode::trim_start(line));
}

std::string normalize_bullet_list(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start == text.size() && start != 0) break;  // a final line feed adds no line
      end = text.size();
    }
    if (auto item = bullet_item_from_line(text.substr(start, end - start))) {
      if (!out.empty()) out += '\n';
      out += *item;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace dovize::memory
