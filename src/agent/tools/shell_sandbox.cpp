// The shell's runner: /bin/sh -c inside bubblewrap, run from its fixed path.
//
// What a command reaches: the whole file system as the user sees it, read
// only, and the network (IPv4 and IPv6 of the host). Writable are only the
// home folder's visible entries (each bound back over the read-only home,
// so that no entry can appear directly in the home, nor in a hidden
// folder), /tmp, /var/tmp, a private /dev/shm and removable media, and
// inside them not the read-only places of confinement.hpp (the settings'
// link targets, the programs the application starts and the code it may
// load). A link on the way to one is held in place by its folder, bound
// read-only; where that folder is one of the writable roots (/tmp), the
// root is read-only and its entries are bound back, so that only new names
// directly in it cannot be made. A place that does not exist where it
// could be made is made for the call as an empty file, bound read-only and
// removed again afterwards, so that nothing else comes to be in its place
// while the call runs. Every folder above a bound place that could be
// renamed is a mount point inside, which cannot.
//
// What it does not reach:
//  - the application's folders (the data folder, WebKit's folders of the
//    pages): an empty tmpfs in their place under every path that leads to
//    them, second mounts included, and over every other mount of a part of
//    them (an empty file over a file). A data folder that is not where the
//    settings put it, or not the one this process found there first,
//    cannot be hidden: then nothing runs.
//  - the desktop session: no Unix socket can be opened, nor a datagram
//    socket pair that could send to one (a seccomp filter), which closes
//    the session bus and the keyring behind it, the X server (its socket
//    file and its abstract socket alike), Wayland, the sound server, the
//    ssh and gpg agents and the application's own socket; the session's
//    variables, its runtime folder and the X socket folder are gone too.
//
// The caches and state that programs keep under hidden folders go to the
// call's own /dev/shm instead (kScratch).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include <seccomp.h>

#include "agent/env_sanitizer.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/shell_runner.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"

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
// requests could make one past the filter. Socket pairs of the connected
// kinds stay (asyncio's loop and every child's stdio pipe need stream
// pairs; browsers talk over sequenced-packet pairs): they join only their
// own two ends, and the kernel refuses or passes over an address named in a
// send on them. A datagram pair is refused, since a send on it may name any
// Unix address outside, a file or an abstract name.
Result<int> unix_socket_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return err("seccomp_init failed");
  const scmp_arg_cmp unix_domain = SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(AF_UNIX));
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, unix_domain);
  // The kind is the type's low four bits; the rest are SOCK_CLOEXEC and
  // SOCK_NONBLOCK.
  constexpr scmp_datum_t kTypeBits = 0xf;
  for (scmp_datum_t type = 0; rc == 0 && type <= kTypeBits; ++type) {
    if (type == SOCK_STREAM || type == SOCK_SEQPACKET) continue;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 2, unix_domain,
                          SCMP_A1(SCMP_CMP_MASKED_EQ, kTypeBits, type));
  }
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

// The caches and state of the call's programs (XDG's, pip's through it,
// npm's): folders of the private /dev/shm, gone with the call.
struct ScratchPlace {
  const char* variable;
  const char* folder;
};
constexpr ScratchPlace kScratch[] = {
    {"XDG_CACHE_HOME", "/dev/shm/cache"},
    {"XDG_STATE_HOME", "/dev/shm/state"},
    {"npm_config_cache", "/dev/shm/npm"},
};

// The places that stay writable outside the home: the scratch folders and
// removable media (the private /dev/shm is the sandbox's own).
constexpr const char* kWritableRoots[] = {"/tmp", "/var/tmp", "/media", "/run/media"};

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What one place is inside the sandbox, in the order a later claim on the
// same place wins.
enum class Mount { writable, read_only, blank, hidden };

// The existing place where `place` is or, where it does not exist, the
// nearest existing folder above it (both canonical).
fs::path existing_part(const fs::path& place) {
  std::error_code ec;
  for (fs::path p = place.lexically_normal(); !p.empty(); p = p.parent_path()) {
    const fs::path real = fs::canonical(p, ec);
    if (!ec) return real;
    if (p == p.root_path()) break;
  }
  return "/";
}

