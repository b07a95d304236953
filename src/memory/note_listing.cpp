#include "memory/note_listing.hpp"

#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json/text_writer.hpp"
#include "core/log.hpp"
#include "core/split_work.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"
#include "memory/note_list_file.hpp"
#include "memory/notes.hpp"
#include "memory/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace dovize::memory {

namespace {

// What the list shows of one file, kept while its stamp holds.
struct ListedFile {
  std::optional<FileStamp> stamp;  // none: read again next time
  // Of a file taken from the kept list only the id and time, the rest is in
  // `text`: read again when the whole summary is asked for.
  NoteSummary summary;
  bool whole = true;
  // The summary's compact text: its own, or a part of the kept list's body.
  std::string own_text;
  std::shared_ptr<const std::string> kept_body;
  std::string_view kept_text;
  bool seen = false;
  std::string_view text() const { return kept_body ? kept_text : std::string_view(own_text); }
};

struct Listing {
  std::mutex mu;
  // style.md, dictionary.md, in the list's order.
  std::array<std::optional<ListedFile>, 2> core;
  std::array<fs::path, 2> core_paths;
  fs::path folder;
  // The folder's stamp when `names` were read from it, when settled.
  std::optional<FileStamp> folder_stamp;
  // The names of the folder's note files, in the folder's order.
  std::vector<std::string> names;
  std::unordered_map<std::string, ListedFile> by_name;
  // The answer of the files as last listed; none after a change.
  std::shared_ptr<const std::string> answer;
  // The last answer built: its storage takes the next one once no reply
  // holds it, so a long list is not mapped and faulted in afresh after every
  // change.
  std::shared_ptr<std::string> spare;
  // The list kept on disk for this memory folder, read at its first list.
  fs::path kept_path;
  // Whether the kept file holds what is listed here, and whether its write
  // is waiting.
  bool kept_current = false;
  bool keep_waiting = false;
};

Listing& listing() {
  static Listing l;
  return l;
}

constexpr std::array kCoreTypes = {MemoryType::style, MemoryType::dictionary};

void set_summary(ListedFile& file, NoteSummary summary) {
  file.own_text = note_summary_text(summary);
  file.kept_body.reset();
  file.kept_text = {};
  file.summary = std::move(summary);
  file.whole = true;
}

// A file as the kept list holds it.
void set_kept(ListedFile& file, KeptListedFile& kept, MemoryType type, const std::shared_ptr<const std::string>& body) {
  file.stamp = kept.stamp;
  file.summary = NoteSummary{};
  file.summary.id = std::move(kept.id);
  file.summary.updated_at = kept.updated_at;
  file.summary.type = type;
  file.whole = false;
  file.own_text.clear();
  file.kept_body = body;
  file.kept_text = kept.text;
}

KeptListedFile kept_file(std::string name, const ListedFile& file) {
  return {std::move(name), *file.stamp, file.summary.id, file.summary.updated_at, file.text()};
}

// A note's summary from its file's name and times and its text (none: the
// file could not be read, and shows an empty preview).
NoteSummary note_file_summary(NoteMeta meta, const std::string* text) {
  std::string body;
  std::vector<std::string> headings;
  if (text) {
    auto split = split_note_front_matter(*text);
    meta.description = std::move(split.description);
    body = std::string(unicode::take_code_points(split.body, 400));
    headings = note_heading_titles(split.body);
  }
  NoteSummary s = note_summary_from_meta(meta);
  s.body_preview = std::move(body);
  s.heading_titles = std::move(headings);
  s.always_load_role = builtin_knowledge_role(s.id);
  return s;
}

// The text of a note file, opened beneath the folder's descriptor and never
// through a link; none when it cannot be read or is not UTF-8.
std::optional<std::string> note_file_text(const fs::path& folder, int folder_fd, const std::string& name) {
  if (folder_fd < 0) {
    auto text = read_utf8_file(folder / name);
    if (!text.ok()) return std::nullopt;
    return std::move(*text);
  }
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool read_whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read_whole) {
    // The file's size and a byte, to meet its end.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == text.size()) text.resize(text.size() * 2);
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read_whole = n == 0;
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
  }
  ::close(fd);
  if (!read_whole || !unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A note file's summary read again: its name and the modification time of
// its stamp, and its text.
NoteSummary read_note_summary(const fs::path& folder, int folder_fd, const std::string& name, const FileStamp& stamp) {
  NoteMeta meta;
  // A listed name is a note's: "<stem>.md", its stem valid UTF-8.
  meta.id = meta.title = name.substr(0, name.size() - 3);
  meta.type = MemoryType::note;
  meta.created_at = meta.updated_at = Timestamp(std::chrono::nanoseconds(stamp.mtime_ns));
  const auto text = note_file_text(folder, folder_fd, name);
  return note_file_summary(std::move(meta), text ? &*text : nullptr);
}

NoteSummary core_document_summary(const NoteDocument& doc) {
  NoteSummary s = note_summary_from_meta(doc.meta);
  s.body_preview = std::string(unicode::take_code_points(doc.content, 400));
  return s;
}

// A core document as the list shows it, read again when its file changed
// (created with its default when it is missing); none when it cannot be had.
// True in `changed` when it was read again.
const ListedFile* core_document(Listing& l, std::size_t slot, bool& changed) {
  auto& kept = l.core[slot];
  const MemoryType type = kCoreTypes[slot];
  std::optional<FileStamp> stamp;
  fs::path path;
  if (auto named = fixed_memory_file_name(type); named.ok()) {
    path = std::move(*named);
    stamp = file_stamp(path);
  }
  if (kept && kept->stamp && kept->stamp == stamp && l.core_paths[slot] == path) return &*kept;
  changed = true;
  kept.reset();
  std::optional<NoteSummary> summary;
  // A file that is there is read as get_core_memory_document reads it, but
  // without the revision the list does not show.
  if (stamp)
    if (auto text = read_utf8_file(path); text.ok())
      summary = core_document_summary({note_meta_from_path(path, type), split_note_front_matter(*text).body, {}});
  if (!summary) {
    auto doc = get_core_memory_document(type);
    if (!doc.ok()) return nullptr;
    summary = core_document_summary(*doc);
  }
  kept.emplace();
  set_summary(*kept, std::move(*summary));
  l.core_paths[slot] = std::move(path);
  // The stamp looked up before the read: a change after it is read next time.
  if (stamp && file_stamp_settled(*stamp)) kept->stamp = stamp;
  return &*kept;
}

// The note file names of the knowledge folder, in its order, read again when the
// folder's stamp changed. True in `changed` when they were read again.
void folder_names(Listing& l, const fs::path& folder, int folder_fd, bool& changed) {
  std::optional<FileStamp> stamp;
  struct stat st {};
  if (folder_fd >= 0 && ::fstat(folder_fd, &st) == 0) stamp = file_stamp_of(st);
  if (l.folder == folder && l.folder_stamp && l.folder_stamp == stamp) return;
  changed = true;
  if (l.folder != folder) l.by_name.clear();
  l.folder = folder;
  l.folder_stamp.reset();
  l.names.clear();
  DIR* listing = nullptr;
  if (folder_fd >= 0)
    if (const int own = ::dup(folder_fd); own >= 0)
      if (!(listing = ::fdopendir(own))) ::close(own);
  if (!listing) {
    const std::string why = std::generic_category().message(errno);
    if (exists_follow(folder)) log::warn("[Memory] Failed to read memory note directory {}: {}", folder.string(), why);
    return;
  }
  ::rewinddir(listing);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) {
        log::warn("[Memory] Failed to read directory entry in memory folder: {}",
                  std::generic_category().message(errno));
        // A part of the names: read again next time.
        ::closedir(listing);
        return;
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A name listed before passed the test already.
    std::string own(name);
    if (l.by_name.count(own) || is_knowledge_note_name(own)) l.names.push_back(std::move(own));
  }
  ::closedir(listing);
  if (stamp && file_stamp_settled(*stamp)) l.folder_stamp = stamp;
}

// The stamp of each named file in the folder, none where it is not a plain
// file: what get_note refuses is not listed either, a link (wherever it
// points) or anything else. Many are looked up side by side.
std::vector<std::optional<FileStamp>> plain_file_stamps(const fs::path& folder, int folder_fd,
                                                        const std::vector<std::string>& names) {
  std::vector<std::optional<FileStamp>> stamps(names.size());
  auto look = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      struct stat st {};
      const int looked = folder_fd >= 0 ? ::fstatat(folder_fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                        : ::lstat((folder / names[i]).c_str(), &st);
      if (looked == 0 && S_ISREG(st.st_mode)) stamps[i] = file_stamp_of(st);
    }
  };
  constexpr std::size_t kNamesPerPart = 250, kMostParts = 4;
  const std::size_t parts = split_count(names.size(), kNamesPerPart, kMostParts);
  if (parts < 2)
    look(0, names.size());
  else
    run_split(parts, [&](std::size_t part) { look(part * names.size() / parts, (part + 1) * names.size() / parts); });
  return stamps;
}

