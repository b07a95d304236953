#include "core/data_folder_lock.hpp"

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/stoppable_thread.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace dovize {

namespace fs = std::filesystem;

struct DataFolderHold::Folder {
  std::mutex mu;
  int fd = -1;
  // Descriptors of the lock file opened by writers that then found the
  // folder taken here: closed only with the hold, since closing any
  // descriptor of the file lets a process's (not a description's) lock go.
  std::vector<int> spare;
  int holders = 0;
  bool said_unlocked = false;
  // When a try of this process first found the folder held by another
  // program since this process last held it; nothing while it is not known
  // to be held.
  std::optional<std::chrono::steady_clock::time_point> held_since;
};

namespace {

// A record lock over the whole file, without waiting: 0, or the errno
// (EAGAIN or EACCES while another holds it). An open file description's
// own lock where the system has them, so that two descriptors of one
// process exclude each other too; else the process's lock, which the
// callers hold through one descriptor only.
int set_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EINVAL) return errno;
    break;
  }
  while (::fcntl(fd, F_SETLK, &fl) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool held_by_another(int e) { return e == EAGAIN || e == EACCES; }

int open_lock_file(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
}

// The folders of this process, by device and inode: one folder named two
// ways is one entry, so that its two spellings never wait for each other.
std::shared_ptr<DataFolderHold::Folder> folder_of(const struct stat& st) {
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::shared_ptr<DataFolderHold::Folder>> folders;
  std::lock_guard lock(mu);
  auto& entry = folders[{st.st_dev, st.st_ino}];
  if (!entry) entry = std::make_shared<DataFolderHold::Folder>();
  return entry;
}

}  // namespace

DataFolderHold::DataFolderHold(std::shared_ptr<Folder> folder) : folder_(std::move(folder)) {}

DataFolderHold& DataFolderHold::operator=(DataFolderHold&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
  }
  return *this;
}

DataFolderHold::~DataFolderHold() { release(); }

void DataFolderHold::release() {
  if (!folder_) return;
  std::lock_guard lock(folder_->mu);
  if (--folder_->holders == 0) {
    // The last close of the descriptor lets the lock go.
    if (folder_->fd >= 0) ::close(folder_->fd);
    folder_->fd = -1;
    for (const int spare : std::exchange(folder_->spare, {})) ::close(spare);
  }
  folder_.reset();
}

namespace {

std::atomic<std::int64_t> g_wait_ms{std::chrono::milliseconds(kDataFolderWait).count()};

constexpr std::string_view kBusyOpening = "Another program is using the Dovize data folder";
constexpr std::string_view kBusyText =
    "Another program is using the Dovize data folder, so this change was not saved. Try again once that program "
    "lets go of the folder.";

thread_local bool t_no_wait = false;

}  // namespace

DataFolderNoWait::DataFolderNoWait() : was_(std::exchange(t_no_wait, true)) {}
DataFolderNoWait::~DataFolderNoWait() { t_no_wait = was_; }

std::chrono::milliseconds data_folder_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

void set_data_folder_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

std::string data_folder_busy_text() { return std::string(kBusyText); }

bool data_folder_busy(std::string_view error) { return error.find(kBusyOpening) != std::string_view::npos; }

Result<DataFolderHold> hold_data_folder(const fs::path& named) { return hold_data_folder(named, data_folder_wait()); }

