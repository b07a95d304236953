#include "history/store_file.hpp"

#include "core/json/record.hpp"
#include "core/json/text_writer.hpp"
#include "core/known_secrets.hpp"
#include "core/split_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// What lies between the texts of the records, and after the last: the
// whole-document writer's line breaks and indentation at that depth.
constexpr std::string_view kFirstBreak = kRecordBreak;
constexpr std::string_view kNextBreak = ",\n    ";
static_assert(kNextBreak.substr(1) == kRecordBreak);
// A record sits in the records list of the document object, two levels in.
constexpr std::string_view kRecordIndent = "    ";
// A history this long has its texts checked in parts side by side.
constexpr std::size_t kRecordsPerCheck = 1000;
constexpr std::size_t kMostChecks = 8;

// Rendered text is written out once this much of it is buffered.
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
// Writeback of the temporary file is started every so many bytes, so that
// the disk writes while the rest of the file is put down and the flush at
// the end waits for the last part only.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;
constexpr std::size_t kCopyBufferBytes = std::size_t{1} << 20;

// A record's text as it stands in the document: its pretty form with each
// line after the first indented two levels. The writer's only line breaks
// are its own (a line feed in a string is written as an escape).
std::string record_file_text(const TranscriptionRecord& record) {
  const std::string alone = json::to_text(record, json::Style::kPretty);
  std::string text;
  text.reserve(alone.size() + alone.size() / 8);
  std::size_t from = 0;
  for (std::size_t at = alone.find('\n'); at != std::string::npos; at = alone.find('\n', from)) {
    text.append(alone, from, at + 1 - from);
    text += kRecordIndent;
    from = at + 1;
  }
  text.append(alone, from);
  return text;
}

std::string masked(std::string text) {
  if (secrets::contains_known_secret(text)) return secrets::mask_known_secrets_in_json(text);
  return text;
}

bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The temporary file filled from its start: rendered text through a buffer,
// kept texts copied from the file being replaced (`from`). Each call
// answers 0 or an errno.
class FileFiller {
 public:
  FileFiller(int out, int from) : out_(out), from_(from) { buffer_.reserve(kBufferBytes + 64 * 1024); }

  // Bytes put down so far, buffered ones included.
  std::uint64_t offset() const { return written_ + buffer_.size(); }

  int append(std::string_view text) {
    buffer_.append(text);
    return buffer_.size() >= kBufferBytes ? flush() : 0;
  }

  int copy(std::uint64_t begin, std::uint64_t end) {
    if (const int e = flush()) return e;
    while (begin < end) {
      const std::uint64_t part = std::min(end - begin, kWritebackBytes);
      if (const int e = copy_part(begin, part)) return e;
      begin += part;
      written_ += part;
      start_writeback();
    }
    return 0;
  }

  int finish() { return flush(); }

 private:
  int flush() {
    if (buffer_.empty()) return 0;
    if (!write_all(out_, buffer_.data(), buffer_.size())) return errno;
    written_ += buffer_.size();
    buffer_.clear();
    start_writeback();
    return 0;
  }

  // Copies in the kernel where the file system allows it, else through a
  // buffer. A source that ends early has changed under the stamp: EIO.
  int copy_part(std::uint64_t at, std::uint64_t length) {
    auto offset = static_cast<off64_t>(at);
    while (length > 0 && !plain_copy_) {
      const ssize_t n = ::copy_file_range(from_, &offset, out_, nullptr, length, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        plain_copy_ = true;
        break;
      }
      if (n == 0) return EIO;
      length -= static_cast<std::uint64_t>(n);
    }
    std::string chunk;
    while (length > 0) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferBytes)));
      const ssize_t n = ::pread(from_, chunk.data(), chunk.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      if (!write_all(out_, chunk.data(), static_cast<std::size_t>(n))) return errno;
      offset += n;
      length -= static_cast<std::uint64_t>(n);
    }
    return 0;
  }

  // A hint only: the flush before the rename is what makes the file durable.
  void start_writeback() {
    if (written_ - writeback_from_ < kWritebackBytes) return;
    (void)::sync_file_range(out_, static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_;
  }

  int out_;
  int from_;
  bool plain_copy_ = false;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
};