// The empty files that stand in for missing places while calls run: made
// by the first call that needs one, removed by the last, when still the
// same empty file.
class Placeholders {
 public:
  Placeholders() = default;
  Placeholders(const Placeholders&) = delete;
  Placeholders& operator=(const Placeholders&) = delete;
  ~Placeholders() {
    std::lock_guard lock(mu());
    for (const auto& path : held_) {
      auto it = registry().find(path);
      if (it == registry().end() || --it->second.users > 0) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
          FileId{st.st_dev, st.st_ino} == it->second.id)
        ::unlink(path.c_str());
      registry().erase(it);
    }
  }

  // Makes (or shares) the empty file at `path`, a missing name in an
  // existing folder; false when something else is there now.
  bool hold(const fs::path& path) {
    std::lock_guard lock(mu());
    if (auto it = registry().find(path); it != registry().end()) {
      ++it->second.users;
      held_.push_back(path);
      return true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool made = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!made) return false;
    registry().emplace(path, Entry{FileId{st.st_dev, st.st_ino}, 1});
    held_.push_back(path);
    return true;
  }

 private:
  struct Entry {
    FileId id;
    int users = 0;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<fs::path, Entry>& registry() {
    static auto* r = new std::map<fs::path, Entry>();
    return *r;
  }
  std::vector<fs::path> held_;
};

class PlanBuilder {
 public:
  explicit PlanBuilder(const Confinement& places) : mounts_(read_mounts()) {
    std::error_code ec;
    for (const char* root : kWritableRoots)
      if (const fs::path real = fs::canonical(root, ec); !ec && is_dir(real)) writable_roots_.push_back(real);
    if (places.home && is_dir(*places.home)) home_ = fs::canonical(*places.home, ec);
    // The home under its other names (a second mount) stays read-only as a whole.
    if (!home_.empty())
      for (const fs::path& alias : mount_aliases(home_, mounts_))
        if (alias != home_) read_only_.insert(alias);
    for (const auto& place : places.read_only) protect(place.path);
    for (const auto& link : places.links) hold_in_place(link);
  }

