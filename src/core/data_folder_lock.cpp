#include "core/data_folder_lock.hpp"

#include "core/log.hpp"
#include "core/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace dovize {

namespace fs = std::filesystem;

struct DataFolderHold::Folder {
  std::mutex mu;
  int fd = -1;
  int holders = 0;
  bool said_unlocked = false;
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
  if (--folder_->holders == 0 && folder_->fd >= 0) {
    // The last close of the descriptor lets the lock go.
    ::close(folder_->fd);
    folder_->fd = -1;
  }
  folder_.reset();
}

namespace {

std::atomic<std::int64_t> g_wait_ms{std::chrono::milliseconds(kDataFolderWait).count()};

constexpr std::string_view kBusyOpening = "the data folder is in use by another session, which held it for ";

}  // namespace

std::chrono::milliseconds data_folder_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

void set_data_folder_wait(std::chrono::milliseconds wait) { g_wait_ms.store(wait.count()); }

std::string data_folder_busy_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return std::string(kBusyOpening) + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

bool data_folder_busy(std::string_view error) { return error.find(kBusyOpening) != std::string_view::npos; }

Result<DataFolderHold> hold_data_folder(const fs::path& named) { return hold_data_folder(named, data_folder_wait()); }

Result<DataFolderHold> hold_data_folder(const fs::path& named, std::chrono::milliseconds wait) {
  // A file named without a folder lies in the working one.
  const fs::path data_dir = named.empty() ? fs::path(".") : named;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DataFolderHold();
  auto folder = folder_of(st);
  std::lock_guard lock(folder->mu);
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
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int e = set_lock(fd, F_WRLCK);
    if (e == 0) break;
    if (!held_by_another(e)) {
      ::close(fd);
      return unlocked(os_error_text(e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return err(data_folder_busy_text(wait));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  folder->fd = fd;
  ++folder->holders;
  return DataFolderHold(std::move(folder));
}

namespace {

// The first line of the session lock file: where its holder runs.
std::string holder_written_in(int fd) {
  char text[256];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return {};
  std::string line(text, static_cast<std::size_t>(n));
  line.erase(std::min(line.find('\n'), line.size()));
  return line;
}

}  // namespace

DataFolderSession DataFolderSession::claim(const fs::path& data_dir) {
  const int fd = open_lock_file(data_dir / kSessionLockName);
  if (fd < 0) {
    log::warn("[DataFolder] no session lock in {}: {}", data_dir.string(), last_os_error_text());
    return DataFolderSession(-1, Claim::none);
  }
  if (const int e = set_lock(fd, F_WRLCK); e != 0) {
    std::string holder = held_by_another(e) ? holder_written_in(fd) : std::string();
    ::close(fd);
    if (held_by_another(e)) return DataFolderSession(-1, Claim::in_use, std::move(holder));
    log::warn("[DataFolder] no session lock in {}: {}", data_dir.string(), os_error_text(e));
    return DataFolderSession(-1, Claim::none);
  }
  // Where this session runs, for the message of the next one.
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  const std::string line = std::string(host) + " " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
  return DataFolderSession(fd, Claim::held);
}

DataFolderSession::DataFolderSession(DataFolderSession&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_), holder_(std::move(other.holder_)) {}

DataFolderSession::~DataFolderSession() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dovize
