#include "veziz_avovaz/day_log_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "veziz_avovaz/activity_folder.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

// The heads end with "end" and the hash of the lines between it and the
// first line.
constexpr std::string_view kHeadsEnd = "end ";
// No folder holds logs enough for heads this long, nor a log lines enough
// for a section this long, nor logs enough for an index this long: anything
// longer is not an index.
constexpr uint64_t kMaxHeadsBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSectionBytes = uint64_t{256} << 20;
constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 30;

// The names the index holds: those of the day logs and any other made of
// letters, digits, '.', '-' and '_' (the others are read as they are).
bool indexable_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// An id is kept as the rest of its line.
bool indexable_id(std::string_view id) { return id.find_first_of("\n\r") == std::string_view::npos; }

// Reads the space-separated fields of one index line.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> word() {
    if (rest_.empty()) return std::nullopt;
    const size_t space = rest_.find(' ');
    std::string_view w = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view{} : rest_.substr(space + 1);
    if (w.empty()) return std::nullopt;
    return w;
  }
  template <class T>
  bool number(T& out) {
    auto w = word();
    if (!w) return false;
    auto [p, ec] = std::from_chars(w->data(), w->data() + w->size(), out);
    return ec == std::errc() && p == w->data() + w->size();
  }
  std::string_view rest() const { return rest_; }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

template <class T>
void put(std::string& out, T v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back(' ');
  out.append(buf, p);
}

void put_line(std::string& out, const LineFacts& f) {
  out += 'e';
  put(out, f.time_ms);
  put(out, f.size);
  put(out, static_cast<uint64_t>(f.offset));
  put(out, static_cast<uint64_t>(f.length));
  put(out, f.answer_is_line ? 1 : 0);
  out += ' ';
  out.append(f.id);
  out += '\n';
}

