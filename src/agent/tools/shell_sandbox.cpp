// The shell's runner: /bin/sh -c inside bubblewrap, run from its fixed path.
//
// What a command reaches: the whole file system as the user sees it, the
// home folder writable, the network (IPv4 and IPv6 of the host). What it
// does not reach:
//  - the application's folders (the data folder, WebKit's folders of the
//    pages): an empty tmpfs in their place under every path that leads to
//    them, second mounts included; every folder above them is a mount point
//    inside the sandbox, which cannot be renamed, so no command moves them
//    out from under their tmpfs. A data folder that is not where the
//    settings put it cannot be hidden: then nothing runs.
//  - the desktop session: no Unix socket can be opened (a seccomp filter),
//    which closes the session bus and the keyring behind it, the X server
//    (its socket file and its abstract socket alike), Wayland, the sound
//    server, the ssh and gpg agents and the application's own socket; the
//    session's variables, its runtime folder and the X socket folder are
//    gone too.
//  - the autorun places (confinement.hpp): read-only binds. One that does
//    not exist, or is a link, cannot be bound without making something in
//    its place on the disk: the command is stopped as soon as it makes one
//    (inotify on the folder it would appear in), what it left there is moved
//    aside once the sandbox has ended (every process of its PID namespace
//    with it), and the answer says so.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include <seccomp.h>

#include "agent/env_sanitizer.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/shell.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "platform/child_process.hpp"

#ifndef DOVIZE_BWRAP_PATH
#define DOVIZE_BWRAP_PATH "/usr/bin/bwrap"
#endif

namespace fs = std::filesystem;

namespace dovize::agent {
namespace {

std::string decode_lossy(const std::string& bytes) { return unicode::to_well_formed_utf8(bytes); }

// Whether anyone but root could change the file or folder: its owner, its
// group or other users by its mode, or this user by an ACL.
bool changeable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return ::geteuid() != 0 && ::access(path.c_str(), W_OK) == 0;
}

// The bwrap seccomp program: no Unix socket, and no io_uring, whose
// requests could make one past the filter. Socket pairs stay: they join
// only their own two ends. The descriptor is a memory file at its start.
Result<int> unix_socket_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return err("seccomp_init failed");
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(AF_UNIX)));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  int fd = -1;
  if (rc == 0) {
    fd = ::memfd_create("dovize-shell-filter", MFD_CLOEXEC);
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

// An autorun place that could not be bound read-only, as it was before the
// command ran.
struct Watched {
  enum class Was { Missing, Link, Through };
  fs::path path;
  Was was = Was::Missing;
  fs::path link_target;  // Link: what the link named
  fs::path resolved;     // Through: where the path led (through a linked folder above it)
};

struct SandboxPlan {
  std::vector<std::string> args;
  std::vector<Watched> watched;
};

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class PlanBuilder {
 public:
  PlanBuilder() : mounts_(read_mounts()) {}

  void hide(const fs::path& real) { add(real, tmpfs_); }
  void read_only(const fs::path& real) { add(real, read_only_); }
  void blank_file(const fs::path& real) { add(real, blank_); }
  void keep_in_place(const fs::path& real) { add_ancestors(real); }

  std::vector<std::string> args() const {
    std::vector<std::string> out;
    // Folders above the hidden and read-only places first: a mount point
    // cannot be renamed, and a bind made later would cover the mounts below.
    std::vector<fs::path> above(ancestors_.begin(), ancestors_.end());
    std::stable_sort(above.begin(), above.end(),
                     [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
    for (const auto& a : above) out.insert(out.end(), {"--bind", a.string(), a.string()});
    for (const auto& r : read_only_) out.insert(out.end(), {"--ro-bind", r.string(), r.string()});
    for (const auto& b : blank_) out.insert(out.end(), {"--ro-bind", "/dev/null", b.string()});
    // Hidden last: a bind made after a tmpfs, of a folder above it, would
    // bring back what the tmpfs covers.
    for (const auto& t : tmpfs_) out.insert(out.end(), {"--tmpfs", t.string()});
    return out;
  }

  const std::vector<MountEntry>& mounts() const { return mounts_; }

 private:
  void add_ancestors(const fs::path& p) {
    for (fs::path q = p.parent_path(); !q.empty() && q != q.root_path(); q = q.parent_path())
      // The sandbox's own /dev and /proc stay its own.
      if (is_dir(q) && !path_lies_within(q, "/dev") && !path_lies_within(q, "/proc")) ancestors_.insert(q);
  }
  void add(const fs::path& real, std::vector<fs::path>& list) {
    for (const fs::path& place : mount_aliases(real, mounts_)) {
      if (std::find(list.begin(), list.end(), place) == list.end()) list.push_back(place);
      add_ancestors(place);
    }
  }

  std::vector<MountEntry> mounts_;
  std::set<fs::path> ancestors_;
  std::vector<fs::path> tmpfs_, blank_, read_only_;
};

// The desktop session's places: its runtime folder (bus, Wayland, sound,
// keyring, the application's socket), the X and ICE socket folders, the
// application's socket folder where there is no runtime folder, the X
// cookies, and any other proc mount (which would show this side's processes).
void hide_session(PlanBuilder& plan, const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') folders.emplace_back(run);
  const std::string uid = std::to_string(::geteuid());
  folders.push_back(fs::path("/run/user") / uid);
  folders.push_back(fs::path("/tmp") / ("dovize-" + uid));
  folders.emplace_back("/tmp/.X11-unix");
  folders.emplace_back("/tmp/.ICE-unix");
  std::set<fs::path> done;
  for (const auto& folder : folders) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !is_dir(real) || !done.insert(real).second) continue;
    plan.hide(real);
  }
  for (const auto& m : plan.mounts())
    if (m.fs_type == "proc" && !path_lies_within(m.mount_point, "/proc") && is_dir(m.mount_point))
      plan.hide(m.mount_point);
  std::vector<fs::path> cookies;
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth && xauth[0] == '/') cookies.emplace_back(xauth);
  if (home) cookies.push_back(*home / ".Xauthority");
  for (const auto& cookie : cookies) {
    std::error_code ec;
    const fs::path real = fs::canonical(cookie, ec);
    struct stat st {};
    if (!ec && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) plan.blank_file(real);
  }
}