// A listed file whose summary is read again, with the stamp it was listed
// under.
struct Stale {
  ListedFile* file;
  const std::string* name;
  FileStamp stamp;
};

// Reads the summaries of the stale files, many side by side (a launch's
// first list reads every note).
void read_summaries(const fs::path& folder, int folder_fd, const std::vector<Stale>& stale) {
  constexpr std::size_t kNotesPerPart = 64, kMostParts = 8;
  const std::size_t parts = split_count(stale.size(), kNotesPerPart, kMostParts);
  run_split(parts, [&](std::size_t part) {
    for (std::size_t i = part; i < stale.size(); i += parts) {
      ListedFile& file = *stale[i].file;
      set_summary(file, read_note_summary(folder, folder_fd, *stale[i].name, stale[i].stamp));
      file.stamp.reset();
      if (file_stamp_settled(stale[i].stamp)) file.stamp = stale[i].stamp;
    }
  });
}

constexpr std::chrono::milliseconds kKeepDelay{1000};

// The form of the kept list: that of a list of a sample note, an unreadable
// one, a name not listed and a core document, as this code summarises them.
const derived::Form& kept_list_form() {
  static const derived::Form form = [] {
    const Timestamp at{std::chrono::nanoseconds(1700000000123456789)};
    const FileStamp stamp{1, 2, 3, 4, 5};
    std::string text = "---\ndescription: \"A \\ sample\"\n---\n# Questions\n```\n# not one\n```\n## Answers \"q\"\n";
    for (int i = 0; i < 60; ++i) text += "Eine Zeile \xe6\xa0\x87\xe9\xa2\x98\t" + std::to_string(i) + "\n";
    NoteMeta meta;
    meta.id = meta.title = "FAQ";
    meta.created_at = meta.updated_at = at;
    KeptNoteList sample;
    sample.folder = "/data/memory/knowledge";
    sample.folder_stamp = stamp;
    sample.names = {"FAQ.md", "Link.md", "Locked.md"};
    std::vector<std::string> texts;
    texts.reserve(3);
    auto put = [&](std::string name, const NoteSummary& summary) {
      texts.push_back(note_summary_text(summary));
      return KeptListedFile{std::move(name), stamp, summary.id, summary.updated_at, texts.back()};
    };
    sample.notes.push_back(put("FAQ.md", note_file_summary(meta, &text)));
    meta.id = meta.title = "Locked";
    sample.notes.push_back(put("Locked.md", note_file_summary(meta, nullptr)));
    NoteDocument style;
    style.meta.id = "style";
    style.meta.title = std::string(memory_type_title(MemoryType::style));
    style.meta.type = MemoryType::style;
    style.meta.created_at = style.meta.updated_at = at;
    style.content = text;
    sample.core[0] = put("/data/memory/style.md", core_document_summary(style));
    const std::string kind = "notes.list";
    return derived::Form{kind, derived::form_key(kind, note_list_body(sample))};
  }();
  return form;
}

