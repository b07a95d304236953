// Test support for X11: a private Xvfb server (display number chosen by the
// server through -displayfd), child processes with line-wise output read
// against deadlines, and the field client.
#pragma once

#include "support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace dovize::testing::x11 {

using SteadyClock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(20);

// A spawned process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        bool capture_stdout = true, int pass_fd = -1) {
    int out[2] = {-1, -1};
    if (capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull_in, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& x : extra_env)
        if (v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env.push_back(v);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (pass_fd >= 0) fcntl(pass_fd, F_SETFD, 0);  // keep it open in the child
    int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    if (pass_fd >= 0) fcntl(pass_fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_destroy(&fa);
    ::close(devnull_in);
    if (capture_stdout) ::close(out[1]);
    if (rc != 0) {
      if (capture_stdout) ::close(out[0]);
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    fd_ = capture_stdout ? out[0] : -1;
  }
  ~Child() {
    kill();
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next output line, or nothing at end of output or at the deadline.
  std::optional<std::string> next_line(SteadyClock::time_point deadline = SteadyClock::now() + kDeadline) {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (fd_ < 0 || eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads lines until one satisfies `want`; nothing at the deadline.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& want,
                                       SteadyClock::time_point deadline = SteadyClock::now() + kDeadline) {
    while (auto line = next_line(deadline))
      if (want(*line)) return line;
    return std::nullopt;
  }
  std::optional<std::string> wait_prefix(const std::string& prefix,
                                         SteadyClock::time_point deadline = SteadyClock::now() + kDeadline) {
    return wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, deadline);
  }
  // All output up to the end (nothing when the deadline passes first).
  std::optional<std::string> read_all(SteadyClock::time_point deadline = SteadyClock::now() + kDeadline) {
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0)
        eof_ = true;
      else
        buffer_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Waits for the exit (status), or nothing at the deadline.
  std::optional<int> wait_exit(SteadyClock::time_point deadline = SteadyClock::now() + kDeadline) {
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      pollfd none{};
      ::poll(&none, 0, 5);  // child exit has no descriptor to wait on here
    }
    return std::nullopt;
  }
  // Asks the process to end, then forces it after a grace period.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    pid_t pid = pid_;
    if (!wait_exit(SteadyClock::now() + std::chrono::seconds(5))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A private X server for one test (support/xvfb_server.hpp).
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "640x480x24", const std::vector<std::string>& options = {}) {
    auto server = start_xvfb(screen, options);
    if (!server) throw std::runtime_error("Xvfb did not start");
    pid_ = server->pid;
    display_ = server->display;
  }
  ~Xvfb() { stop_xvfb(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

#ifdef DOVIZE_FIELD_CLIENT
inline std::string field_client_path() { return DOVIZE_FIELD_CLIENT; }

// The field client on `xvfb`, focused and ready.
struct FieldClient {
  FieldClient(const Xvfb& xvfb, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{field_client_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    child.emplace(argv, std::vector<std::string>{xvfb.env()});
    // The client asks for the focus for up to 30 s before it says it is ready.
    auto ready = child->wait_prefix("ready ", SteadyClock::now() + std::chrono::seconds(60));
    if (!ready) throw std::runtime_error("field client did not become ready");
    window = std::stoul(ready->substr(6), nullptr, 16);
  }
  std::optional<Child> child;
  unsigned long window = 0;
};
#endif

// What `xclip -o -selection clipboard` prints on `xvfb`.
inline std::optional<std::string> xclip_out(const Xvfb& xvfb) {
  Child xclip({"xclip", "-o", "-selection", "clipboard"}, {xvfb.env()});
  auto out = xclip.read_all();
  auto status = xclip.wait_exit();
  if (!out || !status || *status != 0) return std::nullopt;
  return out;
}

inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace dovize::testing::x11
