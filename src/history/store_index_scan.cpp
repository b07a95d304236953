// The index of a document that has none, made by reading the document in
// pieces: each record is read on its own, counted and let go, so that no
// more than a piece of a long history and one record are held at a time.
#include "history/store_index.hpp"
#include "history/store_file.hpp"

#include "core/json/record.hpp"
#include "core/json/value_end.hpp"
#include "core/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

bool is_space(char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; }

// The document's text from one descriptor, read a piece at a time; what lies
// before the scan position is let go with the next piece.
class DocumentScan {
 public:
  explicit DocumentScan(int fd) : fd_(fd) {}

  // The document as a version and a list of records and nothing else, each
  // record counted into the index; none when it is laid out otherwise or a
  // record or the version does not read.
  std::optional<StoreIndex> index() {
    StoreIndex index;
    if (!take('{') || !take_text("\"version\"") || !take(':') || next() != '"') return std::nullopt;
    auto version = take_value();
    if (!version || !unicode::is_valid_utf8(*version)) return std::nullopt;
    auto version_text = json::from_text<std::string>(*version);
    if (!version_text.ok()) return std::nullopt;
    index.version = std::move(*version_text);
    if (!take(',') || !take_text("\"records\"") || !take(':') || !take('[')) return std::nullopt;
    if (next() == ']') {
      ++at_;
    } else {
      for (;;) {
        if (next() != '{') return std::nullopt;
        if (index.records == 0) first_begin_ = base_ + at_;
        auto text = take_value();
        if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
        auto record = json::from_text<TranscriptionRecord>(*text);
        if (!record.ok()) return std::nullopt;
        count_in_store_index(index, *record);
        last_end_ = base_ + at_;
        const int after = next();
        ++at_;
        if (after == ']') break;
        if (after != ',') return std::nullopt;
      }
    }
    if (!take('}') || next() != kEnd || failed_) return std::nullopt;
    return index;
  }

  // Where the first record began and the last one ended, in the file.
  std::uint64_t first_begin() const { return first_begin_; }
  std::uint64_t last_end() const { return last_end_; }

 private:
  static constexpr int kEnd = -1;

  // Appends the next piece of the file, letting go of what lies before the
  // scan position; false at the end of the file or when it cannot be read.
  bool read_more() {
    buffer_.erase(0, at_);
    base_ += at_;
    at_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPieceBytes);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + had, kPieceBytes);
      if (n < 0 && errno == EINTR) continue;
      buffer_.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n < 0) failed_ = true;
      return n > 0;
    }
  }

  // The next byte that is not white space (not taken), or kEnd.
  int next() {
    for (;;) {
      while (at_ < buffer_.size() && is_space(buffer_[at_])) ++at_;
      if (at_ < buffer_.size()) return static_cast<unsigned char>(buffer_[at_]);
      if (!read_more()) return kEnd;
    }
  }

  bool take(char ch) {
    if (next() != static_cast<unsigned char>(ch)) return false;
    ++at_;
    return true;
  }

  // These very bytes next, after white space.
  bool take_text(std::string_view text) {
    if (next() == kEnd) return false;
    while (buffer_.size() - at_ < text.size())
      if (!read_more()) return false;
    if (std::string_view(buffer_).substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }

  // The text of the object or string that opens at the scan position, which
  // moves past it; none when the file ends first or it closes more than it
  // opened. Valid until the next read.
  std::optional<std::string_view> take_value() {
    json::ValueEndScan value;
    std::size_t from = at_;
    for (;;) {
      const std::size_t end = value.scan(buffer_, from);
      if (end != json::ValueEndScan::npos) return taken(end);
      if (value.overclosed()) return std::nullopt;
      from = buffer_.size() - at_;
      if (!read_more()) return std::nullopt;
    }
  }

  std::string_view taken(std::size_t end) {
    const std::string_view text = std::string_view(buffer_).substr(at_, end - at_);
    at_ = end;
    return text;
  }

  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t base_ = 0;  // the file offset of buffer_[0]
  std::uint64_t first_begin_ = 0;
  std::uint64_t last_end_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<StoreIndex> scan_store_index(const fs::path& document) {
  const int fd = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The bytes read are those of the stamp only when it is settled and the
  // path still names this file, unchanged, once they are read.
  const FileStamp stamp = file_stamp_of(st);
  if (!file_stamp_settled(stamp) || file_stamp(document) != stamp) return std::nullopt;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  DocumentScan scan(fd);
  auto index = scan.index();
  if (!index || file_stamp(document) != stamp) return std::nullopt;
  index->document = stamp;
  // Where the records lie, for the first write, when the bytes around them
  // are the writer's own.
  if (index->records > 0 && records_lie_at(fd, static_cast<std::uint64_t>(st.st_size), index->version,
                                           RecordSpan{scan.first_begin(), scan.last_end()})) {
    index->records_begin = scan.first_begin();
    index->records_end = scan.last_end();
  }
  return index;
}

}  // namespace dovize::history