bool read_at(int fd, uint64_t offset, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A log with its section's text, as the refresh writes it.
struct Written {
  IndexedLog head;
  std::string section;
};

// The filter's bits of an id: seven, by double hashing.
constexpr int kFilterHashes = 7;
template <class Bit>
void filter_bits(std::string_view id, size_t bits, Bit&& bit) {
  const uint64_t h = day_log_hash(id);
  const uint64_t h1 = h & 0xffffffffu, h2 = (h >> 32) | 1;
  for (int k = 0; k < kFilterHashes; ++k) bit(static_cast<size_t>((h1 + static_cast<uint64_t>(k) * h2) % bits));
}

// About ten bits an id: one lookup in a hundred finds a log that holds none.
std::string ids_filter_of(std::string_view section, uint64_t count) {
  std::string filter(static_cast<size_t>(std::max<uint64_t>(8, (count * 10 + 7) / 8)), '\0');
  const size_t bits = filter.size() * 8;
  while (!section.empty()) {
    const size_t nl = section.find('\n');
    std::string_view line = section.substr(0, nl);
    section.remove_prefix(nl == std::string_view::npos ? section.size() : nl + 1);
    Fields f(line.substr(std::min<size_t>(2, line.size())));
    for (int skip = 0; skip < 5; ++skip) (void)f.word();
    filter_bits(f.rest(), bits, [&](size_t b) { filter[b / 8] = static_cast<char>(filter[b / 8] | (1 << (b % 8))); });
  }
  return filter;
}

void put_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(' ');
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string index_text(std::map<std::string, Written>& logs) {
  std::string heads;
  uint64_t at = 0;
  for (auto& [name, w] : logs) {
    w.head.section_offset = at;
    w.head.section_length = w.section.size();
    w.head.section_hash = day_log_hash(w.section);
    w.head.ids_filter = ids_filter_of(w.section, w.head.count);
    at += w.section.size();
    const IndexedLog& log = w.head;
    heads += "log ";
    heads += name;
    put(heads, static_cast<uint64_t>(log.stamp.dev));
    put(heads, static_cast<uint64_t>(log.stamp.ino));
    put(heads, static_cast<int64_t>(log.stamp.size));
    put(heads, log.stamp.mtime_ns);
    put(heads, log.stamp.ctime_ns);
    put(heads, log.hash);
    put(heads, log.whole_lines ? 1 : 0);
    put(heads, log.sizes);
    put(heads, log.count);
    put(heads, log.first_ms);
    put(heads, log.last_ms);
    put(heads, log.section_offset);
    put(heads, log.section_length);
    put(heads, log.section_hash);
    put_hex(heads, log.ids_filter);
    heads += '\n';
  }
  std::string out = heads;
  out += kHeadsEnd;
  out += std::to_string(day_log_hash(heads));
  out += '\n';
  for (const auto& [name, w] : logs) out += w.section;
  return out;
}

std::optional<std::map<std::string, IndexedLog>> parse_heads(std::string_view heads) {
  std::map<std::string, IndexedLog> out;
  while (!heads.empty()) {
    const size_t nl = heads.find('\n');
    if (nl == std::string_view::npos || !heads.starts_with("log ")) return std::nullopt;
    Fields f(heads.substr(4, nl - 4));
    heads.remove_prefix(nl + 1);
    auto name = f.word();
    if (!name || !indexable_name(*name)) return std::nullopt;
    IndexedLog log;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int whole = 0;
    if (!f.number(dev) || !f.number(ino) || !f.number(size) || !f.number(log.stamp.mtime_ns) ||
        !f.number(log.stamp.ctime_ns) || !f.number(log.hash) || !f.number(whole) || !f.number(log.sizes) ||
        !f.number(log.count) || !f.number(log.first_ms) || !f.number(log.last_ms) || !f.number(log.section_offset) ||
        !f.number(log.section_length) || !f.number(log.section_hash) || size < 0 || whole < 0 || whole > 1 ||
        log.section_length > kMaxSectionBytes || log.count > log.section_length)
      return std::nullopt;
    log.stamp.dev = static_cast<dev_t>(dev);
    log.stamp.ino = static_cast<ino_t>(ino);
    log.stamp.size = static_cast<off_t>(size);
    log.whole_lines = whole == 1;
    auto filter = f.word();
    auto bytes = filter ? from_hex(*filter) : std::nullopt;
    if (!bytes || bytes->empty() || !f.done()) return std::nullopt;
    log.ids_filter = std::move(*bytes);
    if (!out.emplace(std::string(*name), std::move(log)).second) return std::nullopt;
  }
  return out;
}

// The lines of a section's text; `whole` checks them against the head
// (a single line read on its own is not).
std::optional<std::vector<IndexedLine>> parse_section(std::string_view text, const IndexedLog& log, bool whole) {
  std::vector<IndexedLine> out;
  out.reserve(static_cast<size_t>(log.count));
  uint64_t sizes = 0, end = 0;
  int64_t first = INT64_MAX, last = INT64_MIN;
  const uint64_t size = static_cast<uint64_t>(log.stamp.size);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos || !text.starts_with("e ")) return std::nullopt;
    Fields f(text.substr(2, nl - 2));
    text.remove_prefix(nl + 1);
    IndexedLine e;
    int answer = 0;
    if (!f.number(e.time_ms) || !f.number(e.size) || !f.number(e.offset) || !f.number(e.length) || !f.number(answer) ||
        answer < 0 || answer > 1)
      return std::nullopt;
    e.answer_is_line = answer == 1;
    e.id = f.rest();
    // Lines lie in file order inside the bytes described.
    if (e.offset < end || e.length > size || e.offset > size - e.length) return std::nullopt;
    end = e.offset + e.length;
    sizes += e.size;
    first = std::min(first, e.time_ms);
    last = std::max(last, e.time_ms);
    out.push_back(e);
  }
  if (!whole) return out;
  if (out.size() != log.count || sizes != log.sizes) return std::nullopt;
  if (!out.empty() && (first != log.first_ms || last != log.last_ms)) return std::nullopt;
  return out;
}

// The entry of `text`, a day log's bytes as the stamp describes them;
// `before` (with its lines' text) stands for the first bytes it described
// (the caller checked them). None when a record's id cannot be kept.
std::optional<Written> index_of(const fs::path& file, std::string_view text, const FileStamp& stamp,
                                const Written* before, const LineReader& read) {
  Written out;
  size_t from = 0;
  if (before) {
    out = *before;
    from = static_cast<size_t>(before->head.stamp.size);
  }
  IndexedLog& log = out.head;
  log.stamp = stamp;
  log.hash = day_log_hash(text);
  log.whole_lines = text.empty() || text.back() == '\n';
  bool keepable = true;
  read(file, text, from, [&](const LineFacts& f) {
    if (!indexable_id(f.id)) keepable = false;
    put_line(out.section, f);
    log.first_ms = log.count == 0 ? f.time_ms : std::min(log.first_ms, f.time_ms);
    log.last_ms = log.count == 0 ? f.time_ms : std::max(log.last_ms, f.time_ms);
    ++log.count;
    log.sizes += f.size;
  });
  if (!keepable) return std::nullopt;
  return out;
}

}  // namespace

uint64_t day_log_hash(std::string_view bytes) {
  // FNV-1a over 8-byte words (with a shift to mix the high bits down), then
  // the tail byte by byte.
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = 0xcbf29ce484222325ULL ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * kPrime;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return h;
}

std::optional<FileStamp> plain_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stamp_of(st);
}

bool may_hold(const IndexedLog& log, std::string_view id) {
  if (log.ids_filter.empty()) return true;
  const size_t bits = log.ids_filter.size() * 8;
  bool all = true;
  filter_bits(id, bits, [&](size_t b) { all = all && (log.ids_filter[b / 8] >> (b % 8) & 1); });
  return all;
}

