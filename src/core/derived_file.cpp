/*
 * Writes a body followed by one self-describing last line, and hands the body back only when that
 * line, the body and the sources' stamps all still agree. last_line puts the words down and
 * read_derived_file takes them up in the same order; form_key hashes a sample line, so a changed
 * layout changes the keys too. The second half is a queue of delayed writes run by a detached
 * thread. Its state is one Writes object, used under its mutex; the thread ends when the queue is
 * empty, and the next schedule starts another.
 */
#include "core/derived_file.hpp"

#include "core/atomic_file.hpp"
#include "core/atomic_file_writer.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/split_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace dovize::derived {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLineStart = "dovize-derived";
constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
// The checksum is a hash of each block, folded in order: the same whatever
// number of parts hashed the blocks.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBlocksPerPart = 4;
constexpr std::size_t kMostParts = 8;
constexpr std::size_t kSourcesPerPart = 200;

// The multiply carries differences only towards the high bits; the shift brings them back down, so
// that the next round's low bits depend on them as well.
std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kPrime;
  return h ^ (h >> 29);
}

// FNV-1a over 8-byte words in four lanes (so that the multiplies overlap),
// then the tail byte by byte.
std::uint64_t block_hash(std::string_view bytes) {
  // Each lane starts from another value, so equal words in different lanes do not leave equal
  // lanes. For 70 bytes the loop takes two rounds of 32, and the last 6 bytes go through the tail
  // loop.
  std::uint64_t lanes[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + i, 32);
    for (int k = 0; k < 4; ++k) lanes[k] = mix(lanes[k], w[k]);
  }
  std::uint64_t h = kBasis ^ bytes.size();
  for (std::uint64_t lane : lanes) h = mix(h, lane);
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return mix(h, h >> 17);
}

// Kinds and source names must pass this because the last line is split at single spaces: a space
// or line break inside one would shift the words after it. Bytes from 0x80 up pass, so UTF-8 names
// are allowed.
bool one_word(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return false;
  return true;
}

// Always 16 digits, which parse_hex insists on. to_chars writes no leading zeros, so 0x1f comes
// out as "1f" and 14 zeros go before it.
void put_hex(std::string& out, std::uint64_t value) {
  char digits[17];
  auto [end, ec] = std::to_chars(digits, digits + 16, value, 16);
  out.append(16 - static_cast<std::size_t>(end - digits), '0');
  out.append(digits, end);
}

// The order here is the order parse_stamp reads: device 1, inode 2, size 3 and times 4 and 5
// become "1,2,3,4,5". An absent source is a lone "-", so it still fills its place as a word.
void put_stamp(std::string& out, const std::optional<FileStamp>& stamp) {
  if (!stamp) {
    out += '-';
    return;
  }
  out += std::to_string(static_cast<std::uint64_t>(stamp->dev));
  out += ',';
  out += std::to_string(static_cast<std::uint64_t>(stamp->ino));
  out += ',';
  out += std::to_string(static_cast<std::int64_t>(stamp->size));
  out += ',';
  out += std::to_string(stamp->mtime_ns);
  out += ',';
  out += std::to_string(stamp->ctime_ns);
}

// The words of the last line, one by one.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const std::size_t space = rest_.find(' ');
    std::string_view word = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
    // Two spaces in a row give an empty word, which the caller sees as a missing one.
    if (word.empty()) return std::nullopt;
    return word;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The whole text must be the number: from_chars skips no white space and takes no plus sign, a
// leftover character fails the end check, and a value too large for T sets ec.
template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only the digits the writer writes: an upper-case one is a changed byte.
bool parse_hex(std::string_view text, std::uint64_t& out) {
  return text.size() == 16 && text.find_first_of("ABCDEF") == std::string_view::npos && parse_number(text, out, 16);
}

