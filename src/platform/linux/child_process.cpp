#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace dovize::platform {

namespace {

// One live child, shared by its owner, the registry and the reaper.
struct Entry {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;
  bool reaped = false;
  int status = -1;
  ~Entry() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

int status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Collects the exit when the child has ended; true when it is collected (now
// or before).
bool reap_now(Entry& e) {
  std::lock_guard lock(e.mu);
  if (e.reaped) return true;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(e.pidfd), &info, WEXITED | WNOHANG) != 0) {
    if (errno == ECHILD) {  // collected elsewhere: it is gone
      e.reaped = true;
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;  // still running
  e.reaped = true;
  e.status = status_of(info);
  return true;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

class Registry {
 public:
  static Registry& instance() {
    static auto* r = new Registry();  // lives to the end of the process
    return *r;
  }

  void add(std::shared_ptr<Entry> e) {
    std::lock_guard lock(mu_);
    live_.push_back(std::move(e));
  }
  void remove(const Entry* e) {
    std::lock_guard lock(mu_);
    std::erase_if(live_, [e](const std::shared_ptr<Entry>& x) { return x.get() == e; });
  }
  std::vector<std::shared_ptr<Entry>> snapshot() {
    std::lock_guard lock(mu_);
    return live_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

  // Hands a killed child to the reaper thread.
  void orphan(std::shared_ptr<Entry> e) {
    {
      std::lock_guard lock(mu_);
      orphans_.push_back(std::move(e));
      if (!reaper_started_) {
        reaper_started_ = true;
        std::thread([this] { reap_loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void reap_loop() {
    for (;;) {
      std::vector<std::shared_ptr<Entry>> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !orphans_.empty(); });
        batch.assign(orphans_.begin(), orphans_.end());
      }
      std::vector<pollfd> fds;
      for (auto& e : batch) fds.push_back({e->pidfd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (auto& e : batch) {
        if (!reap_now(*e)) continue;
        std::lock_guard lock(mu_);
        std::erase_if(orphans_, [&](const std::shared_ptr<Entry>& x) { return x == e; });
        std::erase_if(live_, [&](const std::shared_ptr<Entry>& x) { return x == e; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> live_;
  std::deque<std::shared_ptr<Entry>> orphans_;
  bool reaper_started_ = false;
};

// The entries of the ChildProcess objects, by pid (the object keeps only
// plain values in its header).
std::mutex g_entries_mu;
std::map<pid_t, std::shared_ptr<Entry>>& entries() {
  static auto* m = new std::map<pid_t, std::shared_ptr<Entry>>();
  return *m;
}

std::shared_ptr<Entry> entry_of(pid_t pid, int pidfd) {
  std::lock_guard lock(g_entries_mu);
  auto it = entries().find(pid);
  return it == entries().end() || it->second->pidfd != pidfd ? nullptr : it->second;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::once_flag g_sigpipe_once;
std::atomic<bool> g_quitting{false};

std::mutex g_spawner_mu;
ChildSpawner& spawner_slot() {
  static auto* s = new ChildSpawner();
  return *s;
}

}  // namespace

ChildEnvironment current_environment() {
  ChildEnvironment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int in, int out, int err)
    : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err) {}

ChildProcess::~ChildProcess() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(g_entries_mu);
    auto it = entries().find(pid_);
    if (it != entries().end() && it->second->pidfd == pidfd_) {
      e = it->second;
      entries().erase(it);
    }
  }
  if (!e) return;
  if (reap_now(*e)) {
    // The leader is gone; members of its group that outlived it go too.
    Registry::instance().remove(e.get());
    return;
  }
  ::kill(-pid_, SIGKILL);
  Registry::instance().orphan(std::move(e));
}

int ChildProcess::take_stdin() { return std::exchange(in_, -1); }
int ChildProcess::take_stdout() { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_, -1); }

std::optional<std::string> ChildProcess::kill_group() {
  auto e = entry_of(pid_, pidfd_);
  if (!e) return std::string("No such process");
  std::lock_guard lock(e->mu);
  if (e->reaped) return errno_text(ESRCH);
  if (::kill(-pid_, SIGKILL) != 0) return errno_text(errno);
  return std::nullopt;
}

std::optional<int> ChildProcess::try_wait() {
  auto e = entry_of(pid_, pidfd_);
  if (!e) return std::nullopt;
  if (!reap_now(*e)) return std::nullopt;
  reaped_ = true;
  Registry::instance().remove(e.get());
  return e->status;
}

std::optional<int> ChildProcess::wait(std::string* error) {
  auto e = entry_of(pid_, pidfd_);
  if (!e) {
    if (error) *error = "No child process";
    return std::nullopt;
  }
  while (!reap_now(*e)) wait_readable(e->pidfd, 100);
  reaped_ = true;
  Registry::instance().remove(e.get());
  return e->status;
}

ChildSpawner set_child_spawner(ChildSpawner spawner) {
  std::lock_guard lock(g_spawner_mu);
  return std::exchange(spawner_slot(), std::move(spawner));
}

SpawnResult spawn_child(const ChildCommand& command) {
  std::call_once(g_sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
  ChildSpawner replaced;
  {
    std::lock_guard lock(g_spawner_mu);
    replaced = spawner_slot();
  }
  if (replaced) return replaced(command);
  SpawnResult result;
  auto fail = [&](int e) {
    result.error = e;
    result.error_text = errno_text(e);
    return std::move(result);
  };
  if (g_quitting.load()) {
    result.error = ESHUTDOWN;
    result.error_text = "application is quitting";
    return result;
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((command.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail(e);
  }

  std::vector<std::string> argv_s{command.program.string()};
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : command.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (command.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A descriptor already numbered 3 or above would keep its close-on-exec
  // flag through a dup2 onto itself, or be overwritten by an earlier one:
  // each is moved above the numbers the child gets first.
  const int first_free = 3 + static_cast<int>(command.pass_fds.size());
  std::vector<int> passed;
  auto close_passed = [&] {
    for (int fd : passed) close_fd(fd);
  };
  for (std::size_t i = 0; i < command.pass_fds.size(); ++i) {
    const int moved = ::fcntl(command.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) {
      int e = errno;
      close_passed();
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      close_all();
      return fail(e);
    }
    passed.push_back(moved);
    posix_spawn_file_actions_adddup2(&fa, moved, 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);
  if (!command.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.working_dir.c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own group too
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_passed();
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return fail(rc);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    close_all();
    return fail(e);
  }
  auto entry = std::make_shared<Entry>();
  entry->pid = pid;
  entry->pidfd = pidfd;
  {
    std::lock_guard lock(g_entries_mu);
    entries()[pid] = entry;
  }
  Registry::instance().add(entry);
  result.child = std::make_unique<ChildProcess>(pid, pidfd, in[1], out[0], err[0]);
  return result;
}

void kill_all_children() {
  auto live = Registry::instance().snapshot();
  for (auto& e : live) {
    std::lock_guard lock(e->mu);
    if (!e->reaped) ::kill(-e->pid, SIGKILL);
  }
  for (auto& e : live) {
    for (int i = 0; i < 40 && !reap_now(*e); ++i) wait_readable(e->pidfd, 50);
    Registry::instance().remove(e.get());
  }
}

void quit_children() {
  g_quitting.store(true);
  kill_all_children();
}

std::size_t live_child_count() { return Registry::instance().count(); }

namespace {

// Whether a member of the group still runs; zombies waiting for a parent
// to collect them do not count.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool alive = false;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof d->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    char buf[512];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read from
    // its last parenthesis.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close && std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z' &&
        state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

// SIGTERM to the group, SIGKILL once the grace has passed, the leader
// reaped, and a wait until no member of the group runs.
void stop_group(ChildProcess& child, std::chrono::milliseconds grace) {
  const pid_t pgid = child.pid();
  ::kill(-pgid, SIGTERM);
  const auto term_deadline = std::chrono::steady_clock::now() + grace;
  const auto give_up = term_deadline + std::chrono::seconds(5);
  bool killed = false;
  for (;;) {
    bool reaped = child.reaped() || child.try_wait().has_value();
    if (reaped && !group_alive(pgid)) break;
    auto now = std::chrono::steady_clock::now();
    if (!killed && now >= term_deadline) {
      ::kill(-pgid, SIGKILL);
      killed = true;
    }
    if (now >= give_up) break;
    if (!reaped)
      wait_readable(child.pidfd(), 5);
    else
      ::usleep(1000);
  }
  if (!child.reaped()) {
    ::kill(-pgid, SIGKILL);
    child.wait();
  }
}

}  // namespace

CommandRun run_command(const ChildCommand& command, std::chrono::milliseconds limit, std::size_t keep,
                       const std::atomic<bool>* cancel, std::optional<std::chrono::milliseconds> grace) {
  CommandRun run;
  ChildCommand cmd = command;
  cmd.pipe_stdin = false;
  run.spawn = spawn_child(cmd);
  if (!run.spawn.child) return run;
  auto child = std::move(run.spawn.child);
  int out = child->take_stdout();
  int err = child->take_stderr();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  auto drain = [&](int& fd, std::string& into) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = keep > into.size() ? keep - into.size() : 0;
      into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(fd);
    }
  };
  bool exited = false;
  while (!exited || out >= 0 || err >= 0) {
    if (cancel && cancel->load()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    int wait_ms = static_cast<int>(
        std::min<std::int64_t>(50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    pollfd fds[3];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (!exited) fds[n++] = {child->pidfd(), POLLIN, 0};
    if (n == 0) break;
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == out)
        drain(out, run.out);
      else if (fds[i].fd == err)
        drain(err, run.err);
      else
        exited = true;
    }
    if (exited && (out >= 0 || err >= 0)) {
      // The child is gone: take what its pipes still hold, but do not wait
      // for a grandchild that keeps them open.
      for (int round = 0; round < 64 && (out >= 0 || err >= 0); ++round) {
        pollfd rest[2];
        int m = 0;
        if (out >= 0) rest[m++] = {out, POLLIN, 0};
        if (err >= 0) rest[m++] = {err, POLLIN, 0};
        if (::poll(rest, m, 0) <= 0) break;
        for (int i = 0; i < m; ++i) {
          if (!(rest[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          if (rest[i].fd == out)
            drain(out, run.out);
          else
            drain(err, run.err);
        }
      }
      break;
    }
  }
  close_fd(out);
  close_fd(err);
  if (exited) {
    if (auto status = child->wait()) run.exit_code = *status;
  } else {
    run.timed_out = true;
    if (grace) stop_group(*child, *grace);  // otherwise dropping the child kills its group
  }
  return run;
}

}  // namespace dovize::platform