  // A place of the application's: an empty tmpfs under every path to it,
  // and over every other mount of a part of it.
  void hide(const fs::path& real) {
    for (const fs::path& place : mount_aliases(real, mounts_)) claim(place, Mount::hidden);
    for (const fs::path& part : mounted_parts(real, mounts_)) claim(part, is_dir(part) ? Mount::hidden : Mount::blank);
  }
  void blank_file(const fs::path& real) {
    for (const fs::path& place : mount_aliases(real, mounts_)) claim(place, Mount::blank);
  }
  // A place kept read-only, under every path to it. One that does not
  // exist matters only where it could be made: then its first missing
  // name is held by an empty file for the call.
  void protect(const fs::path& place) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0) {
      const fs::path real = real_of(place);
      if (real.empty()) return;
      for (const fs::path& alias : mount_aliases(real, mounts_)) read_only_.insert(alias);
      for (const fs::path& part : mounted_parts(real, mounts_)) read_only_.insert(part);
      return;
    }
    fs::path first = place.lexically_normal();
    for (fs::path up = first.parent_path(); !up.empty() && !present(up); up = up.parent_path()) {
      first = up;
      if (up == up.root_path()) return;
    }
    const fs::path folder = existing_part(first.parent_path());
    if (!writable_by_place(folder)) return;
    // Behind a link that leads nowhere, the folder it lies in is kept instead.
    if (folder != first.parent_path())
      read_only_.insert(folder);
    else
      missing_.push_back(first);
  }

  // A link on the way to a protected place: the folder it lies in is kept
  // read-only, or, for a writable root, only the names in it.
  void hold_in_place(const fs::path& link) {
    fs::path folder = real_of(link.parent_path());
    if (folder.empty()) folder = existing_part(link.parent_path());
    if (!writable_by_place(folder)) return;
    if (std::find(writable_roots_.begin(), writable_roots_.end(), folder) != writable_roots_.end())
      pinned_[folder].insert(link.filename());
    else
      protect(folder);
  }

  // The empty files in place of the missing places, held while the command
  // runs.
  std::shared_ptr<Placeholders> placeholders() const { return placeholders_; }

  std::vector<std::string> args() {
    for (const auto& root : writable_roots_) claim(root, Mount::writable);
    // A root that holds a link of the chains: read-only, each entry but
    // those bound back as it is.
    for (const auto& [root, names] : pinned_) {
      claim(root, Mount::read_only);
      if (DIR* d = ::opendir(root.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const fs::path name(e->d_name);
          if (name == "." || name == ".." || names.contains(name)) continue;
          const fs::path entry = root / name;
          struct stat st {};
          if (::lstat(entry.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            claim(entry, Mount::writable);
        }
        ::closedir(d);
      }
    }
    for (const auto& place : missing_)
      if (writable(place.parent_path()) && placeholders_->hold(place)) claim(place, Mount::read_only);
    if (!home_.empty()) {
      claim(home_, Mount::read_only);
      // The visible entries bound back writable: files and folders, not
      // links (which stay as they are, in the read-only home).
      if (DIR* d = ::opendir(home_.c_str())) {
        while (const dirent* e = ::readdir(d)) {
          const fs::path name(e->d_name);
          if (name == "." || name == ".." || is_hidden_name(name)) continue;
          const fs::path entry = home_ / name;
          struct stat st {};
          if (::lstat(entry.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && writable(entry))
            claim(entry, Mount::writable);
        }
        ::closedir(d);
      }
    }
    // A read-only place matters only where the command could write it.
    for (const auto& place : read_only_)
      if (writable_by_place(place)) claim(place, Mount::read_only);
    // Every folder above a claimed place that the command could rename is a
    // mount point, which cannot be renamed: nothing claimed moves away.
    std::vector<fs::path> claimed;
    for (const auto& [place, mount] : claims_) claimed.push_back(place);
    std::set<fs::path> seen;
    for (const auto& place : claimed)
      for (fs::path q = place.parent_path(); !q.empty() && q != q.root_path() && seen.insert(q).second;
           q = q.parent_path())
        if (writable(q) && is_dir(q)) claims_.emplace(q, Mount::writable);

    // Shallow places first: a bind made later covers the mounts below it,
    // so each place is made after every place above it.
    std::vector<std::pair<fs::path, Mount>> order(claims_.begin(), claims_.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return depth(a.first) < depth(b.first); });
    std::vector<std::string> out;
    for (const auto& [place, mount] : order) {
      // The sandbox's own /dev and /proc stay its own.
      if (path_lies_within(place, "/dev") || path_lies_within(place, "/proc")) continue;
      switch (mount) {
        case Mount::writable:
          // A folder or file gone since it was listed is left out.
          out.insert(out.end(), {"--bind-try", place.string(), place.string()});
          break;
        case Mount::read_only:
          out.insert(out.end(), {"--ro-bind", place.string(), place.string()});
          break;
        case Mount::blank:
          out.insert(out.end(), {"--ro-bind", "/dev/null", place.string()});
          break;
        case Mount::hidden:
          out.insert(out.end(), {"--tmpfs", place.string()});
          break;
      }
    }
    return out;
  }

  const std::vector<MountEntry>& mounts() const { return mounts_; }

 private:
  void claim(const fs::path& place, Mount mount) {
    auto [it, added] = claims_.emplace(place, mount);
    if (!added && mount > it->second) it->second = mount;
  }

  // Whether the command could write `p` (canonical) but for the read-only
  // places: in a visible entry of the home, or in a writable root outside it.
  bool writable_by_place(const fs::path& p) const {
    if (!home_.empty() && path_lies_within(p, home_)) {
      const fs::path rel = p.lexically_relative(home_);
      if (rel.empty() || rel == ".") return false;
      const fs::path entry = home_ / *rel.begin();
      struct stat st {};
      return !is_hidden_name(*rel.begin()) && ::lstat(entry.c_str(), &st) == 0 &&
             (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    }
    return std::any_of(writable_roots_.begin(), writable_roots_.end(),
                       [&](const fs::path& root) { return path_lies_within(p, root); });
  }

  // The rule: whether the command can write `p` (canonical).
  bool writable(const fs::path& p) const {
    for (fs::path up = p;; up = up.parent_path()) {
      if (read_only_.contains(up)) return false;
      if (up == up.root_path() || up.empty()) break;
    }
    return writable_by_place(p);
  }

  // The canonical form of the existing `place`, its folder's looked up
  // once for the places that share it; empty when it cannot be found.
  fs::path real_of(const fs::path& place) {
    std::error_code ec;
    const fs::path name = place.filename();
    struct stat st {};
    if (name.empty() || name == "." || name == ".." || ::lstat(place.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      fs::path real = fs::canonical(place, ec);
      return ec ? fs::path() : real;
    }
    auto it = real_folders_.find(place.parent_path());
    if (it == real_folders_.end()) {
      fs::path real = fs::canonical(place.parent_path(), ec);
      if (ec) return {};
      it = real_folders_.emplace(place.parent_path(), std::move(real)).first;
    }
    return it->second / name;
  }

  static bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::vector<MountEntry> mounts_;
  std::vector<fs::path> writable_roots_;
  fs::path home_;
  std::set<fs::path> read_only_;
  std::vector<fs::path> missing_;
  std::map<fs::path, std::set<fs::path>> pinned_;
  std::shared_ptr<Placeholders> placeholders_ = std::make_shared<Placeholders>();
  std::map<fs::path, Mount> claims_;
  std::map<fs::path, fs::path> real_folders_;
};

// The desktop session's places: its runtime folder (bus, Wayland, sound,
// keyring, the application's socket), the X and ICE socket folders, the
// application's socket folder where there is no runtime folder, the X
// cookies, and any other proc mount (which would show this side's processes).
void hide_session(PlanBuilder& plan, const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/') folders.emplace_back(run);
  const std::string uid = std::to_string(::geteuid());
  folders.push_back(fs::path("/run/user") / uid);
  // Without a runtime folder the application's instance folder lies in
  // /tmp: made first where the application would make it, so that no
  // command can plant anything in its place.
  if (!run || run[0] != '/') {
    const fs::path instance = platform::SingleInstance::default_dir();
    ::mkdir(instance.c_str(), 0700);  // there already, or no folder to go in
    folders.push_back(instance);
  }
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

}  // namespace

Result<SandboxSetup> prepare_sandbox(const Confinement& places, const fs::path& bwrap) {
  PlanBuilder plan(places);
  plan.protect(bwrap);
  if (!places.data_dir.empty()) {
    std::error_code ec;
    const auto in_place = data_folder_in_place(places);
    const fs::path data = in_place.value_or(fs::path());
    if (!in_place)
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
  SandboxSetup setup;
  setup.args = plan.args();
  setup.held = plan.placeholders();
  return setup;
}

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
  auto mounts = prepare_sandbox(sandbox.confinement, *bwrap);
  if (!mounts) {
    outcome.sandbox_error = mounts.error();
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
              "--ro-bind",
              "/",
              "/",
              "--dev",
              "/dev",
              "--proc",
              "/proc",
              "--tmpfs",
              "/dev/shm"};
  for (const auto& scratch : kScratch) cmd.args.insert(cmd.args.end(), {"--dir", scratch.folder});
  cmd.args.insert(cmd.args.end(), mounts->args.begin(), mounts->args.end());
  cmd.args.insert(cmd.args.end(), {"--chdir", working_dir.string(), "--json-status-fd", "3", "--seccomp", "4", "--",
                                   "/bin/sh", "-c", std::string(command)});
  cmd.env = remove_session_env(remove_credential_env(sanitize_child_env(platform::current_environment())));
  // The working folder is the command's own; the one before it was ours.
  cmd.env["PWD"] = working_dir.string();
  cmd.env.erase("OLDPWD");
  for (const auto& scratch : kScratch) cmd.env[scratch.variable] = scratch.folder;
  // bwrap itself enters the folder inside the sandbox (--chdir).
  cmd.new_session = true;
  cmd.pipe_stdin = false;
  cmd.pass_fds = {status_pipe[1], *filter};
  auto run = platform::run_command(cmd, limits.limit, kShellStreamKeep, cancel, limits.grace);
  ::close(status_pipe[1]);
  ::close(*filter);
  std::string status;
  char buf[1024];
  for (ssize_t n; (n = ::read(status_pipe[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<std::size_t>(n));
  ::close(status_pipe[0]);
  if (run.spawn.error != 0) {
    outcome.start_error = "Failed to execute: " + run.spawn.error_text;
    return outcome;
  }
  if (run.timed_out) {
    outcome.timed_out = true;
    return outcome;
  }
  if (status.find("\"exit-code\"") == std::string::npos) {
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
  if (run.exit_code != 0) {
    if (text.empty())
      text = "Command exited with code " + std::to_string(run.exit_code);
    else
      text += "\n(exit code: " + std::to_string(run.exit_code) + ")";
  }
  if (text.empty()) text = "(no output)";
  outcome.text = std::move(text);
  return outcome;
}

}  // namespace dovize::agent
