#include "memory/note_listing.hpp"

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json/text_writer.hpp"
#include "core/log.hpp"
#include "core/split_work.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"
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
  NoteSummary summary;
  std::string text;  // the summary's compact text
  bool seen = false;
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
};

Listing& listing() {
  static Listing l;
  return l;
}

constexpr std::array kCoreTypes = {MemoryType::style, MemoryType::dictionary};

void set_summary(ListedFile& file, NoteSummary summary) {
  file.text = note_summary_text(summary);
  file.summary = std::move(summary);
}

// A note file's summary read again: its name, modification time, front
// matter and text give all of it (an unreadable file shows an empty preview).
NoteSummary read_note_summary(const fs::path& path) {
  NoteMeta meta = note_meta_from_path(path, MemoryType::note);
  std::string body;
  std::vector<std::string> headings;
  if (auto text = read_utf8_file(path); text.ok()) {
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
  auto doc = get_core_memory_document(type);
  if (!doc.ok()) return nullptr;
  NoteSummary s = note_summary_from_meta(doc->meta);
  s.body_preview = std::string(unicode::take_code_points(doc->content, 400));
  kept.emplace();
  set_summary(*kept, std::move(s));
  l.core_paths[slot] = std::move(path);
  // The stamp looked up before the read: a change after it is read next time.
  if (stamp && file_stamp_settled(*stamp)) kept->stamp = stamp;
  return &*kept;
}

// The note file names of the folder, in its order, read again when the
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
    if (l.by_name.count(own) || is_note_file(folder / own)) l.names.push_back(std::move(own));
  }
  ::closedir(listing);
  if (stamp && file_stamp_settled(*stamp)) l.folder_stamp = stamp;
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
void read_summaries(const fs::path& folder, const std::vector<Stale>& stale) {
  constexpr std::size_t kNotesPerPart = 64, kMostParts = 8;
  const std::size_t parts = split_count(stale.size(), kNotesPerPart, kMostParts);
  run_split(parts, [&](std::size_t part) {
    for (std::size_t i = part; i < stale.size(); i += parts) {
      ListedFile& file = *stale[i].file;
      set_summary(file, read_note_summary(folder / *stale[i].name));
      file.stamp.reset();
      if (file_stamp_settled(stale[i].stamp)) file.stamp = stale[i].stamp;
    }
  });
}

// The listed files, newest first; true in `changed` when anything listed
// differs from the last list.
Result<std::vector<const ListedFile*>> listed_files(Listing& l, bool& changed) {
  std::vector<const ListedFile*> list;
  for (std::size_t slot = 0; slot < kCoreTypes.size(); ++slot)
    if (const ListedFile* doc = core_document(l, slot, changed)) list.push_back(doc);
  DOVIZE_TRY_ASSIGN(auto knowledge, ensure_knowledge_dir());
  const int folder_fd = ::open(knowledge.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  folder_names(l, knowledge, folder_fd, changed);
  for (auto& [_, file] : l.by_name) file.seen = false;
  // The plain files in the folder's order, and those to read again.
  std::vector<ListedFile*> plain;
  std::vector<Stale> stale;
  for (const std::string& name : l.names) {
    // What get_note refuses is not listed either: a link (wherever it
    // points) or anything else that is not a plain file.
    struct stat st {};
    const int looked = folder_fd >= 0 ? ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                      : ::lstat((knowledge / name).c_str(), &st);
    if (looked != 0 || !S_ISREG(st.st_mode)) continue;
    const FileStamp stamp = file_stamp_of(st);
    ListedFile& file = l.by_name[name];
    file.seen = true;
    if (!(file.stamp && file.stamp == stamp)) {
      changed = true;
      stale.push_back({&file, &name, stamp});
    }
    plain.push_back(&file);
  }
  if (folder_fd >= 0) ::close(folder_fd);
  read_summaries(knowledge, stale);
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
  if (changed) l.answer.reset();
  std::vector<NoteSummary> out;
  out.reserve(files.size());
  for (const ListedFile* file : files) out.push_back(file->summary);
  return out;
}

Result<std::shared_ptr<const std::string>> note_list_answer_text() {
  auto& l = listing();
  std::lock_guard hold(l.mu);
  bool changed = false;
  DOVIZE_TRY_ASSIGN(auto files, listed_files(l, changed));
  if (changed || !l.answer) {
    std::size_t size = 2;
    for (const ListedFile* file : files) size += file->text.size() + 1;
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
      text += files[i]->text;
    }
    text += ']';
    // Storage left from a much longer list goes back.
    if (text.capacity() > 2 * text.size() + (1 << 20)) text.shrink_to_fit();
    l.spare = std::make_shared<std::string>(std::move(text));
    l.answer = l.spare;
  }
  return l.answer;
}

}  // namespace dovize::memory
