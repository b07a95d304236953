// Child processes: started in a process group of their own with an explicit
// environment, their standard streams on pipes and nothing else inherited.
//
//   auto spawned = spawn_child({program, {"--version"}, current_environment()});
//   if (!spawned.child) ... spawned.error, spawned.error_text
//
// Dropping a `ChildProcess` whose exit was not collected kills its whole
// group and leaves the reaping to a process-wide reaper, so no zombie stays
// behind. `kill_all_children()` does the same for every live child (at
// quit). The first spawn makes the application ignore SIGPIPE, so a write to
// a child that is gone is an error, not the end of the application; children
// start with default signal dispositions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dovize::platform {

using ChildEnvironment = std::map<std::string, std::string>;

// A copy of this process's environment.
ChildEnvironment current_environment();

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  ChildEnvironment env;
  bool pipe_stdin = true;  // false: standard input reads /dev/null
  // Where the child starts; empty: this process's current folder.
  std::filesystem::path working_dir{};
  // A session of its own (no controlling terminal) rather than only a group.
  bool new_session = false;
  // Descriptors of this process the child gets as its descriptors 3, 4, ...
  // in this order (a status pipe, say); empty: the child has only its
  // standard streams.
  std::vector<int> pass_fds{};
};

// A started child. The process-group operations are virtual so that the
// in-memory children of platform/fake/fake_child_process.hpp can stand in.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd, int in, int out, int err);
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child has exited.
  int pidfd() const { return pidfd_; }
  // The parent's ends of the pipes; the caller owns what it takes (-1 when
  // there is none or it was taken).
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // SIGKILL to the child's group; the error text when it fails (the group
  // is gone).
  virtual std::optional<std::string> kill_group();
  // Collects the exit without waiting: the status when the child has ended.
  virtual std::optional<int> try_wait();
  // Waits for the exit; the wait status (as waitid reports: the exit code,
  // or 128 + signal), or the error text.
  virtual std::optional<int> wait(std::string* error = nullptr);
  bool reaped() const { return reaped_; }

 protected:
  void set_reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  int pidfd_;
  int in_, out_, err_;
  bool reaped_ = false;
};

struct SpawnResult {
  std::unique_ptr<ChildProcess> child;
  int error = 0;           // errno of the failed start
  std::string error_text;  // its system text
};

SpawnResult spawn_child(const ChildCommand& command);

// What spawn_child starts children with. Tests install an in-memory one
// (platform/fake/fake_child_process.hpp); an empty one restores the real
// spawn. Returns the one it replaced.
using ChildSpawner = std::function<SpawnResult(const ChildCommand&)>;
ChildSpawner set_child_spawner(ChildSpawner spawner);

// Kills the group of every live child and reaps them all.
void kill_all_children();
// The same at quit, and no child starts from then on ("application is
// quitting").
void quit_children();
// How many children are alive (spawned and not reaped).
std::size_t live_child_count();

// ---- running a command to its end ----------------------------------------------

struct CommandRun {
  SpawnResult spawn;  // `child` is empty after the run; `error` set when the start failed
  bool timed_out = false;
  int exit_code = -1;
  std::string out;  // at most `keep` bytes of each stream
  std::string err;
};

// Starts the command without input and collects its output until it exits
// or `limit` passes (the group is then killed). `cancel` set from another
// thread ends the run as a time-out at once. Each stream keeps its first
// `keep` bytes; the rest is read and dropped.
//
// With a `grace`, a stopped run sends SIGTERM to the group first, SIGKILL
// once the grace has passed, and returns after the child is reaped and no
// member of its group is left.
CommandRun run_command(const ChildCommand& command, std::chrono::milliseconds limit,
                       std::size_t keep = std::size_t{1} << 20, const std::atomic<bool>* cancel = nullptr,
                       std::optional<std::chrono::milliseconds> grace = std::nullopt);

}  // namespace dovize::platform