Result<SandboxPlan> sandbox_plan(const Confinement& places) {
  PlanBuilder plan;
  SandboxPlan out;
  if (!places.data_dir.empty()) {
    std::error_code ec;
    const fs::path data = fs::canonical(places.data_dir, ec);
    if (ec || !is_dir(data))
      return err("Command not run: the app data folder was not found at " + places.data_dir.string() +
                 " (moved or renamed), so it cannot be hidden from the command; nothing was run.");
    plan.hide(data);
    for (const auto& folder : places.also_hidden) {
      // Made where the application would make it, so that no command can
      // plant one of its own there.
      create_private_dir(folder, ec);
      const fs::path real = fs::canonical(folder, ec);
      if (!ec && is_dir(real) && real != data) plan.hide(real);
    }
  }
  hide_session(plan, agent_home_dir());
  for (const fs::path& place : places.autorun) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) {
      out.watched.push_back({place, Watched::Was::Missing, {}, {}});
      plan.keep_in_place(fs::weakly_canonical(place, ec));
      continue;
    }
    const fs::path real = fs::canonical(place, ec);
    if (S_ISLNK(st.st_mode)) {
      out.watched.push_back({place, Watched::Was::Link, fs::read_symlink(place, ec), {}});
    } else if (!ec && real != place.lexically_normal()) {
      out.watched.push_back({place, Watched::Was::Through, {}, real});
    }
    if (!ec) plan.read_only(real);
  }
  out.args = plan.args();
  return out;
}