bool index_entry_grew(const IndexedLog& entry, const FileStamp& stamp, std::string_view text) {
  return entry.whole_lines && entry.stamp.dev == stamp.dev && entry.stamp.ino == stamp.ino &&
         static_cast<size_t>(entry.stamp.size) <= text.size() &&
         day_log_hash(text.substr(0, static_cast<size_t>(entry.stamp.size))) == entry.hash;
}

std::shared_ptr<const LineIndex> LineIndex::read(const fs::path& dir, const derived::Form& form) {
  // The whole file is read and its checksum checked before any of it is
  // taken; the index holds its logs' lines only, so this is quick.
  auto file = derived::read_derived_file(dir / kLineIndexName, form, dir, kMaxIndexBytes);
  if (!file || !file->sources.empty()) return nullptr;
  auto text = std::make_shared<const std::string>(std::move(file->body));
  const std::string_view all = *text;
  const size_t end = all.starts_with(kHeadsEnd) ? 0 : all.find(std::string("\n") + std::string(kHeadsEnd));
  if (end == std::string_view::npos) return nullptr;
  const size_t end_line = end == 0 ? 0 : end + 1;
  const size_t heads_end = all.find('\n', end_line);
  if (heads_end == std::string_view::npos || end_line > kMaxHeadsBytes) return nullptr;
  const std::string_view heads = all.substr(0, end_line);
  uint64_t hash = 0;
  const std::string_view digits = all.substr(end_line + kHeadsEnd.size(), heads_end - end_line - kHeadsEnd.size());
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hash);
  if (ec != std::errc() || p != digits.data() + digits.size() || day_log_hash(heads) != hash) return nullptr;
  auto logs = parse_heads(heads);
  if (!logs) return nullptr;
  std::shared_ptr<LineIndex> index(new LineIndex);
  index->sections_at_ = heads_end + 1;
  const uint64_t size = all.size();
  for (const auto& [name, log] : *logs)
    if (log.section_offset > size || log.section_length > size - index->sections_at_ - log.section_offset)
      return nullptr;
  index->logs_ = std::move(*logs);
  index->text_ = std::move(text);
  return index;
}

namespace {

// The version of a folder's index opened last, with the stamp its file had
// before and after it was read.
struct KeptIndex {
  std::mutex opening;  // one opener at a time; the others wait and share
  std::string kind;
  uint64_t key = 0;
  std::optional<FileStamp> stamp;
  std::shared_ptr<const LineIndex> index;
};

std::shared_ptr<KeptIndex> kept_index(const fs::path& dir) {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<KeptIndex>> kept;
  std::lock_guard hold(mu);
  auto& slot = kept[dir];
  if (!slot) slot = std::make_shared<KeptIndex>();
  return slot;
}

}  // namespace

std::shared_ptr<const LineIndex> LineIndex::open(const fs::path& dir, const derived::Form& form) {
  auto kept = kept_index(dir);
  std::lock_guard hold(kept->opening);
  const fs::path file = dir / kLineIndexName;
  const auto before = plain_file_stamp(file);
  if (!before) return nullptr;
  if (kept->index && kept->stamp == before && kept->kind == form.kind && kept->key == form.key) return kept->index;
  auto index = read(dir, form);
  // Kept only when no write can have come between the stamp and the read,
  // nor come later under the same stamp.
  const bool keep = index && plain_file_stamp(file) == before && file_stamp_settled(*before);
  kept->index = keep ? index : nullptr;
  kept->stamp = keep ? before : std::nullopt;
  kept->kind = form.kind;
  kept->key = form.key;
  return index;
}

void LineIndex::forget(const fs::path& dir) {
  auto kept = kept_index(dir);
  std::lock_guard hold(kept->opening);
  kept->index.reset();
  kept->stamp.reset();
}

