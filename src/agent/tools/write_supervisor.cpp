#include "agent/tools/write_supervisor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include <seccomp.h>

#include "core/os_error.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

// The flags that write, truncate or append; and those that make a new file
// of one name (or none), which the filter lets through.
constexpr scmp_datum_t kWriteFlags[] = {O_WRONLY, O_RDWR, O_TRUNC, O_APPEND};
constexpr scmp_datum_t kTmpFile = __O_TMPFILE;

// How many refused files the supervisor keeps, and the note names.
constexpr std::size_t kRefusalsKept = 64;
constexpr std::size_t kRefusalsNamed = 5;
// SECCOMP_IOCTL_NOTIF_SET_FLAGS and SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP,
// newer than these headers.
constexpr unsigned long kSetNotifyFlags = SECCOMP_IOW(4, __u64);
constexpr unsigned long kSyncWakeUp = 1;
// PIDFD_THREAD: a pidfd of a thread that leads no group.
constexpr unsigned kPidfdThread = O_EXCL;
// How many callers' /proc folders are kept open.
constexpr std::size_t kProcsKept = 256;

// An open descriptor, closed with its holder.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A descriptor, or the errno of why there is none.
struct Opened {
  Fd fd;
  int error = 0;
};
Opened opened(int fd) { return fd >= 0 ? Opened{Fd(fd), 0} : Opened{Fd(), errno}; }

int open_how_at(int dir, const std::string& path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  int fd;
  do fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string own_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The call a notification stands for, its arguments taken apart.
struct Call {
  enum class Kind { open, truncate } kind = Kind::open;
  int dirfd = AT_FDCWD;
  std::uint64_t path = 0;  // the address of the path in the caller's memory
  int flags = 0;
  mode_t mode = 0;
  off_t length = 0;
};

std::optional<Call> call_of(const seccomp_data& data) {
  Call c;
  const auto* a = data.args;
  switch (data.nr) {
    case SYS_open:
      c.path = a[0], c.flags = static_cast<int>(a[1]), c.mode = static_cast<mode_t>(a[2]);
      return c;
    case SYS_openat:
      c.dirfd = static_cast<int>(a[0]), c.path = a[1], c.flags = static_cast<int>(a[2]),
      c.mode = static_cast<mode_t>(a[3]);
      return c;
    case SYS_creat:
      c.path = a[0], c.flags = O_CREAT | O_WRONLY | O_TRUNC, c.mode = static_cast<mode_t>(a[1]);
      return c;
    case SYS_truncate:
      c.kind = Call::Kind::truncate, c.path = a[0], c.length = static_cast<off_t>(a[1]);
      return c;
    default:
      return std::nullopt;
  }
}

// The path at `address` in the memory of `pid`, read a page at a time up to
// its end; nothing (with errno) where it cannot be read or is too long.
std::optional<std::string> read_path(pid_t pid, std::uint64_t address) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string path;
  char buf[PATH_MAX];
  while (path.size() < PATH_MAX) {
    const std::size_t room = std::min<std::size_t>(page - (address % page), sizeof buf);
    iovec local{buf, room};
    iovec remote{reinterpret_cast<void*>(address), room};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) {
      errno = EFAULT;
      return std::nullopt;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (const void* end = std::memchr(buf, '\0', got)) {
      path.append(buf, static_cast<std::size_t>(static_cast<const char*>(end) - buf));
      return path;
    }
    path.append(buf, got);
    address += got;
  }
  errno = ENAMETOOLONG;
  return std::nullopt;
}