// Puts back the autorun places that the command changed where no read-only
// bind could hold them: what it made is moved aside (never deleted: it may
// be the user's), a link it replaced is made again. The note for the
// answer, or nothing.
std::string undo_autorun_changes(const std::vector<Watched>& watched) {
  std::string note;
  const auto stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (const auto& w : watched) {
    std::error_code ec;
    struct stat st {};
    const bool present = ::lstat(w.path.c_str(), &st) == 0;
    bool changed = false;
    switch (w.was) {
      case Watched::Was::Missing:
        changed = present;
        break;
      case Watched::Was::Link:
        changed = !present || !S_ISLNK(st.st_mode) || fs::read_symlink(w.path, ec) != w.link_target;
        break;
      case Watched::Was::Through:
        changed = present && fs::weakly_canonical(w.path, ec) != w.resolved;
        break;
    }
    if (!changed) continue;
    if (present) {
      const fs::path aside = w.path.string() + ".dovize-blocked-" + stamp;
      if (::rename(w.path.c_str(), aside.c_str()) != 0) fs::remove_all(w.path, ec);
      note += "\n[sandbox] The command changed " + w.path.string() +
              ", which the desktop runs by itself outside the sandbox; what it left there was moved to " +
              aside.string() + ".";
    }
    if (w.was == Watched::Was::Link) {
      fs::create_symlink(w.link_target, w.path, ec);
      if (!present) note += "\n[sandbox] The command removed the link " + w.path.string() + "; it was made again.";
    }
  }
  return note;
}

// Stops the command the moment it makes one of the watched places (or
// replaces a watched link), so that what it plants there lives for no
// longer than it takes to notice: the folder each place would appear in
// (its deepest existing folder) is watched for the place's next name. The
// caller's own cancel flag stops the command too.
class PlantWatch {
 public:
  PlantWatch(const std::vector<Watched>& watched, const std::atomic<bool>* cancel) : cancel_(cancel) {
    // Without the pipe there is no thread, and the caller's flag alone stops
    // the command; without inotify the thread only passes that flag on.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const auto& w : watched) {
      if (w.was == Watched::Was::Through) continue;
      fs::path name = w.path.filename();
      fs::path folder = w.path.parent_path();
      struct stat st {};
      while (!folder.empty() && folder != folder.root_path() && ::lstat(folder.c_str(), &st) != 0) {
        name = folder.filename();
        folder = folder.parent_path();
      }
      const int wd =
          fd_ < 0 ? -1 : ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
      if (wd >= 0) names_[wd].insert(name.native());
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~PlantWatch() { finish(); }
  PlantWatch(const PlantWatch&) = delete;
  PlantWatch& operator=(const PlantWatch&) = delete;

  const std::atomic<bool>* stop_flag() const { return thread_.joinable() ? &stop_ : cancel_; }
  bool tripped() const { return tripped_.load(); }
  void finish() {
    if (thread_.joinable()) {
      const char one = 1;
      (void)!::write(wake_[1], &one, 1);
      thread_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }

 private:
  void watch() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      if (cancel_ && cancel_->load()) stop_ = true;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, 50) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          auto it = names_.find(event->wd);
          if (event->len > 0 && it != names_.end() && it->second.count(event->name) > 0) {
            tripped_ = true;
            stop_ = true;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
    }
  }

  const std::atomic<bool>* cancel_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::map<int, std::set<std::string>> names_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> tripped_{false};
  std::thread thread_;
};

}  // namespace

Result<fs::path> find_bwrap(const fs::path& configured) {
  const fs::path program = configured.empty() ? fs::path(DOVIZE_BWRAP_PATH) : configured;
  struct stat st {};
  if (!program.is_absolute() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0)
    return err(
        "Command not run: shell commands run only inside a bubblewrap sandbox, and bubblewrap (bwrap) was not found. "
        "Install the bubblewrap package; nothing runs outside the sandbox.");
  char buf[PATH_MAX];
  if (::realpath(program.c_str(), buf) == nullptr) return err("Command not run: " + last_os_error_text());
  const fs::path real(buf);
  for (fs::path p = real;; p = p.parent_path()) {
    if (changeable(p))
      return err("Command not run: the sandbox program " + program.string() +
                 " could be changed by someone other than root (it, or a folder above it, is not root's alone), so "
                 "it cannot be trusted to make the sandbox. Install the bubblewrap package; nothing runs outside "
                 "the sandbox.");
    if (p == p.root_path()) break;
  }
  return real;
}