Result<DataFolderHold> hold_data_folder(const fs::path& named, std::chrono::milliseconds wait) {
  // A file named without a folder lies in the working one.
  const fs::path data_dir = named.empty() ? fs::path(".") : named;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DataFolderHold();
  auto folder = folder_of(st);
  std::unique_lock lock(folder->mu);
  if (folder->holders > 0) {
    ++folder->holders;
    return DataFolderHold(std::move(folder));
  }
  auto unlocked = [&](const std::string& why) {
    if (!folder->said_unlocked)
      log::warn("[DataFolder] {} is written without its write lock: {}", data_dir.string(), why);
    folder->said_unlocked = true;
    ++folder->holders;
    return DataFolderHold(folder);
  };
  const int fd = open_lock_file(data_dir / kWriteLockName);
  if (fd < 0) return unlocked(last_os_error_text());
  // One hold of another program is waited for once: from the first try
  // that found it, for data_folder_wait() in all, whoever waits. Past that,
  // until the folder is had again, a write tries once and is told at once.
  auto deadline = std::chrono::steady_clock::now() + (t_no_wait ? std::chrono::milliseconds(0) : wait);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int e = set_lock(fd, F_WRLCK);
    if (e == 0) break;
    if (!held_by_another(e)) {
      ::close(fd);
      return unlocked(os_error_text(e));
    }
    const auto now = std::chrono::steady_clock::now();
    if (!folder->held_since) folder->held_since = now;
    if (now >= std::min(deadline, *folder->held_since + data_folder_wait())) {
      ::close(fd);
      return err(data_folder_busy_text());
    }
    // The pause lets the others of this process by: a writer that does not
    // wait is told at once, and one that finds the folder taken here shares it.
    lock.unlock();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
    lock.lock();
    if (folder->holders > 0) {
      folder->spare.push_back(fd);
      ++folder->holders;
      return DataFolderHold(std::move(folder));
    }
  }
  folder->fd = fd;
  folder->held_since.reset();
  ++folder->holders;
  return DataFolderHold(std::move(folder));
}

namespace {

// The first line of a session lock file, read through `fd`.
std::string line_in(int fd) {
  char text[512];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return {};
  std::string line(text, static_cast<std::size_t>(n));
  line.erase(std::min(line.find('\n'), line.size()));
  return line;
}

// The first line of the file as it stands now: opened afresh each time,
// since a FUSE or network mount keeps what an open descriptor read before.
std::string line_now(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line = line_in(fd);
  ::close(fd);
  return line;
}

// Whether the folder of `fd` lies on a disk of this machine, by its file
// system: those keep every process's record locks in one place and share
// their pages with every reader, so that a session there needs neither a
// beat nor a sync for its line to tell. Any other (FUSE, NFS, SMB, 9p, Ceph,
// AFS, and whatever this list does not know) may be a mount whose locks do
// not reach another mount of the folder.
bool on_local_disk(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // and ext2, ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case 0x3153464aUL:  // JFS
    case 0x2fc12fc1UL:  // ZFS
    case 0x7366746eUL:  // NTFS (ntfs3)
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

// What a start that watches the line of a session elsewhere adds to the
// file, after the line: a session on a local disk, which does not beat on
// its own, beats once for each (see DataFolderSession::Held).
constexpr std::string_view kKnock = "knock ";
std::string knock_text(const SessionHolder& self) { return std::string(kKnock) + session_line(self); }

void knock(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Whether the line in `path` moves on from `seen` within `limit`: its
// session beats (or another one has written its own). A line cleared
// meanwhile (a knock in its place) is a session that quit. Knocks with `knock_line` every second,
// for a session that beats only when asked, and takes its knocks away
// again where the line's session left them.
bool beats_within(const fs::path& path, const std::string& seen, std::chrono::milliseconds limit,
                  const std::string& knock_line) {
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + limit;
  auto next_knock = begin;
  std::string now = seen;
  while (now == seen && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_knock) {
      knock(path, knock_line);
      next_knock += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = line_now(path);
    if (now.empty() || now.starts_with(kKnock)) return false;
  }
  if (now == seen) return false;
  // Only the line stays, which its session keeps at one length.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::ftruncate(fd, static_cast<off_t>(now.size() + 1));
    ::close(fd);
  }
  return true;
}

template <class N>
bool number_after(std::string_view token, std::string_view key, N& out) {
  if (token.substr(0, key.size()) != key) return false;
  token.remove_prefix(key.size());
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size() && !token.empty();
}

}  // namespace

std::string session_line(const SessionHolder& h) {
  char beat[24];
  std::snprintf(beat, sizeof beat, "%012llu", static_cast<unsigned long long>(h.beat));
  return h.host + " " + std::to_string(h.pid) + " boot=" + h.boot + " pidns=" + std::to_string(h.pid_space) +
         " started=" + std::to_string(h.started) + " beat=" + beat + "\n";
}

std::optional<SessionHolder> parse_session_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> tokens;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    tokens.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  SessionHolder h;
  if (tokens.size() != 6 || tokens[0].empty() || !number_after(tokens[1], "", h.pid) || h.pid <= 0 ||
      tokens[2].substr(0, 5) != "boot=" || !number_after(tokens[3], "pidns=", h.pid_space) ||
      !number_after(tokens[4], "started=", h.started) || !number_after(tokens[5], "beat=", h.beat))
    return std::nullopt;
  h.host = std::string(tokens[0]);
  h.boot = std::string(tokens[2].substr(5));
  return h;
}