// Puts the document down: the kept spans of `kept` copied when `copy_texts`
// (consecutive records of the old file in one copy, the break between them
// with them), every other record rendered, and the records of `kept->rest`
// copied after them in any case. `spans` gets each record's place in the
// new file and `rest` that of the records copied after them.
int put_document(FileFiller& out, const TranscriptionStore& store, const KeptTexts* kept, bool copy_texts,
                 std::vector<RecordSpan>& spans, RecordSpan& rest, std::vector<MaskedRecord>& masked_records) {
  masked_records.clear();
  const RecordSpan old_rest = kept ? kept->rest : RecordSpan{};
  spans.assign(store.records.size(), RecordSpan{});
  rest = RecordSpan{};
  if (store.records.empty() && !old_rest.kept()) {
    std::string head = "{\n  \"version\": ";
    json::append_escaped(head, store.version);
    head += ",\n  \"records\": []\n}";
    if (const int e = out.append(masked(std::move(head)))) return e;
    return out.finish();
  }
  std::string head = records_head(store.version);
  head.resize(head.size() - kFirstBreak.size());
  if (const int e = out.append(head)) return e;

  // The run of kept texts not yet copied: [run_begin, run_end) of the old file.
  bool run = false;
  std::uint64_t run_begin = 0, run_end = 0;
  std::uint64_t at = out.offset();  // where the next byte goes, the run counted
  const std::size_t count = store.records.size() + (old_rest.kept() ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_rest = i == store.records.size();
    const RecordSpan old = is_rest ? old_rest : (kept && copy_texts ? kept->spans[i] : RecordSpan{});
    RecordSpan& place = is_rest ? rest : spans[i];
    if (old.kept() && run && old.begin == run_end + kNextBreak.size()) {
      at += kNextBreak.size();
      place = RecordSpan{at, at + (old.end - old.begin)};
      at = place.end;
      run_end = old.end;
      continue;
    }
    if (run) {
      if (const int e = out.copy(run_begin, run_end)) return e;
      run = false;
    }
    const std::string_view line_break = i == 0 ? kFirstBreak : kNextBreak;
    if (const int e = out.append(line_break)) return e;
    at += line_break.size();
    if (old.kept()) {
      run = true;
      run_begin = old.begin;
      run_end = old.end;
      place = RecordSpan{at, at + (old.end - old.begin)};
    } else {
      std::string text = record_file_text(store.records[i]);
      if (secrets::contains_known_secret(text)) {
        std::string hidden = secrets::mask_known_secrets_in_json(text);
        if (hidden != text) {
          masked_records.push_back(MaskedRecord{i, hidden});
          text = std::move(hidden);
        }
      }
      if (const int e = out.append(text)) return e;
      place = RecordSpan{at, at + text.size()};
    }
    at = place.end;
  }
  if (run)
    if (const int e = out.copy(run_begin, run_end)) return e;
  if (const int e = out.append(kRecordsTail)) return e;
  return out.finish();
}

// Starts over in the temporary file.
int rewind_file(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errno;
  return 0;
}

// The document being replaced, held open through the rename. Its last
// close frees the old file's blocks and pages, which in a long history
// takes as long as a good part of the save; that close is left to a thread
// of its own once the new file is in place.
struct OldFile {
  int fd = -1;
  ~OldFile() {
    if (fd >= 0) ::close(fd);
  }
  void close_later() {
    if (fd < 0) return;
    std::thread([fd = fd] { ::close(fd); }).detach();
    fd = -1;
  }
};

}  // namespace

std::string records_head(std::string_view version) {
  std::string head = "{\n  \"version\": ";
  json::append_escaped(head, version);
  head += ",\n  \"records\": [";
  head = masked(std::move(head));
  head += kFirstBreak;
  return head;
}

std::optional<RecordSpan> records_place_in(std::string_view text, std::string_view version,
                                           const std::vector<RecordSpan>& spans) {
  if (spans.empty()) return std::nullopt;
  const RecordSpan place{spans.front().begin, spans.back().end};
  if (!place.kept() || place.end > text.size()) return std::nullopt;
  if (text.substr(0, place.begin) != records_head(version) || text.substr(place.end) != kRecordsTail)
    return std::nullopt;
  return place;
}

bool records_lie_at(int fd, std::uint64_t size, std::string_view version, const RecordSpan& place) {
  const std::string head = records_head(version);
  if (!place.kept() || place.begin != head.size() || place.end + kRecordsTail.size() != size) return false;
  auto holds = [&](std::uint64_t at, std::string_view expected) {
    std::string bytes(expected.size(), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return bytes == expected;
  };
  return holds(0, head) && holds(place.end, kRecordsTail);
}

bool file_has_records_at(const fs::path& path, const FileStamp& stamp, std::string_view version,
                         const RecordSpan& place) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file_stamp_of(st) == stamp &&
                    records_lie_at(fd, static_cast<std::uint64_t>(st.st_size), version, place);
  ::close(fd);
  return same;
}

std::optional<RecordSpan> records_place_written(const KeptTexts& written) {
  if (written.spans.empty() && !written.rest.kept()) return std::nullopt;
  const std::uint64_t begin = written.spans.empty() ? written.rest.begin : written.spans.front().begin;
  const std::uint64_t end = written.rest.kept() ? written.rest.end : written.spans.back().end;
  return RecordSpan{begin, end};
}

