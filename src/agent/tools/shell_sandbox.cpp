// The shell's runner: /bin/sh -c inside bubblewrap, run from its fixed path.
//
// What a command reaches: the whole file system as the user sees it, read
// only, and the network (IPv4 and IPv6 of the host). What stays writable,
// what is kept read-only inside it and what is hidden are the mounts of
// sandbox_mounts.cpp.
//
// What it does not reach besides: the desktop session. No Unix socket can
// be opened, nor a datagram socket pair that could send to one (a seccomp
// filter), which closes the session bus and the keyring behind it, the X
// server (its socket file and its abstract socket alike), Wayland, the
// sound server, the ssh and gpg agents and the application's own socket;
// the session's variables are gone too, and its places are hidden.
//
// The caches and state that programs keep under hidden folders go to the
// call's own /dev/shm instead (kScratch).
//
// Where the confinement leaves files of several names to the supervisor
// (write_supervisor.hpp), bwrap starts the launcher, which loads the write
// filter and hands its listener to the supervisor before it runs the
// shell; the files the supervisor refused are named after the output.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <seccomp.h>

#include "agent/env_sanitizer.hpp"
#include "agent/path_utils.hpp"
#include "agent/tools/plan.hpp"
#include "agent/tools/shell_runner.hpp"
#include "agent/tools/write_supervisor.hpp"
#include "agent/write_supervision.hpp"
#include "core/os_error.hpp"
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
  return exported_filter(ctx, rc, "dovize-shell-filter");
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
  // The supervisor, its filter and the launcher, where the confinement
  // leaves files of several names to it: without them nothing runs.
  std::unique_ptr<WriteSupervisor> supervisor;
  int write_filter_fd = -1, launcher_fd = -1;
  const auto close_fds = [&] {
    for (int fd : {*filter, write_filter_fd, launcher_fd})
      if (fd >= 0) ::close(fd);
  };
  if (sandbox.confinement.other_names == OtherNames::refused_in_place) {
    std::string why;
    auto started = WriteSupervisor::start();
    auto made = write_filter();
    if (!started)
      why = started.error();
    else if (!made)
      why = made.error();
    else if ((launcher_fd = ::open(shell_launcher_path().c_str(), O_RDONLY | O_CLOEXEC)) < 0)
      why = shell_launcher_path().string() + ": " + last_os_error_text();
    if (made) write_filter_fd = *made;
    if (!why.empty()) {
      close_fds();
      outcome.sandbox_error = "Command not run: the sandbox's write supervisor could not be started (" + why +
                              "); nothing runs outside the sandbox.";
      return outcome;
    }
    supervisor = std::move(*started);
  }
  // bwrap reports on this pipe once the command has run; a sandbox that could
  // not be made leaves no exit code there.
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    outcome.start_error = "Failed to execute: " + last_os_error_text();
    close_fds();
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
  cmd.args.insert(cmd.args.end(), {"--chdir", working_dir.string(), "--json-status-fd", "3", "--seccomp", "4", "--"});
  // The launcher runs from its descriptor (7), with the write filter (5)
  // and its end of the supervisor's socket (6).
  if (supervisor) cmd.args.insert(cmd.args.end(), {"/proc/self/fd/7", "5", "6", "7", "--"});
  cmd.args.insert(cmd.args.end(), {"/bin/sh", "-c", std::string(command)});
  cmd.env = remove_session_env(remove_credential_env(sanitize_child_env(platform::current_environment())));
  // The working folder is the command's own; the one before it was ours.
  cmd.env["PWD"] = working_dir.string();
  cmd.env.erase("OLDPWD");
  for (const auto& scratch : kScratch) cmd.env[scratch.variable] = scratch.folder;
  // bwrap itself enters the folder inside the sandbox (--chdir).
  cmd.new_session = true;
  cmd.pipe_stdin = false;
  cmd.pass_fds = {status_pipe[1], *filter};
  if (supervisor)
    cmd.pass_fds.insert(cmd.pass_fds.end(), {write_filter_fd, supervisor->launcher_socket(), launcher_fd});
  auto run = platform::run_command(cmd, limits.limit, kShellStreamKeep, cancel, limits.grace);
  ::close(status_pipe[1]);
  close_fds();
  const WriteSupervisor::Report supervised = supervisor ? supervisor->finish() : WriteSupervisor::Report{};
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
  // The first line of what the sandbox's programs said, or `otherwise`.
  const auto first_error_line = [&](const std::string& otherwise) {
    std::string why(unicode::trim(decode_lossy(run.err)));
    if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
    return why.empty() ? otherwise : why;
  };
  if (supervisor && !supervised.listened && status.find("\"exit-code\"") != std::string::npos) {
    // The launcher could not load the filter or hand it over: the command
    // never started (the launcher's own message says why).
    const std::string why = first_error_line("the launcher exited with code " + std::to_string(run.exit_code));
    outcome.sandbox_error = "Command not run: the sandbox's write supervisor could not be started (" +
                            truncate_str(why, 300) + "); nothing runs outside the sandbox.";
    return outcome;
  }
  if (status.find("\"exit-code\"") == std::string::npos) {
    const std::string why = first_error_line("bwrap exited with code " + std::to_string(run.exit_code));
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
  if (text.empty() && supervised.refused.empty()) text = "(no output)";
  outcome.text = std::move(text);
  outcome.refusal_note = in_place_refusal_note(supervised.refused);
  return outcome;
}

}  // namespace dovize::agent