// Takes the list kept for the memory folder, as a launch's first list
// does: each file it holds is then looked at as one listed before.
void take_kept_list(Listing& l, const fs::path& memory) {
  l.kept_path = memory / kNoteListFileName;
  l.kept_current = false;
  auto kept = read_note_list_file(l.kept_path, kept_list_form());
  const fs::path knowledge = memory / "knowledge";
  if (!kept || kept->folder != knowledge.string()) return;
  // Only names the folder's own reading takes, each summary the one of its
  // own name and kind.
  for (const auto& name : kept->names)
    if (!is_knowledge_note_name(name)) return;
  for (const auto& file : kept->notes)
    if (file.name.size() != file.id.size() + 3 || !file.name.starts_with(file.id)) return;
  l.answer.reset();
  for (std::size_t slot = 0; slot < kCoreTypes.size(); ++slot) {
    l.core[slot].reset();
    if (auto& file = kept->core[slot]) {
      set_kept(l.core[slot].emplace(), *file, kCoreTypes[slot], kept->body);
      l.core_paths[slot] = std::move(file->name);
    }
  }
  l.folder = knowledge;
  l.folder_stamp = kept->folder_stamp;
  l.names = std::move(kept->names);
  l.by_name.clear();
  l.by_name.reserve(kept->notes.size());
  for (auto& file : kept->notes) set_kept(l.by_name[file.name], file, MemoryType::note, kept->body);
  l.kept_current = true;
  log::debug("[Memory] The note list kept on disk holds {} of {} notes", l.by_name.size(), l.names.size());
}