KeptTexts kept_texts_of_file(std::string_view text, const TranscriptionStore& store, std::vector<RecordSpan> spans) {
  KeptTexts kept;
  // Taken before the texts are compared: secrets that change meanwhile
  // leave the spans unused.
  kept.secrets_generation = secrets::known_secrets_generation();
  if (spans.size() != store.records.size()) return kept;
  // Each record on its own, a long history in parts side by side.
  std::vector<char> same(spans.size());
  auto check = [&](std::size_t i) {
    const RecordSpan& span = spans[i];
    bool kept_here = span.kept() && span.end <= text.size();
    // A copy that runs on from the record before takes the bytes between
    // the two with it, which must then be the writer's own break.
    const std::uint64_t previous_end = i > 0 ? spans[i - 1].end : 0;
    if (kept_here && i > 0 && span.begin == previous_end + kNextBreak.size())
      kept_here = text.substr(previous_end, kNextBreak.size()) == kNextBreak;
    if (kept_here) {
      const std::string_view stored = text.substr(span.begin, span.end - span.begin);
      kept_here = stored == masked(record_file_text(store.records[i]));
    }
    same[i] = kept_here;
  };
  const std::size_t parts = split_count(spans.size(), kRecordsPerCheck, kMostChecks);
  run_split(parts, [&](std::size_t part) {
    for (std::size_t i = part * spans.size() / parts; i < (part + 1) * spans.size() / parts; ++i) check(i);
  });
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (!same[i]) spans[i] = RecordSpan{};
  kept.spans = std::move(spans);
  kept.valid = kept.checked = true;
  return kept;
}

std::optional<AtomicWriteError> write_store_file(const fs::path& path, const TranscriptionStore& store,
                                                 const KeptTexts* kept, const Replacing& replacing, KeptTexts& written,
                                                 FileStamp& placed, std::vector<MaskedRecord>* masked_records) {
  std::vector<MaskedRecord> unused;
  std::vector<MaskedRecord>& hidden = masked_records ? *masked_records : unused;
  const std::uint64_t generation = secrets::known_secrets_generation();
  const AtomicWriteError changed{AtomicWriteStep::write, std::string(kHistoryChangedText), {}};
  OldFile old;
  old.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const bool absent = old.fd < 0 && errno == ENOENT;
  struct stat st {};
  const bool old_is_file = old.fd >= 0 && ::fstat(old.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!old_is_file && old.fd >= 0) {
    ::close(old.fd);
    old.fd = -1;
  }
  const bool same_file = old_is_file && replacing.read && file_stamp_of(st) == *replacing.read;
  const bool only_read = replacing.rule == ReplaceRule::only_the_file_read;
  if (only_read && (replacing.read ? !same_file : !absent)) return changed;
  // Records not read can only be copied from the very file they lie in.
  const bool has_rest = kept != nullptr && kept->valid && kept->rest.kept();
  if (has_rest && !same_file) return changed;
  // The kept texts stand for the file only while it is the one they were
  // written to, unchanged, and masked with the secrets known now.
  const bool copy = kept != nullptr && kept->valid && kept->checked && kept->spans.size() == store.records.size() &&
                    kept->secrets_generation == generation && same_file;
  if (copy || has_rest) {
    // Reads of a regular file block as usual.
    if (const int flags = ::fcntl(old.fd, F_GETFL); flags >= 0) (void)::fcntl(old.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // The file read, as the descriptor checked finds it now: unchanged in
  // place (its change time aside once a swap moved it), and still the one
  // the name holds.
  auto unchanged = [&](CurrentLook look = CurrentLook::before_rename) {
    struct stat now {};
    if (::fstat(old.fd, &now) != 0) return false;
    FileStamp stamp = file_stamp_of(now);
    if (look == CurrentLook::swapped_out) stamp.ctime_ns = replacing.read->ctime_ns;
    return stamp == *replacing.read &&
           (!has_rest || records_lie_at(old.fd, static_cast<std::uint64_t>(now.st_size), store.version,
                                        RecordSpan{records_head(store.version).size(), kept->rest.end}));
  };
  bool found_changed = false;
  const StillCurrent still_current = [&](const struct stat* named, CurrentLook look) {
    const bool current =
        replacing.read ? named != nullptr && named->st_dev == st.st_dev && named->st_ino == st.st_ino && unchanged(look)
                       : named == nullptr;
    found_changed = found_changed || !current;
    return current;
  };

  std::vector<RecordSpan> spans;
  RecordSpan rest;
  struct stat placed_st {};
  AtomicWriteOptions options;
  options.temp_prefix = ".transcriptions.";
  options.placed = &placed_st;
  auto fill = [&](int fd) {
    if (copy) {
      FileFiller out(fd, old.fd);
      if (put_document(out, store, kept, true, spans, rest, hidden) == 0) return 0;
      // A kept text that could not be copied: every record is rendered.
      if (const int e = rewind_file(fd)) return e;
    }
    FileFiller out(fd, has_rest ? old.fd : -1);
    return put_document(out, store, has_rest ? kept : nullptr, false, spans, rest, hidden);
  };
  auto failure = only_read ? replace_file_atomic_if_current(path, fill, still_current, options)
                           : replace_file_atomic_with(path, fill, options);
  // A copy cut short by another program's write fails as the change it is.
  if (failure && only_read && (found_changed || (same_file && !unchanged()))) return changed;
  if (failure) return failure;
  old.close_later();
  placed = file_stamp_of(placed_st);
  written.spans = std::move(spans);
  written.rest = rest;
  written.secrets_generation = generation;
  written.valid = written.checked = true;
  return std::nullopt;
}

}  // namespace dovize::history
