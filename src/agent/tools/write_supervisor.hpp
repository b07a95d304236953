// The shell sandbox's write supervisor: no file with more than one name (a
// hard link) is changed in place from inside the sandbox, whichever name
// the command uses. A command may replace such a file (write a new one and
// rename it over the name) but not open it for writing or appending, nor
// truncate it.
//
// The launcher (shell_launch_main.cpp) loads write_filter() inside the
// sandbox and hands its listener here; the kernel then stops each call the
// filter sends (open, openat and creat with a flag that writes, truncates
// or appends, and truncate) until the supervisor answers. The supervisor
// reads the path from the command's memory, finds it in the command's own
// view (its root, working folder or folder descriptor, through /proc, with
// openat2's RESOLVE_IN_ROOT) and opens the file itself, on a thread of its
// own that has the command's rights (the same user, group and groups, no
// capabilities, the command's umask for a new file); a file of more than
// one name is refused with EPERM, any other is truncated only after that
// check and handed back as the call's descriptor
// (SECCOMP_IOCTL_NOTIF_ADDFD), so that no path is looked up twice. The
// kernel lets such a call go on by itself only for an open with O_PATH,
// which reaches no content whatever path the kernel reads then.
//
// Not sent: a new file made with O_CREAT|O_EXCL, and O_TMPFILE's (a file
// of one name, or of none), and every open for reading. ftruncate, write
// and mmap need a descriptor open for writing, which a command can only
// have had from the supervisor or as a new file of its own. openat2 is
// answered ENOSYS (its flags lie in memory the filter cannot read; callers
// fall back to openat), open_by_handle_at EPERM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <seccomp.h>

#include "core/result.hpp"

namespace dovize::agent {

// The launcher's filter as a BPF program in a memory file, read from the
// start.
Result<int> write_filter();

// The filter `ctx` as a BPF program in a memory file named `name`, or why
// not (`rc`, a libseccomp result, when it could not be made); `ctx` is
// released.
Result<int> exported_filter(scmp_filter_ctx ctx, int rc, const char* name);

class WriteSupervisor {
 public:
  // A supervisor waiting for the launcher's listener on its socket, or why
  // none can be started (nothing may run then).
  static Result<std::unique_ptr<WriteSupervisor>> start();
  ~WriteSupervisor();
  WriteSupervisor(const WriteSupervisor&) = delete;
  WriteSupervisor& operator=(const WriteSupervisor&) = delete;

  // The launcher's end of the socket.
  int launcher_socket() const;

  // What the supervisor saw, once the command has ended.
  struct Report {
    bool listened = false;             // the launcher handed its listener over
    std::vector<std::string> refused;  // the files refused, as the command named them, each once
  };
  // Stops the supervisor (the command has ended) and says what it saw.
  Report finish();

  struct State;

 private:
  explicit WriteSupervisor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The text added to a command's output for the files refused.
std::string in_place_refusal_note(const std::vector<std::string>& refused);

}  // namespace dovize::agent