std::optional<std::uint64_t> process_started(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // After the command's name (in parentheses, which may hold anything):
  // the state, then 18 more fields, then the start. A process that has
  // ended but is not yet reaped by its parent (a zombie, or one being
  // reaped) runs no more.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
  for (int i = 0; i < 18; ++i) fields >> field;
  std::uint64_t started = 0;
  if (!(fields >> started)) return std::nullopt;
  return started;
}

SessionHolder this_session() {
  SessionHolder self;
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  self.host = host[0] != '\0' ? host : "localhost";
  self.pid = ::getpid();
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::getline(boot, self.boot);
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) == 0) self.pid_space = ns.st_ino;
  self.started = process_started(self.pid).value_or(0);
  return self;
}

SessionLineSays judge_session_line(const std::optional<SessionHolder>& found, const SessionHolder& self,
                                   const std::function<std::optional<std::uint64_t>(long pid)>& started_of) {
  if (!found) return SessionLineSays::nothing;
  const bool this_machine = !self.boot.empty() && found->boot == self.boot && found->pid_space == self.pid_space;
  if (!this_machine) return SessionLineSays::elsewhere;
  if (found->pid == self.pid && found->started == self.started) return SessionLineSays::own;
  const auto started = started_of(found->pid);
  return started && *started == found->started ? SessionLineSays::running_here : SessionLineSays::gone;
}

// A held session lock: its descriptor, the line it keeps there and the
// thread that beats in it. Where the folder's locks may not reach another
// mount of it the line beats every kSessionBeat. On a local disk they reach
// every process of this machine, and another machine comes in only through
// a share of this disk (NFS, SMB, sshfs), whose start may find the lock
// free where the share does not carry it: there the line beats only when
// such a start knocks (a change of the file that is not this session's
// own), so that an idle session writes nothing.
struct DataFolderSession::Held {
  int fd = -1;
  fs::path path;
  SessionHolder self;
  std::string line;  // as this session last wrote it
  bool local_disk = false;
  bool said_other = false;
  int changes = -1;  // inotify of the file, on a local disk
  int wake = -1;     // eventfd that ends the wait for a change
  std::unique_ptr<StoppableThread> beat;