const IndexedLog* LineIndex::find(std::string_view name) const {
  auto it = logs_.find(std::string(name));
  return it == logs_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> LineIndex::section_view(const IndexedLog& log) const {
  if (!text_) return std::nullopt;
  const std::string_view text = std::string_view(*text_).substr(static_cast<size_t>(sections_at_ + log.section_offset),
                                                                static_cast<size_t>(log.section_length));
  if (day_log_hash(text) != log.section_hash) return std::nullopt;
  return text;
}

std::shared_ptr<const std::string> LineIndex::section(const IndexedLog& log) const {
  {
    std::lock_guard hold(kept_mu_);
    if (auto it = sections_.find(log.section_offset); it != sections_.end()) return it->second;
  }
  const auto view = section_view(log);
  if (!view) return nullptr;
  auto text = std::make_shared<const std::string>(*view);
  std::lock_guard hold(kept_mu_);
  return sections_.emplace(log.section_offset, std::move(text)).first->second;
}

const IndexedLines* LineIndex::lines(const IndexedLog& log) const {
  {
    std::lock_guard hold(kept_mu_);
    if (auto it = lines_.find(log.section_offset); it != lines_.end()) return &it->second;
  }
  auto text = section(log);
  if (!text) return nullptr;
  auto lines = parse_section(*text, log, true);
  if (!lines) return nullptr;
  std::lock_guard hold(kept_mu_);
  return &lines_.emplace(log.section_offset, IndexedLines{std::move(text), std::move(*lines)}).first->second;
}

LineLookup LineIndex::find_line(const IndexedLog& log, std::string_view id) const {
  auto text = section(log);
  if (!text) return {.section_damaged = true};
  const std::string_view all = *text;
  const std::string needle = " " + std::string(id) + "\n";
  for (size_t at = all.find(needle); at != std::string_view::npos; at = all.find(needle, at + 1)) {
    // The line it ends, read whole: an id with spaces in it may end with
    // the one sought.
    const size_t start = at == 0 ? 0 : all.rfind('\n', at - 1) + 1;
    const std::string_view line = all.substr(start, at + needle.size() - start);
    auto parsed = parse_section(line, log, false);
    if (parsed && parsed->front().id == id) return {.line = parsed->front()};
  }
  return {};
}

std::optional<std::vector<std::string>> read_lines_at(const fs::path& file, const FileStamp& stamp,
                                                      const std::vector<std::pair<uint64_t, uint64_t>>& places) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<std::string> out(places.size());
  struct stat st {};
  bool read = ::fstat(fd, &st) == 0 && file_stamp_of(st) == stamp;
  for (size_t k = 0; read && k < places.size(); ++k) {
    out[k].resize(static_cast<size_t>(places[k].second));
    read = read_at(fd, places[k].first, out[k]);
  }
  // A change while the lines were read leaves them of no one version.
  read = read && ::fstat(fd, &st) == 0 && file_stamp_of(st) == stamp;
  ::close(fd);
  if (!read) return std::nullopt;
  return out;
}

derived::Form line_index_form(std::string_view kind, std::string_view sample, const LineReader& read) {
  // The index of one log holding `sample`, as the refresh would write it:
  // a writer or reader that keeps other facts of its records, or keeps them
  // otherwise, makes another key.
  std::map<std::string, Written> logs;
  FileStamp stamp;
  stamp.size = static_cast<off_t>(sample.size());
  if (auto entry = index_of(fs::path("/nonexistent") / "sample.jsonl", sample, stamp, nullptr, read))
    logs.emplace("sample.jsonl", std::move(*entry));
  return {std::string(kind), derived::form_key(kind, index_text(logs))};
}

Status refresh_line_index(const fs::path& dir, const derived::Form& form, const LineReader& read,
                          UnsettledLogs unsettled) {
  constexpr auto kLongestSettle = std::chrono::milliseconds(2200);  // a 2 s step and a tick
  const auto settle_by = std::chrono::steady_clock::now() + kLongestSettle;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  auto old = LineIndex::open(dir, form);
  bool changed = !old;
  std::map<std::string, Written> fresh;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    if (!indexable_name(name)) continue;
    auto stamp = plain_file_stamp(f);
    while (unsettled == UnsettledLogs::waited_for && stamp && !file_stamp_settled(*stamp) &&
           std::chrono::steady_clock::now() < settle_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stamp = plain_file_stamp(f);
    }
    const IndexedLog* before = old ? old->find(name) : nullptr;
    std::optional<Written> kept;
    if (before) {
      if (auto text = old->section_view(*before)) kept = Written{*before, std::string(*text)};
    }
    if (stamp && kept && kept->head.stamp == *stamp) {
      fresh.emplace(name, std::move(*kept));
      continue;
    }
    changed = true;
    // A log changed within the last moment could change again under the
    // same stamp: it waits for a later refresh (or was waited for above).
    if (!stamp || !file_stamp_settled(*stamp)) continue;
    auto text = read_file(f);
    if (!text || plain_file_stamp(f) != stamp) continue;
    const Written* grown = kept && index_entry_grew(kept->head, *stamp, *text) ? &*kept : nullptr;
    if (auto entry = index_of(f, *text, *stamp, grown, read)) fresh.emplace(name, std::move(*entry));
  }
  if (!changed && old && fresh.size() == old->logs().size()) return {};
  const std::string text = index_text(fresh);
  const std::string_view body[] = {text};
  // The version kept goes: a later open reads the new one.
  LineIndex::forget(dir);
  return derived::write_derived_file(dir / kLineIndexName, form, {}, body);
}

}  // namespace dovize::veziz_avovaz
