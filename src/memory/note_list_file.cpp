#include "memory/note_list_file.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace dovize::memory {

namespace {

// The body, a line for the folder, one for each core document, one with
// the count of names and one per name:
//   <folder> <stamp or ->
//   <path> <file>   or -   (style.md, then dictionary.md)
//   <count>
//   <name> <file>   or <name> -   (not listed: read again)
// A text is its length in bytes, a colon and the bytes; a stamp is device,
// inode, size, modification and change times, joined by commas; a file is
// its stamp, its summary's id, time in nanoseconds and compact text.
constexpr std::uintmax_t kMostBytes = std::uintmax_t{512} << 20;

void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void put_stamp(std::string& out, const FileStamp& s) {
  out += std::to_string(static_cast<std::uint64_t>(s.dev));
  out += ',';
  out += std::to_string(static_cast<std::uint64_t>(s.ino));
  out += ',';
  out += std::to_string(static_cast<std::int64_t>(s.size));
  out += ',';
  out += std::to_string(s.mtime_ns);
  out += ',';
  out += std::to_string(s.ctime_ns);
}

void put_file(std::string& out, const KeptListedFile& file) {
  put_text(out, file.name);
  out += ' ';
  put_stamp(out, file.stamp);
  out += ' ';
  put_text(out, file.id);
  out += ' ';
  out += std::to_string(file.updated_at.time_since_epoch().count());
  out += ' ';
  put_text(out, file.text);
}

// Reads a body front to back; any byte out of its place fails it.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  bool done() const { return rest_.empty(); }

  bool take(char ch) {
    if (rest_.empty() || rest_.front() != ch) return false;
    rest_.remove_prefix(1);
    return true;
  }

  template <class T>
  bool number(T& out) {
    // Only the digits the writer writes: no sign, no leading zero.
    if (rest_.empty() || rest_.front() == '+' || (rest_.front() == '0' && rest_.size() > 1 && isdigit(rest_[1])))
      return false;
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
    if (ec != std::errc() || end == rest_.data()) return false;
    rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return true;
  }

  bool text(std::string_view& out) {
    std::size_t size = 0;
    if (!number(size) || !take(':') || size > rest_.size()) return false;
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }

  bool text(std::string& out) {
    std::string_view view;
    if (!text(view)) return false;
    out.assign(view);
    return true;
  }

  bool stamp(FileStamp& out) {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    if (!number(dev) || !take(',') || !number(ino) || !take(',') || !number(size) || !take(',') ||
        !number(out.mtime_ns) || !take(',') || !number(out.ctime_ns) || size < 0)
      return false;
    out.dev = static_cast<dev_t>(dev);
    out.ino = static_cast<ino_t>(ino);
    out.size = static_cast<off_t>(size);
    return true;
  }

  // After the name: its stamp, id, time and text.
  bool file(KeptListedFile& out) {
    std::int64_t ns = 0;
    if (!stamp(out.stamp) || !take(' ') || !text(out.id) || !take(' ') || !number(ns) || !take(' ') || !text(out.text))
      return false;
    out.updated_at = Timestamp(std::chrono::nanoseconds(ns));
    return true;
  }

 private:
  static bool isdigit(char ch) { return ch >= '0' && ch <= '9'; }
  std::string_view rest_;
};

}  // namespace

std::string note_list_body(const KeptNoteList& list) {
  std::size_t size = list.folder.size() + 64;
  for (const auto& file : list.notes) size += file.text.size() + 2 * file.name.size() + 100;
  std::string out;
  out.reserve(size);
  put_text(out, list.folder);
  out += ' ';
  if (list.folder_stamp)
    put_stamp(out, *list.folder_stamp);
  else
    out += '-';
  out += '\n';
  for (const auto& core : list.core) {
    if (core)
      put_file(out, *core);
    else
      out += '-';
    out += '\n';
  }
  out += std::to_string(list.names.size());
  out += '\n';
  std::size_t next = 0;
  for (const auto& name : list.names) {
    if (next < list.notes.size() && list.notes[next].name == name) {
      put_file(out, list.notes[next++]);
    } else {
      put_text(out, name);
      out += " -";
    }
    out += '\n';
  }
  return out;
}

std::optional<KeptNoteList> note_list_of_body(std::string_view body) {
  Reader r(body);
  KeptNoteList list;
  if (!r.text(list.folder) || !r.take(' ')) return std::nullopt;
  if (!r.take('-')) {
    FileStamp stamp;
    if (!r.stamp(stamp)) return std::nullopt;
    list.folder_stamp = stamp;
  }
  if (!r.take('\n')) return std::nullopt;
  for (auto& core : list.core) {
    if (!r.take('-')) {
      core.emplace();
      if (!r.text(core->name) || !r.take(' ') || !r.file(*core)) return std::nullopt;
    }
    if (!r.take('\n')) return std::nullopt;
  }
  std::size_t count = 0;
  // A name takes at least five bytes ("0: -" and its line end), a listed
  // one far more.
  if (!r.number(count) || count > body.size() / 5 || !r.take('\n')) return std::nullopt;
  list.names.reserve(count);
  list.notes.reserve(std::min(count, body.size() / 20));
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view name;
    if (!r.text(name) || !r.take(' ')) return std::nullopt;
    if (!r.take('-')) {
      KeptListedFile& file = list.notes.emplace_back();
      if (!r.file(file)) return std::nullopt;
      file.name = name;
    }
    if (!r.take('\n')) return std::nullopt;
    list.names.emplace_back(name);
  }
  if (!r.done()) return std::nullopt;
  // A name twice is not a folder's listing.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.names.size());
  for (const auto& name : list.names)
    if (!seen.insert(name).second) return std::nullopt;
  return list;
}

Status write_note_list_file(const std::filesystem::path& path, const derived::Form& form, std::string_view body) {
  const std::string_view pieces[] = {body};
  return derived::write_derived_file(path, form, {}, pieces);
}

std::optional<KeptNoteList> read_note_list_file(const std::filesystem::path& path, const derived::Form& form) {
  auto file = derived::read_derived_file(path, form, path.parent_path(), kMostBytes);
  if (!file || !file->sources.empty()) return std::nullopt;
  // The texts are views of the body: it is kept with the list.
  auto body = std::make_shared<const std::string>(std::move(file->body));
  auto list = note_list_of_body(*body);
  if (list) list->body = std::move(body);
  return list;
}

}  // namespace dovize::memory