// Where a call's path is looked up from: the caller's /proc folder (bound
// to that process: once it has ended, nothing is found through it), and
// through it the caller's root, and for a relative path its working folder
// or the folder descriptor it named, all as the caller has them.
struct View {
  pid_t pid = 0;
  int proc = -1;  // the caller's /proc folder, held by the supervisor
  int dirfd = AT_FDCWD;
  Fd open_root() const { return Fd(::openat(proc, "root", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  std::string base_name() const { return dirfd == AT_FDCWD ? std::string("cwd") : "fd/" + std::to_string(dirfd); }
};

// The caller's own descriptors and process files by the names that lead
// there (/dev/stdout, /dev/fd/N, /proc/self/...): the part below
// /proc/self, or nothing.
std::optional<std::string> own_proc_part(const std::string& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kStd = {
      {{"/dev/stdin", "fd/0"}, {"/dev/stdout", "fd/1"}, {"/dev/stderr", "fd/2"}}};
  for (const auto& [name, part] : kStd)
    if (path == name) return std::string(part);
  if (path.starts_with("/dev/fd/")) return "fd/" + path.substr(8);
  for (std::string_view self : {"/proc/self/", "/proc/thread-self/"})
    if (path.starts_with(self)) return path.substr(self.size());
  return std::nullopt;
}

// Opens `path` as the caller would look it up, with `flags`: an absolute
// one in its root, a relative one below its folder (beneath it, and where
// the path leaves it, from its root again by the folder's path), its own
// process files in this side's /proc.
Opened open_as_caller(const View& view, const std::string& path, int flags, mode_t mode) {
  const std::uint64_t how_flags = static_cast<unsigned>(flags) | O_CLOEXEC;
  if (auto part = own_proc_part(path)) {
    if (part->starts_with("fd/") && all_digits(std::string_view(*part).substr(3)))
      // The caller's own descriptor: the file it leads to.
      return opened(::openat(view.proc, part->c_str(), flags | O_CLOEXEC, mode));
    return opened(open_how_at(view.proc, *part, how_flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  }
  const auto in_root = [&](const std::string& absolute) {
    const Fd root = view.open_root();
    if (!root) return Opened{Fd(), ESRCH};
    return opened(open_how_at(root.get(), absolute, how_flags, mode, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
  };
  if (path.empty() || path.front() == '/') return in_root(path);
  const std::string base_name = view.base_name();
  const Fd base(::openat(view.proc, base_name.c_str(), O_PATH | O_CLOEXEC));
  if (!base) return {Fd(), view.dirfd == AT_FDCWD ? ENOENT : EBADF};
  Opened beneath = opened(open_how_at(base.get(), path, how_flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (beneath.error != EXDEV) return beneath;
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(view.proc, base_name.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return {Fd(), ENOENT};
  return in_root(std::string(buf, static_cast<std::size_t>(n)) + "/" + path);
}

// The umask of the caller, for the mode of a file made for it.
mode_t umask_of(const View& view) {
  Fd status(::openat(view.proc, "status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  const ssize_t n = status ? ::read(status.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return 022;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nUmask:");
  return at ? static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8)) & 0777 : 022;
}

// The rights of this thread made the command's: the same user, group and
// groups (the sandbox changes none of them), no capabilities (the sandbox
// drops them all), and a working folder, root and umask of its own.
bool take_the_commands_rights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return false;
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& part : now)
    if (part.effective != 0 || part.permitted != 0) return false;
  if (::unshare(CLONE_FS) != 0) return false;
  ::umask(0);
  return true;
}

}  // namespace

struct WriteSupervisor::State {
  Fd ours;      // our end of the socket the launcher hands its listener over
  Fd theirs;    // the launcher's end
  Fd stop;      // an eventfd: the command has ended
  Fd listener;  // the filter's, once handed over
  std::thread thread;
  std::vector<std::thread> waiters;  // opens of a pipe waiting for its reader
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::mutex reply_mu;
  std::condition_variable ready_cv;
  int ready = 0;  // 1: the thread has the command's rights; -1: it could not take them
  bool listened = false;
  std::vector<std::string> refused;

  // The callers by process: a pidfd, and the /proc folder.
  struct Caller {
    Fd pidfd;
    Fd folder;
  };
  std::unordered_map<pid_t, Caller> procs;
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  std::size_t req_size = sizeof(seccomp_notif);
  std::size_t resp_size = sizeof(seccomp_notif_resp);

  ~State() {
    if (req) seccomp_notify_free(req, resp);
  }

  void run();
  bool receive_listener();
  int proc_of(pid_t pid);
  void answer_one();
  void answer(const seccomp_notif& n);
  void reply(std::uint64_t id, int error, std::int64_t value = 0);
  void hand_back(std::uint64_t id, Fd fd, int flags);
  void refuse(std::uint64_t id, const std::string& path);
  void open_for(std::uint64_t id, const View& view, const std::string& path, const Call& call);
  void truncate_for(std::uint64_t id, const View& view, const std::string& path, const Call& call);
  void wait_for_reader(std::uint64_t id, Fd at, int flags);
};

void WriteSupervisor::State::reply(std::uint64_t id, int error, std::int64_t value) {
  // The waiting opens of pipes answer from their own threads.
  std::lock_guard lock(reply_mu);
  std::memset(resp, 0, resp_size);
  resp->id = id;
  resp->error = error == 0 ? 0 : -error;
  resp->val = value;
  // A caller gone meanwhile (killed, or its call interrupted) needs no answer.
  (void)seccomp_notify_respond(listener.get(), resp);
}

void WriteSupervisor::State::hand_back(std::uint64_t id, Fd fd, int flags) {
  seccomp_notif_addfd add{};
  add.id = id;
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<__u32>(fd.get());
  add.newfd_flags = (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0;
  int rc;
  do rc = ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add);
  while (rc < 0 && errno == EINTR);
  // Not given (its table is full, say): the call fails with why.
  if (rc < 0 && errno != ENOENT) reply(id, errno);
}

void WriteSupervisor::State::refuse(std::uint64_t id, const std::string& path) {
  {
    std::lock_guard lock(mu);
    if (refused.size() < kRefusalsKept && std::find(refused.begin(), refused.end(), path) == refused.end())
      refused.push_back(path);
  }
  reply(id, EPERM);
}

// An open that writes: the file opened as the caller would open it
// (without truncating, and without waiting for a pipe's reader), refused
// where it is a regular file of more than one name, truncated only then,
// and handed back.
void WriteSupervisor::State::open_for(std::uint64_t id, const View& view, const std::string& path, const Call& call) {
  const int flags = call.flags;
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = create && (flags & O_EXCL) != 0;
  const int open_flags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Opened file;
  for (int attempt = 0; attempt < 3 && !file.fd; ++attempt) {
    if (!exclusive) {
      file = open_as_caller(view, path, open_flags, 0);
      if (file.fd) break;
      if (file.error == ENXIO && (flags & O_ACCMODE) == O_WRONLY) {
        // A pipe without a reader yet, or no pipe.
        Opened at = open_as_caller(view, path, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)), 0);
        struct stat st {};
        if (at.fd && ::fstat(at.fd.get(), &st) == 0 && S_ISFIFO(st.st_mode))
          return wait_for_reader(id, std::move(at.fd), flags);
      }
      if (file.error != ENOENT || !create) return reply(id, file.error);
    }
    // A new file: made only where none is (else it is opened as it is),
    // but on the last try as the call itself would make it (through a
    // link that leads nowhere, say).
    const bool last = attempt == 2;
    const int make_flags = (flags & ~O_TRUNC) | O_NOCTTY | (last ? 0 : O_EXCL);
    file = open_as_caller(view, path, make_flags, call.mode & ~umask_of(view) & 07777);
    if (!file.fd && (file.error != EEXIST || exclusive)) return reply(id, file.error);
  }
  if (!file.fd) return reply(id, file.error != 0 ? file.error : EEXIST);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return reply(id, errno);
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return refuse(id, path);
  // The status flags as the call asked for them (O_NONBLOCK only if it did).
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(file.fd.get(), F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0)
    return reply(id, errno);
  if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode)) {
    int rc;
    if ((flags & O_ACCMODE) == O_RDONLY) {
      // O_RDONLY|O_TRUNC truncates too, where the caller may write the file.
      Fd writer(::open(own_fd_path(file.fd.get()).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
      rc = writer ? ::ftruncate(writer.get(), 0) : -1;
    } else {
      rc = ::ftruncate(file.fd.get(), 0);
    }
    if (rc != 0) return reply(id, errno);
  }
  hand_back(id, std::move(file.fd), flags);
}

void WriteSupervisor::State::truncate_for(std::uint64_t id, const View& view, const std::string& path,
                                          const Call& call) {
  Opened at = open_as_caller(view, path, O_PATH, 0);
  if (!at.fd) return reply(id, at.error);
  struct stat st {};
  if (::fstat(at.fd.get(), &st) != 0) return reply(id, errno);
  if (S_ISDIR(st.st_mode)) return reply(id, EISDIR);
  if (!S_ISREG(st.st_mode)) return reply(id, EINVAL);
  Fd file(::open(own_fd_path(at.fd.get()).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return reply(id, errno);
  if (::fstat(file.get(), &st) != 0) return reply(id, errno);
  if (st.st_nlink > 1) return refuse(id, path);
  if (::ftruncate(file.get(), call.length) != 0) return reply(id, errno);
  reply(id, 0);
}

// A pipe opened for writing only waits for a reader: on a thread of its
// own (which has this thread's rights), while the call stands.
void WriteSupervisor::State::wait_for_reader(std::uint64_t id, Fd at, int flags) {
  const int reopen_flags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  waiters.emplace_back([this, id, flags, reopen_flags, at = std::move(at)]() mutable {
    while (!stopping.load()) {
      Fd pipe(::open(own_fd_path(at.get()).c_str(), reopen_flags));
      if (pipe) {
        if ((flags & O_NONBLOCK) == 0) ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) & ~O_NONBLOCK);
        return hand_back(id, std::move(pipe), flags);
      }
      if (errno != ENXIO) return reply(id, errno);
      if (seccomp_notify_id_valid(listener.get(), id) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void WriteSupervisor::State::answer(const seccomp_notif& n) {
  const auto call = call_of(n.data);
  if (!call) return reply(n.id, ENOSYS);
  if (call->kind == Call::Kind::open && (call->flags & O_PATH) != 0) {
    // No access to any file's content, whatever else the flags say and
    // whichever path the kernel reads then (the flags are the call's
    // registers, which stay as they are): the call goes on as it is. An
    // open of it again through /proc comes here as any other.
    std::lock_guard lock(reply_mu);
    std::memset(resp, 0, resp_size);
    resp->id = n.id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)seccomp_notify_respond(listener.get(), resp);
    return;
  }
  const auto path = read_path(static_cast<pid_t>(n.pid), call->path);
  if (!path) {
    const int why = errno;
    if (seccomp_notify_id_valid(listener.get(), n.id) == 0) reply(n.id, why);
    return;
  }
  View view;
  view.pid = static_cast<pid_t>(n.pid);
  view.dirfd = call->dirfd;
  view.proc = proc_of(view.pid);
  // The process read and found above is the caller still: its call stands.
  if (seccomp_notify_id_valid(listener.get(), n.id) != 0) return;
  if (view.proc < 0) return reply(n.id, ESRCH);
  if (call->kind == Call::Kind::truncate) return truncate_for(n.id, view, *path, *call);
  open_for(n.id, view, *path, *call);
}

// Whether the process (a thread) that `caller` was opened for still runs:
// a folder of an ended one leads nowhere, and its number may be another's
// now.
static bool still_runs(const WriteSupervisor::State::Caller& caller) {
  if (caller.pidfd) return ::syscall(SYS_pidfd_send_signal, caller.pidfd.get(), 0, nullptr, 0) == 0 || errno != ESRCH;
  struct stat st {};
  return ::fstatat(caller.folder.get(), "stat", &st, 0) == 0;
}

int WriteSupervisor::State::proc_of(pid_t pid) {
  if (auto it = procs.find(pid); it != procs.end()) {
    if (still_runs(it->second)) return it->second.folder.get();
    procs.erase(it);
  }
  if (procs.size() >= kProcsKept) procs.clear();
  Caller caller;
  // A thread's own pidfd where the kernel makes one (PIDFD_THREAD, Linux
  // 6.9), else only its folder.
  caller.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!caller.pidfd) caller.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, kPidfdThread)));
  caller.folder = Fd(::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The folder opened after the pidfd was: the same process while it runs.
  if (!caller.folder || !still_runs(caller)) return -1;
  return procs.emplace(pid, std::move(caller)).first->second.folder.get();
}

void WriteSupervisor::State::answer_one() {
  std::memset(req, 0, req_size);
  if (seccomp_notify_receive(listener.get(), req) != 0) return;
  answer(*req);
}

bool WriteSupervisor::State::receive_listener() {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC) != 1) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      listener = Fd(fd);
    }
  return static_cast<bool>(listener);
}

void WriteSupervisor::State::run() {
  const bool rights = take_the_commands_rights();
  {
    std::lock_guard lock(mu);
    ready = rights ? 1 : -1;
  }
  ready_cv.notify_all();
  if (!rights) return;
  pollfd waiting[2] = {{ours.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(waiting, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The listener first: a command that ran and ended before this thread
    // first looked has sent it before the stop came.
    if (waiting[0].revents != 0) break;
    if (waiting[1].revents != 0) return;
  }
  if (!receive_listener()) return;
  {
    std::lock_guard lock(mu);
    listened = true;
  }
  // The caller and this thread take turns on one processor where the kernel
  // can (Linux 6.6 and later): a call is answered sooner.
  (void)::ioctl(listener.get(), kSetNotifyFlags, kSyncWakeUp);
  pollfd watched[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) != 0)
      answer_one();
    else if (watched[0].revents != 0)
      // No process of the command is left.
      return;
  }
}

Result<std::unique_ptr<WriteSupervisor>> WriteSupervisor::start() {
  auto state = std::make_unique<State>();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return err(last_os_error_text());
  state->ours = Fd(pair[0]);
  state->theirs = Fd(pair[1]);
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!state->stop) return err(last_os_error_text());
  if (seccomp_notify_alloc(&state->req, &state->resp) != 0) return err("no room for the notifications");
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return err(last_os_error_text());
  // libseccomp made room for the larger of the kernel's and its own.
  state->req_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  state->resp_size = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  State* s = state.get();
  s->thread = std::thread([s] { s->run(); });
  std::unique_lock lock(s->mu);
  s->ready_cv.wait(lock, [s] { return s->ready != 0; });
  const bool ready = s->ready > 0;
  lock.unlock();
  std::unique_ptr<WriteSupervisor> supervisor(new WriteSupervisor(std::move(state)));
  if (!ready) return err("its thread could not give up the application's capabilities");
  return supervisor;
}

WriteSupervisor::WriteSupervisor(std::unique_ptr<State> state) : state_(std::move(state)) {}

WriteSupervisor::~WriteSupervisor() { finish(); }

int WriteSupervisor::launcher_socket() const { return state_->theirs.get(); }

WriteSupervisor::Report WriteSupervisor::finish() {
  State& s = *state_;
  s.stopping.store(true);
  if (s.thread.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(s.stop.get(), &one, sizeof one);
    s.thread.join();
  }
  for (auto& waiter : s.waiters)
    if (waiter.joinable()) waiter.join();
  s.waiters.clear();
  std::lock_guard lock(s.mu);
  return Report{s.listened, s.refused};
}

Result<int> write_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return err("seccomp_init failed");
  int rc = 0;
  // For each flag that writes: sent unless the call makes a new file
  // (O_CREAT|O_EXCL) or an unnamed one (O_TMPFILE).
  for (const auto& [syscall, flags_arg] : {std::pair{SCMP_SYS(open), 1u}, std::pair{SCMP_SYS(openat), 2u}})
    for (scmp_datum_t write : kWriteFlags)
      for (scmp_datum_t makes_new : {scmp_datum_t{O_EXCL}, scmp_datum_t{O_CREAT}}) {
        const scmp_arg_cmp cmp{flags_arg, SCMP_CMP_MASKED_EQ, write | makes_new | kTmpFile, write};
        if (rc == 0) rc = seccomp_rule_add_array(ctx, SCMP_ACT_NOTIFY, syscall, 1, &cmp);
      }
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(creat), 0);
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(truncate), 0);
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0);
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open_by_handle_at), 0);
  return exported_filter(ctx, rc, "dovize-write-filter");
}