bool parse_stamp(std::string_view text, std::optional<FileStamp>& out) {
  if (text == "-") {
    out.reset();
    return true;
  }
  std::string_view parts[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t comma = text.find(',');
    // The first four fields need a comma after them and the fifth must have none. "1,2,3" fails at
    // the third field, "1,2,3,4,5,6" at the fifth.
    if ((i < 4) == (comma == std::string_view::npos)) return false;
    parts[i] = text.substr(0, comma);
    if (i < 4) text.remove_prefix(comma + 1);
  }
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;
  FileStamp stamp;
  if (!parse_number(parts[0], dev) || !parse_number(parts[1], ino) || !parse_number(parts[2], size) ||
      !parse_number(parts[3], stamp.mtime_ns) || !parse_number(parts[4], stamp.ctime_ns) || size < 0)
    return false;
  stamp.dev = static_cast<dev_t>(dev);
  stamp.ino = static_cast<ino_t>(ino);
  stamp.size = static_cast<off_t>(size);
  out = stamp;
  return true;
}

// The words are: start, kind, key, body length, body checksum, number of sources, then a name and
// a stamp for each, then the line's checksum. That last one covers the text before the space in
// front of it, which is where the reader cuts.
std::string last_line(const Form& form, const std::vector<Source>& sources, std::uint64_t bytes, std::uint64_t sum) {
  std::string line(kLineStart);
  line += ' ';
  line += form.kind;
  line += ' ';
  put_hex(line, form.key);
  line += ' ';
  line += std::to_string(bytes);
  line += ' ';
  put_hex(line, sum);
  line += ' ';
  line += std::to_string(sources.size());
  for (const auto& source : sources) {
    line += ' ';
    line += source.name;
    line += ' ';
    put_stamp(line, source.stamp);
  }
  // The line's own checksum closes it.
  const std::uint64_t own = content_hash(line);
  line += ' ';
  put_hex(line, own);
  return line;
}

}  // namespace

std::uint64_t content_hash(std::string_view bytes) {
  // Rounded up, so 2.5 MiB makes three blocks; an empty input still counts as one block.
  const std::size_t blocks = bytes.empty() ? 1 : (bytes.size() + kBlockBytes - 1) / kBlockBytes;
  std::vector<std::uint64_t> hashes(blocks);
  auto hash_blocks = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) hashes[b] = block_hash(bytes.substr(b * kBlockBytes, kBlockBytes));
  };
  // Each part fills only its own slots of `hashes`, so no lock is needed. Ten blocks in four parts
  // split as 0-2, 2-5, 5-7 and 7-10: the ranges meet without gap or overlap. The fold below relies
  // on run_split returning only when all parts are done.
  const std::size_t parts = split_count(blocks, kBlocksPerPart, kMostParts);
  if (parts < 2)
    hash_blocks(0, blocks);
  else
    run_split(parts, [&](std::size_t part) { hash_blocks(part * blocks / parts, (part + 1) * blocks / parts); });
  std::uint64_t h = kBasis ^ bytes.size();
  for (std::uint64_t block : hashes) h = mix(h, block);
  return h;
}

std::uint64_t form_key(std::string_view kind, std::string_view sample) {
  // The file's own layout is part of the form: the last line of a sample.
  const Form form{std::string(kind), 0};
  // One source present and one absent, so that both ways of writing a stamp are part of the key.
  // The values must stay fixed, or every key changes.
  const std::vector<Source> sources{{"sample", FileStamp{1, 2, 3, 4, 5}}, {"absent", std::nullopt}};
  const std::string line = last_line(form, sources, sample.size(), content_hash(sample));
  std::string all(sample);
  all += '\n';
  all += line;
  return content_hash(all);
}

bool valid_source_name(std::string_view name) {
  // Joining an absolute name to the sources' folder would drop the folder, and a ".." part would
  // climb out of it; both are refused.
  if (!one_word(name) || name.front() == '/') return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    // A name ending in a slash, such as "a/", ends here; without this line the loop would simply
    // stop and accept it.
    if (rest.empty()) return false;
  }
  return true;
}