  void write_line() {
    line = session_line(self);
    (void)!::pwrite(fd, line.data(), line.size(), 0);
    if (!local_disk) (void)::fdatasync(fd);
  }
  void beat_once() {
    // A line of another session where this one's was: one that started on
    // a mount this lock does not reach at the same moment as this one, or
    // a version that writes no beat.
    const std::string found = line_now(path);
    if (!found.empty() && found + "\n" != line && !said_other) {
      log::warn("[DataFolder] another Dovize session wrote its line in {} over this session's: {}", path.string(),
                found);
      said_other = true;
    }
    ++self.beat;
    write_line();
  }
  // Beats for every change of the file but this session's own writes (a
  // knock, or another session's line), leaving its line alone there.
  void answer_knocks(const CancelToken& stop) {
    const auto woken = stop.on_cancel([w = wake] {
      const std::uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    struct pollfd waits[2] = {{changes, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop.is_cancelled()) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::warn("[DataFolder] the session line in {} no longer answers: {}", path.string(), last_os_error_text());
        return;
      }
      if (waits[1].revents != 0) return;
      char events[4096];
      while (::read(changes, events, sizeof events) > 0) {
      }
      char text[1024];
      const ssize_t n = ::pread(fd, text, sizeof text, 0);
      if (n >= 0 && std::string_view(text, static_cast<std::size_t>(n)) == line) continue;
      beat_once();
      (void)!::ftruncate(fd, static_cast<off_t>(line.size()));
    }
  }
  // Starts the beat: where the file's changes cannot be watched, by the
  // clock.
  void start_beat() {
    if (local_disk) {
      changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (changes < 0 || wake < 0 || ::inotify_add_watch(changes, path.c_str(), IN_MODIFY) < 0) {
        log::info("[DataFolder] the session line in {} beats every {} s: its changes cannot be watched ({})",
                  path.string(), kSessionBeat.count(), last_os_error_text());
        close_watch();
        local_disk = false;
      }
    }
    try {
      if (local_disk)
        beat = std::make_unique<StoppableThread>([this](const CancelToken& stop) { answer_knocks(stop); });
      else
        beat = std::make_unique<StoppableThread>([this](const CancelToken& stop) {
          while (!stop.wait_for(kSessionBeat)) beat_once();
        });
    } catch (const std::system_error& e) {
      log::warn("[DataFolder] the session line in {} does not beat: {}", path.string(), e.what());
    }
  }
  void close_watch() {
    if (changes >= 0) ::close(std::exchange(changes, -1));
    if (wake >= 0) ::close(std::exchange(wake, -1));
  }
  ~Held() {
    beat.reset();
    close_watch();
    if (fd < 0) return;
    // Cleared, so that the next start finds no line to judge; unless
    // another session's line stands there now.
    if (!line.empty() && line_now(path) + "\n" == line) (void)::ftruncate(fd, 0);
    ::close(fd);
  }
};

DataFolderSession::DataFolderSession(std::unique_ptr<Held> held, Claim outcome, std::string holder)
    : held_(std::move(held)), outcome_(outcome), holder_(std::move(holder)) {}

DataFolderSession DataFolderSession::claim(const fs::path& data_dir) {
  const fs::path path = data_dir / kSessionLockName;
  const int fd = open_lock_file(path);
  if (fd < 0) {
    log::warn("[DataFolder] no session lock in {}: {}", data_dir.string(), last_os_error_text());
    return DataFolderSession(nullptr, Claim::none);
  }
  const int e = set_lock(fd, F_WRLCK);
  if (held_by_another(e)) {
    std::string holder = line_in(fd);
    ::close(fd);
    return DataFolderSession(nullptr, Claim::in_use, std::move(holder));
  }
  // Where the file system keeps no record locks the line is all there is.
  if (e != 0) log::warn("[DataFolder] no session lock in {}: {}", data_dir.string(), os_error_text(e));
  // The lock is this process's (or there is none); a session whose lock
  // does not reach here (another mount of the folder) still keeps its line
  // in the file.
  const std::string found = line_in(fd);
  const auto holder = parse_session_line(found);
  auto held = std::make_unique<Held>();
  held->fd = fd;
  held->path = path;
  held->self = this_session();
  auto in_use = [&] {
    ::close(std::exchange(held->fd, -1));
    return DataFolderSession(nullptr, Claim::in_use, found);
  };
  switch (judge_session_line(holder, held->self, process_started)) {
    case SessionLineSays::running_here:
      log::warn(
          "[DataFolder] {} is in use: its session lock is free here, but the session of its line still runs "
          "on this computer ({})",
          data_dir.string(), found);
      return in_use();
    case SessionLineSays::elsewhere:
      log::info("[DataFolder] watching the line of a session on {} in {} for a beat: {}", holder->host, path.string(),
                found);
      if (beats_within(path, found, kSessionWatch, knock_text(held->self))) {
        log::warn("[DataFolder] {} is in use: its session lock is free here, but the session of its line beats ({})",
                  data_dir.string(), found);
        return in_use();
      }
      log::info("[DataFolder] the line in {} did not beat for {} ms: its session has ended ({})", path.string(),
                kSessionWatch.count(), found);
      break;
    case SessionLineSays::gone:
      log::info("[DataFolder] the line in {} was left by a session that has ended ({})", path.string(), found);
      break;
    case SessionLineSays::nothing:
      if (!found.empty())
        log::info("[DataFolder] the line in {} names no session that can be watched ({}); it is replaced",
                  path.string(), found);
      break;
    case SessionLineSays::own:
      break;
  }
  held->local_disk = on_local_disk(fd);
  if (::ftruncate(fd, 0) != 0)
    log::warn("[DataFolder] the session line in {} could not be written: {}", path.string(), last_os_error_text());
  held->write_line();
  held->start_beat();
  return DataFolderSession(std::move(held), e == 0 ? Claim::held : Claim::none);
}

DataFolderSession::DataFolderSession(DataFolderSession&& other) noexcept
    : held_(std::move(other.held_)), outcome_(other.outcome_), holder_(std::move(other.holder_)) {}

DataFolderSession::~DataFolderSession() = default;

}  // namespace dovize