Result<int> exported_filter(scmp_filter_ctx ctx, int rc, const char* name) {
  int fd = -1;
  if (rc == 0) {
    fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) rc = -errno;
  }
  if (rc == 0) rc = seccomp_export_bpf(ctx, fd);
  seccomp_release(ctx);
  if (rc == 0 && ::lseek(fd, 0, SEEK_SET) != 0) rc = -errno;
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    return err(os_error_text(-rc));
  }
  return fd;
}

std::string in_place_refusal_note(const std::vector<std::string>& refused) {
  if (refused.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < refused.size() && i < kRefusalsNamed; ++i)
    names += (i == 0 ? "" : ", ") + unicode::to_well_formed_utf8(refused[i]);
  if (refused.size() > kRefusalsNamed) names += " and " + std::to_string(refused.size() - kRefusalsNamed) + " more";
  const bool one = refused.size() == 1;
  return "[sandbox] Not changed in place: " + names + (one ? ". It has" : ". Each has") +
         " other names (hard links, as a package cache or a local clone makes them), and writing into it would "
         "change the file under every name, so the sandbox refused the open for writing (Operation not "
         "permitted). To change " +
         (one ? "it" : "one") +
         ", write the new content to a new file and rename that over the name (for example: sed 's/a/b/' f > f.new "
         "&& mv f.new f); write_file does this.";
}

}  // namespace dovize::agent
