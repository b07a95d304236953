// Starts a private Xvfb for one test. The server picks a free display itself
// (-displayfd) and writes its number to a pipe once it listens, so tests
// running in parallel never collide.
//
// On a busy machine a server can still fail at its start: a display that
// another server is just giving up (its socket closed, its lock file not yet
// removed) looks free to the new server, which then ends with "Server is
// already active for display N". Such a start is tried again, up to a few
// times, each with a fresh server that passes the taken display by.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace dovize::testing {

struct XvfbProcess {
  pid_t pid = -1;
  std::string display;  // ":N"
};

// Stops a server that start_xvfb started.
inline void stop_xvfb(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

namespace detail {

// One try: the server's pid and display, or nothing when it ended (or said
// nothing within `limit`) before naming its display.
inline std::optional<XvfbProcess> try_start_xvfb(const std::string& screen, const std::vector<std::string>& extra,
                                                 std::chrono::seconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The write end goes to the server as descriptor 3 and to no other child:
  // the read then ends when the server does. (Moved above 3 first, so that
  // the duplication onto 3 always clears close-on-exec.)
  const int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  fds[1] = high;
  if (fds[1] < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int parent = static_cast<int>(::getpid());
  // The server ends with the test program, however that ends (Xlib's default
  // error handler, a sanitizer's abort): a server left behind would keep its
  // clients, and with them the runner's output pipe, open. Neither of its own
  // outputs goes to the test's. (The death signal follows the thread that
  // starts the server; tests start theirs on the main thread.)
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (static_cast<int>(::getppid()) != parent) ::_exit(127);
    ::dup2(fds[1], 3);
    ::dup2(null_out, 1);
    ::dup2(null_out, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  if (null_out >= 0) ::close(null_out);
  const bool spawned = pid > 0;
  if (!spawned) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the server ended
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos || number.front() == '\n') {
    stop_xvfb(pid);
    return std::nullopt;
  }
  return XvfbProcess{pid, ":" + number.substr(0, number.find('\n'))};
}

}  // namespace detail

// A running server, or nothing when every try failed. `extra`: more of the
// server's options ("-extension", "X-Resource" leaves that extension out).
inline std::optional<XvfbProcess> start_xvfb(const std::string& screen = "640x480x24",
                                             const std::vector<std::string>& extra = {}) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (auto server = detail::try_start_xvfb(screen, extra, std::chrono::seconds(30))) return server;
  return std::nullopt;
}

}  // namespace dovize::testing