// What is listed, for the kept file: only what was read under a settled
// stamp. Its texts are those of the listing, to be written out before its
// lock is let go.
KeptNoteList kept_list_of(const Listing& l) {
  KeptNoteList kept;
  kept.folder = l.folder.string();
  kept.folder_stamp = l.folder_stamp;
  for (std::size_t slot = 0; slot < kCoreTypes.size(); ++slot)
    if (const auto& file = l.core[slot]; file && file->stamp)
      kept.core[slot] = kept_file(l.core_paths[slot].string(), *file);
  kept.names = l.names;
  kept.notes.reserve(l.by_name.size());
  for (const auto& name : l.names)
    if (auto it = l.by_name.find(name); it != l.by_name.end() && it->second.stamp)
      kept.notes.push_back(kept_file(name, it->second));
  return kept;
}

void write_kept_list(const fs::path& path);

// The kept file's path when its write is to be asked for (made after the
// listing's lock is let go).
std::optional<fs::path> keep_wanted(Listing& l, bool changed) {
  if (changed) l.kept_current = false;
  if (l.kept_current || l.keep_waiting || l.kept_path.empty() || l.folder.empty()) return std::nullopt;
  l.keep_waiting = true;
  return l.kept_path;
}

void keep_later(const std::optional<fs::path>& path) {
  if (path) derived::LaterWriter::schedule(*path, kKeepDelay, [path = *path] { write_kept_list(path); });
}

// The listed files, newest first; true in `changed` when anything listed
// differs from the last list.
Result<std::vector<const ListedFile*>> listed_files(Listing& l, bool& changed) {
  if (auto memory = ensure_memory_dir(); memory.ok() && l.kept_path != *memory / kNoteListFileName)
    take_kept_list(l, *memory);
  std::vector<const ListedFile*> list;
  for (std::size_t slot = 0; slot < kCoreTypes.size(); ++slot)
    if (const ListedFile* doc = core_document(l, slot, changed)) list.push_back(doc);
  DOVIZE_TRY_ASSIGN(auto knowledge, ensure_knowledge_dir());
  const int folder_fd = ::open(knowledge.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  folder_names(l, knowledge, folder_fd, changed);
  for (auto& [_, file] : l.by_name) file.seen = false;
  // The plain files in the folder's order, and those to read again.
  const auto stamps = plain_file_stamps(knowledge, folder_fd, l.names);
  std::vector<ListedFile*> plain;
  std::vector<Stale> stale;
  for (std::size_t i = 0; i < l.names.size(); ++i) {
    if (!stamps[i]) continue;
    const std::string& name = l.names[i];
    const FileStamp& stamp = *stamps[i];
    ListedFile& file = l.by_name[name];
    file.seen = true;
    if (!(file.stamp && file.stamp == stamp)) {
      changed = true;
      stale.push_back({&file, &name, stamp});
    }
    plain.push_back(&file);
  }
  read_summaries(knowledge, folder_fd, stale);
  if (folder_fd >= 0) ::close(folder_fd);
  std::unordered_set<std::string_view> taken;
  for (const ListedFile* file : plain)
    if (taken.insert(file->summary.id).second) list.push_back(file);
  if (std::erase_if(l.by_name, [](const auto& entry) { return !entry.second.seen; }) > 0) changed = true;
  std::stable_sort(list.begin(), list.end(), [](const ListedFile* a, const ListedFile* b) {
    return a->summary.updated_at > b->summary.updated_at;
  });
  return list;
}

}  // namespace

