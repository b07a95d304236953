// A program that runs beside the test: its standard input stays open until
// close_input(), its output is collected by a reader thread, and the test
// waits for text to appear with a deadline. The child is killed (SIGKILL)
// when the object goes away while it still runs.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dovize::testing {

class BackgroundChild {
 public:
  // `env` entries override (or, with nullopt, remove) variables of this process.
  BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {}) {
    SpawnedChild child = spawn_with_pipes(program, args, env);
    pid_ = child.pid;
    if (pid_ < 0) return;
    signal(SIGPIPE, SIG_IGN);
    in_fd_ = child.in;
    reader_ = std::thread([this, out = child.out, err = child.err] { read_loop(out, err); });
  }

  ~BackgroundChild() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
    close_input();
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0 && !exited_) waitpid(pid_, nullptr, 0);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_input(const std::string& text) {
    size_t done = 0;
    while (in_fd_ >= 0 && done < text.size()) {
      ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }

  // Waits until `pred` holds for the collected standard output or error.
  bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return pred(out_, err_); });
  }
  bool wait_for_out(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return wait_for([&](const std::string& out, const std::string&) { return out.find(needle) != std::string::npos; },
                    deadline);
  }
  bool wait_for_err(const std::string& needle, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return wait_for([&](const std::string&, const std::string& err) { return err.find(needle) != std::string::npos; },
                    deadline);
  }

  // Waits for the end of the child; its exit code, or nullopt on timeout
  // or a death by signal.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!exited_) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = status;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }
  // True while the child has not ended.
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void read_loop(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      std::vector<pollfd> fds;
      if (out_open) fds.push_back({out_fd, POLLIN, 0});
      if (err_open) fds.push_back({err_fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          (p.fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(n));
          cv_.notify_all();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          (p.fd == out_fd ? out_open : err_open) = false;
        }
      }
    }
    close(out_fd);
    close(err_fd);
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

}  // namespace dovize::testing