ShellOutcome run_shell_command(std::string_view command, const fs::path& working_dir, const ShellSandbox& sandbox,
                               const ShellLimits& limits, const std::atomic<bool>* cancel) {
  ShellOutcome outcome;
  auto bwrap = find_bwrap(sandbox.bwrap);
  if (!bwrap) {
    outcome.sandbox_error = bwrap.error();
    return outcome;
  }
  auto plan = sandbox_plan(sandbox.confinement);
  if (!plan) {
    outcome.sandbox_error = plan.error();
    return outcome;
  }
  auto filter = unix_socket_filter();
  if (!filter) {
    outcome.sandbox_error = "Command not run: the sandbox's socket filter could not be made (" + filter.error() +
                            "); nothing runs outside the sandbox.";
    return outcome;
  }
  // bwrap reports on this pipe once the command has run; a sandbox that could
  // not be made leaves no exit code there.
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    outcome.start_error = "Failed to execute: " + last_os_error_text();
    ::close(*filter);
    return outcome;
  }
  platform::ChildCommand cmd;
  cmd.program = *bwrap;
  cmd.args = {"--die-with-parent",
              "--new-session",
              "--unshare-pid",
              "--unshare-ipc",
              "--cap-drop",
              "ALL",
              "--bind",
              "/",
              "/",
              "--dev",
              "/dev",
              "--proc",
              "/proc"};
  cmd.args.insert(cmd.args.end(), plan->args.begin(), plan->args.end());
  cmd.args.insert(cmd.args.end(), {"--chdir", working_dir.string(), "--json-status-fd", "3", "--seccomp", "4", "--",
                                   "/bin/sh", "-c", std::string(command)});
  cmd.env = remove_session_env(remove_credential_env(sanitize_child_env(platform::current_environment())));
  // The working folder is the command's own; the one before it was ours.
  cmd.env["PWD"] = working_dir.string();
  cmd.env.erase("OLDPWD");
  // bwrap itself enters the folder inside the sandbox (--chdir).
  cmd.new_session = true;
  cmd.pipe_stdin = false;
  cmd.pass_fds = {status_pipe[1], *filter};
  PlantWatch planting(plan->watched, cancel);
  auto run = platform::run_command(cmd, limits.limit, kShellStreamKeep, planting.stop_flag(), limits.grace);
  planting.finish();
  ::close(status_pipe[1]);
  ::close(*filter);
  std::string status;
  char buf[1024];
  for (ssize_t n; (n = ::read(status_pipe[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<std::size_t>(n));
  ::close(status_pipe[0]);
  // Every process of the sandbox has ended with it (its PID namespace).
  const std::string undone = undo_autorun_changes(plan->watched);
  if (run.spawn.error != 0) {
    outcome.start_error = "Failed to execute: " + run.spawn.error_text;
    return outcome;
  }
  if (run.timed_out && !planting.tripped()) {
    outcome.timed_out = true;
    return outcome;
  }
  if (status.find("\"exit-code\"") == std::string::npos && !planting.tripped()) {
    std::string why(unicode::trim(decode_lossy(run.err)));
    if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    if (why.empty()) why = "bwrap exited with code " + std::to_string(run.exit_code);
    outcome.sandbox_error = "Command not run: the bubblewrap sandbox could not be set up (" + truncate_str(why, 300) +
                            "); nothing runs outside the sandbox.";
    return outcome;
  }
  std::string text = decode_lossy(run.out);
  if (!run.err.empty()) {
    if (!text.empty()) text += '\n';
    text += "[stderr] " + decode_lossy(run.err);
  }
  if (planting.tripped()) {
    if (!text.empty()) text += '\n';
    text += "[sandbox] The command was stopped: it made a file or folder where the desktop would run it by itself.";
  } else if (run.exit_code != 0) {
    if (text.empty())
      text = "Command exited with code " + std::to_string(run.exit_code);
    else
      text += "\n(exit code: " + std::to_string(run.exit_code) + ")";
  }
  if (text.empty()) text = "(no output)";
  outcome.text = std::move(text) + undone;
  return outcome;
}

}  // namespace dovize::agent