std::string note_summary_text(const NoteSummary& s) {
  json::TextWriter w;
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("title");
  w.string(s.title);
  w.key("body_preview");
  w.string(s.body_preview);
  w.key("updated_at");
  w.string(rfc3339(s.updated_at));
  w.key("type");
  w.string(memory_type_text(s.type));
  if (s.description) {
    w.key("description");
    w.string(*s.description);
  }
  if (!s.heading_titles.empty()) {
    w.key("heading_titles");
    w.begin_array();
    for (const auto& title : s.heading_titles) w.string(title);
    w.end_array();
  }
  if (s.always_load_role) {
    w.key("always_load_role");
    w.string(*s.always_load_role);
  }
  w.end_object();
  return w.take();
}

Result<std::vector<NoteSummary>> list_memory_notes() {
  auto& l = listing();
  std::lock_guard hold(l.mu);
  bool changed = false;
  DOVIZE_TRY_ASSIGN(auto files, listed_files(l, changed));
  if (std::any_of(files.begin(), files.end(), [](const ListedFile* file) { return !file->whole; })) {
    // Taken from the kept list: the files themselves give the summaries.
    for (auto& file : l.core)
      if (file && !file->whole) file->stamp.reset();
    for (auto& [_, file] : l.by_name)
      if (!file.whole) file.stamp.reset();
    DOVIZE_TRY_ASSIGN(files, listed_files(l, changed));
  }
  // The kept file is written after the list command's answer only.
  if (changed) {
    l.answer.reset();
    l.kept_current = false;
  }
  std::vector<NoteSummary> out;
  out.reserve(files.size());
  for (const ListedFile* file : files) out.push_back(file->summary);
  return out;
}

Result<std::shared_ptr<const std::string>> note_list_answer_text() {
  auto& l = listing();
  std::shared_ptr<const std::string> answer;
  std::optional<fs::path> keep;
  {
    std::lock_guard hold(l.mu);
    bool changed = false;
    DOVIZE_TRY_ASSIGN(auto files, listed_files(l, changed));
    if (changed || !l.answer) {
      std::size_t size = 2;
      for (const ListedFile* file : files) size += file->text().size() + 1;
      l.answer.reset();
      std::string text;
      if (l.spare && l.spare.use_count() == 1) {
        // The replies that held it let go with a release; what they read of
        // it happens before it is written again.
        std::atomic_thread_fence(std::memory_order_acquire);
        text = std::move(*l.spare);
        text.clear();
      }
      l.spare.reset();
      text.reserve(size);
      text += '[';
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) text += ',';
        text += files[i]->text();
      }
      text += ']';
      // Storage left from a much longer list goes back.
      if (text.capacity() > 2 * text.size() + (1 << 20)) text.shrink_to_fit();
      l.spare = std::make_shared<std::string>(std::move(text));
      l.answer = l.spare;
    }
    answer = l.answer;
    keep = keep_wanted(l, changed);
  }
  keep_later(keep);
  return answer;
}

void keep_note_list_now() {
  auto& l = listing();
  fs::path path;
  {
    std::lock_guard hold(l.mu);
    path = l.kept_path;
  }
  if (!path.empty()) derived::LaterWriter::flush(path);
}

namespace {

void write_kept_list(const fs::path& path) {
  auto& l = listing();
  std::string body;
  {
    std::lock_guard hold(l.mu);
    l.keep_waiting = false;
    // A list of another memory folder meanwhile: this one is not written.
    if (l.kept_path != path || l.folder.parent_path() != path.parent_path()) return;
    body = note_list_body(kept_list_of(l));
    l.kept_current = true;
  }
  if (auto written = write_note_list_file(path, kept_list_form(), body); !written)
    log::debug("[Memory] The note list was not kept: {}", written.error());
}

}  // namespace

}  // namespace dovize::memory