bool sources_unchanged(const fs::path& folder, const std::vector<Source>& sources) {
  // Shared by all parts: once one finds a change, the others stop at their next source.
  std::atomic<bool> unchanged{true};
  auto check = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && unchanged.load(std::memory_order_relaxed); ++i) {
      const auto now = file_stamp(folder / sources[i].name);
      // A source that is present must match and also be settled and finely stamped; an equal stamp
      // alone is not enough. One absent then and now compares equal as two empty optionals. With
      // no sources at all the answer is true.
      if (now != sources[i].stamp || (now && (file_stamp_coarse(*now) || !file_stamp_settled(*now)))) unchanged = false;
    }
  };
  const std::size_t parts = split_count(sources.size(), kSourcesPerPart, kMostParts);
  if (parts < 2)
    check(0, sources.size());
  else
    run_split(parts,
              [&](std::size_t part) { check(part * sources.size() / parts, (part + 1) * sources.size() / parts); });
  return unchanged;
}

Status write_derived_file(const fs::path& path, const Form& form, const std::vector<Source>& sources,
                          std::span<const std::string_view> body) {
  if (!one_word(form.kind)) return err("A derived file's kind must be one word");
  for (const auto& source : sources)
    if (!valid_source_name(source.name)) return err("Not a source name: " + source.name);
  // It would never be taken: nothing is written.
  for (const auto& source : sources)
    if (source.stamp && file_stamp_coarse(*source.stamp)) return ok_status();
  // The checksum of the pieces as one text: each block is hashed whole.
  std::uint64_t bytes = 0;
  for (std::string_view piece : body) bytes += piece.size();
  std::uint64_t sum = 0;
  // A single piece is hashed where it lies. Several are joined first, because hashing them one by
  // one would put the block borders elsewhere and give a sum the reader, who hashes the body as
  // one text, could not match.
  if (body.size() == 1) {
    sum = content_hash(body.front());
  } else {
    std::string joined;
    joined.reserve(bytes);
    for (std::string_view piece : body) joined += piece;
    sum = content_hash(joined);
  }
  // The leading line break is added even when the body ends in one; the reader takes exactly one
  // off, so the body comes back byte for byte.
  const std::string tail = "\n" + last_line(form, sources, bytes, sum) + "\n";
  auto failure = replace_file_atomic_with(path, [&](int fd) {
    auto put = [fd](std::string_view piece) {
      while (!piece.empty()) {
        // A write may take only part of the piece; the loop goes on with the rest. The callback's
        // result is 0 or the errno that stopped it.
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
      return 0;
    };
    for (std::string_view piece : body)
      if (int e = put(piece); e != 0) return e;
    return put(tail);
  });
  if (failure) return err(failure->text());
  return ok_status();
}

// Every doubt ends in an empty result, never in an error. The checks run in the order type and
// size, the line's own checksum, its fields, the body's checksum, and last the sources on disk.
std::optional<DerivedFile> read_derived_file(const fs::path& path, const Form& form, const fs::path& folder,
                                             std::uintmax_t max_bytes) {
  // Opened once, never through a link (the writer renames a file into place,
  // so a link there is not ours) and without waiting on a named pipe; never
  // more than the bound is read, even from a file that grows meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Where the file system keeps whole seconds, its own stamp shows it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes ||
      file_stamp_coarse(file_stamp_of(st))) {
    ::close(fd);
    return std::nullopt;
  }
  std::string all;
  // The spare byte lets the read that meets the end of the file fit without growing: for 100 bytes
  // the buffer is 101, the first read fills 100 and the second returns 0.
  all.reserve(static_cast<std::size_t>(st.st_size) + 1);
  advise_large_pages(all);
  all.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  bool failed = false;
  for (;;) {
    if (used == all.size()) {
      // A full buffer of max_bytes + 1 already proves the file too long, and the check after the
      // loop refuses it. With a bound of 150, a buffer of 101 grows to 151, not 203.
      if (all.size() > max_bytes) break;
      all.resize(std::min<std::uintmax_t>(all.size() * 2 + 1, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, all.data() + used, all.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || used > max_bytes) return std::nullopt;
  all.resize(used);
  if (all.size() < 2 || all.back() != '\n') return std::nullopt;
  // The search starts before the closing line break, so it finds the one that ends the body. Names
  // and kinds hold no line breaks, so this holds for a body with many. `cut` is also the body's
  // length: for "ab" it is 2.
  const std::size_t cut = all.rfind('\n', all.size() - 2);
  if (cut == std::string::npos) return std::nullopt;
  const std::string_view line = std::string_view(all).substr(cut + 1, all.size() - cut - 2);
  const std::size_t own_at = line.rfind(' ');
  std::uint64_t own = 0;
  if (own_at == std::string_view::npos || !parse_hex(line.substr(own_at + 1), own) ||
      content_hash(line.substr(0, own_at)) != own)
    return std::nullopt;
  Words words(line.substr(0, own_at));
  std::uint64_t key = 0, bytes = 0, sum = 0;
  std::size_t count = 0;
  const auto start = words.next();
  const auto kind = words.next();
  const auto key_text = words.next();
  const auto bytes_text = words.next();
  const auto sum_text = words.next();
  const auto count_text = words.next();
  // The count is held to the file's size before it is used to reserve memory, and the recorded
  // length must equal the place of the cut.
  if (!start || *start != kLineStart || !kind || *kind != form.kind || !key_text || !parse_hex(*key_text, key) ||
      key != form.key || !bytes_text || !parse_number(*bytes_text, bytes) || bytes != cut || !sum_text ||
      !parse_hex(*sum_text, sum) || !count_text || !parse_number(*count_text, count) || count > all.size())
    return std::nullopt;
  DerivedFile out;
  out.sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto name = words.next();
    const auto stamp = words.next();
    Source source;
    if (!name || !stamp || !valid_source_name(*name) || !parse_stamp(*stamp, source.stamp)) return std::nullopt;
    source.name = std::string(*name);
    out.sources.push_back(std::move(source));
  }
  if (!words.done()) return std::nullopt;
  // `line` and the words taken from it point into the part cut off here and must not be used
  // below; the source names were copied.
  all.resize(cut);
  if (content_hash(all) != sum) return std::nullopt;
  if (!sources_unchanged(folder, out.sources)) return std::nullopt;
  out.body = std::move(all);
  return out;
}

namespace {

struct Pending {
  std::chrono::steady_clock::time_point due;
  LaterWriter::Write write;
};

struct Writes {
  std::mutex mu;
  std::condition_variable changed;
  // Keyed by the path as spelled: schedule, drop and flush meet only when they are given the same
  // spelling.
  std::map<fs::path, Pending> pending;
  std::optional<fs::path> writing;  // the write being made, outside the lock
  // Cleared under the same lock hold that finds `pending` empty, so schedule either meets a thread
  // that will still see its entry or starts a new one.
  bool running = false;
  bool now = false;  // a flush of everything waits
  // The paths whose flush waits, each with how many flushes wait for it.
  std::map<fs::path, int> now_paths;
};

// Kept for the life of the process: a write may still run while it ends.
Writes& writes() {
  static auto* w = new Writes;
  return *w;
}

void make(const fs::path& path, LaterWriter::Write& write) {
  try {
    write();
  } catch (const std::exception& e) {
    // A write that could not be made leaves the file as it was.
    log::warn("[DerivedFile] writing {} failed: {}", path.string(), e.what());
  }
}

void run_writes(Writes& w) {
  std::unique_lock lock(w.mu);
  while (!w.pending.empty()) {
    // The soonest is looked for afresh on each round, since a wake-up may mean a new, replaced or
    // dropped entry.
    auto next = w.pending.begin();
    for (auto it = w.pending.begin(); it != w.pending.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    // A write a flush waits for goes first, whatever its time.
    bool asked = false;
    for (const auto& [path, waiting] : w.now_paths)
      if (auto it = w.pending.find(path); it != w.pending.end()) {
        next = it;
        asked = true;
        break;
      }
    const bool due = w.now || asked || next->second.due <= std::chrono::steady_clock::now();
    if (!due) {
      // A copy: the entry may go while this waits.
      const auto until = next->second.due;
      w.changed.wait_until(lock, until);
      continue;
    }
    // Made outside the lock (a write may take locks of its own, or ask for
    // another write); a drop of its path waits until it is made.
    auto write = std::move(next->second.write);
    const fs::path path = next->first;
    // Set under the same lock hold that takes the entry out, so drop and flush never find the path
    // neither waiting nor being written before its write is made. The path is a copy because erase
    // destroys the key.
    w.writing = path;
    w.pending.erase(next);
    lock.unlock();
    make(path, write);
    lock.lock();
    w.writing.reset();
    w.changed.notify_all();
  }
  w.running = false;
  // One flush of everything lasts until the queue is empty, so it also hurries writes scheduled
  // while it runs.
  w.now = false;
  w.changed.notify_all();
}

}  // namespace

void LaterWriter::schedule(const fs::path& path, std::chrono::milliseconds delay, Write write) {
  auto& w = writes();
  std::unique_lock hold(w.mu);
  w.pending.insert_or_assign(path, Pending{std::chrono::steady_clock::now() + delay, std::move(write)});
  // A running thread may be asleep until a later time than this entry's; it must wake to choose
  // again.
  w.changed.notify_all();
  if (w.running) return;
  try {
    // The new thread blocks on the mutex until this call lets go of it, so it cannot clear
    // `running` before it is set here.
    std::thread([&w] { run_writes(w); }).detach();
    w.running = true;
  } catch (const std::system_error&) {
    // No thread: made here.
    auto node = w.pending.extract(path);
    // The mutex is not recursive, and the write may call schedule itself. The delay is not waited
    // for on this road.
    hold.unlock();
    make(node.key(), node.mapped().write);
  }
}

void LaterWriter::drop(const fs::path& path) {
  auto& w = writes();
  std::unique_lock hold(w.mu);
  w.pending.erase(path);
  // The lock is held from here through the unlink, so the thread cannot start another write of the
  // path in between. A write must not drop its own path: it would wait for itself.
  w.changed.wait(hold, [&] { return w.writing != path; });
  // The name goes at once; freeing a long file's blocks, which its last
  // close does, is left to a thread of its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  (void)::unlink(path.c_str());
  // Nothing was opened (no file, or a link, for instance), so there is nothing to close; the
  // unlink was tried all the same.
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

void LaterWriter::flush() {
  auto& w = writes();
  std::unique_lock lock(w.mu);
  if (!w.running) return;
  w.now = true;
  w.changed.notify_all();
  // Waits for the thread to end its run, not for one write, so a scheduled write must not call
  // this.
  w.changed.wait(lock, [&] { return !w.running; });
}

void LaterWriter::flush(const fs::path& path) {
  auto& w = writes();
  std::unique_lock lock(w.mu);
  if (!w.running) return;
  ++w.now_paths[path];
  w.changed.notify_all();
  w.changed.wait(lock, [&] { return !w.running || (!w.pending.contains(path) && w.writing != path); });
  // Two flushes of one path count 2; the first to return leaves 1, and the entry keeps its
  // priority for the other.
  if (auto it = w.now_paths.find(path); it != w.now_paths.end() && --it->second == 0) w.now_paths.erase(it);
}

}  // namespace dovize::derived
