// dovize-headless as a benchmark drives it: started on a data folder of its
// own, command lines written to its input, output lines read until one is
// found, its resident memory read from /proc, and stopped by closing input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

class HeadlessChild {
 public:
  // XDG_CONFIG_HOME=<home>/config, HOME=<home>/home; the data folder is
  // <home>/config/Dovize.
  HeadlessChild(const std::string& program, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::filesystem::create_directories(home / "home");
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop :
           {"XDG_CONFIG_HOME=", "HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=", "DOVIZE_LOG=", "PULSE_SERVER="})
        if (v.rfind(drop, 0) == 0) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("HOME=" + (home / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back("PULSE_SERVER=unix:/nonexistent/dovize-bench-no-pulse");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string prog = program, flag = "--ipc-stdio";
    char* argv[] = {prog.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~HeadlessChild() { stop(); }

  bool started() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads lines until one starts with `prefix`; false at the deadline or the
  // end of output.
  bool wait_for_line(const std::string& prefix, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return next_line(prefix, deadline, nullptr);
  }
  // The same, with the line found (without its line feed) in `line`.
  bool read_line(const std::string& prefix, std::string& line,
                 std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return next_line(prefix, deadline, &line);
  }

  // A page call as the window's thread takes it: the command line, then at
  // once a probe (an inline command with a fixed answer) that the thread
  // takes only once it is done with the call. `thread_ms` is the time from
  // the command line written to the probe's answer read, `answer_ms` to the
  // call's answer (in either order). Ids `id` and `id + 1` are used.
  struct WindowCall {
    bool answered = false;
    double thread_ms = 0, answer_ms = 0;
    std::string answer;  // the call's answer line
  };
  WindowCall call_on_window(int id, const std::string& cmd, const std::string& args_json,
                            std::chrono::seconds deadline = std::chrono::seconds(120)) {
    WindowCall out;
    const std::string call_prefix = "{\"id\":" + std::to_string(id) + ",";
    const std::string probe_prefix = "{\"id\":" + std::to_string(id + 1) + ",";
    const auto start = std::chrono::steady_clock::now();
    write_line(call_prefix + "\"cmd\":\"" + cmd + "\",\"args\":" + args_json + "}");
    write_line(probe_prefix + "\"cmd\":\"get_edition_info\",\"args\":{}}");
    const auto since = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    bool call_seen = false, probe_seen = false;
    while (!(call_seen && probe_seen)) {
      std::string line;
      if (!next_line_of({call_prefix, probe_prefix}, deadline, line)) return out;
      if (!call_seen && line.compare(0, call_prefix.size(), call_prefix) == 0) {
        call_seen = true;
        out.answer_ms = since();
        out.answer = std::move(line);
      } else if (!probe_seen) {
        probe_seen = true;
        out.thread_ms = since();
      }
    }
    out.answered = true;
    return out;
  }

  // Ends the program at once (SIGKILL), as a logout or a crash does: nothing
  // it would do at its end is done.
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  // The next line that starts with one of `prefixes`; lines are taken from
  // the front, and only bytes not yet looked at are searched, so a long
  // answer arriving in pieces is scanned once.
  bool next_line_of(const std::vector<std::string>& prefixes, std::chrono::seconds deadline, std::string& line) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n', scanned_)) != std::string::npos) {
        bool match = false;
        for (const auto& prefix : prefixes) match = match || buffer_.compare(0, prefix.size(), prefix) == 0;
        if (match) line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (match) return true;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool next_line(const std::string& prefix, std::chrono::seconds deadline, std::string* line) {
    std::string found;
    if (!next_line_of({prefix}, deadline, found)) return false;
    if (line) *line = std::move(found);
    return true;
  }

 public:
  // VmRSS in MiB; 0 when it cannot be read.
  double resident_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
  }

  void stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      // Output is read on so that the child never blocks writing it.
      char chunk[1 << 16];
      while (out_ >= 0 && ::read(out_, chunk, sizeof chunk) > 0) {
      }
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
};

// One launch's first call, as the growth benchmarks time it.
struct FirstCall {
  bool answered = false;
  double start_ms = 0;   // from the start to "backend-ready"
  double answer_ms = 0;  // from the command line written to its answer read
};

// The first call of `runs` launches: each time dovize-headless started on
// `home` (after `before(i)`, when given), the command line `line` written
// once "backend-ready" was sent, and timed until a line that starts with
// `answer_prefix` is read (`no_answer` on stderr when none is). The child's
// stop is not timed. Fewer than `runs` (after "no backend-ready" on stderr)
// when a launch never got ready.
inline std::vector<FirstCall> first_calls_of_launches(const std::string& program, const std::filesystem::path& home,
                                                      int runs, const std::string& line,
                                                      const std::string& answer_prefix, const std::string& no_answer,
                                                      const std::function<void(int)>& before = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto ms_from = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  std::vector<FirstCall> out;
  for (int i = 0; i < runs; ++i) {
    if (before) before(i);
    FirstCall call;
    auto t = Clock::now();
    HeadlessChild child(program, home);
    if (!child.wait_for_line("{\"event\":\"backend-ready\"")) {
      std::fprintf(stderr, "no backend-ready\n");
      return out;
    }
    call.start_ms = ms_from(t);
    t = Clock::now();
    child.write_line(line);
    call.answered = child.wait_for_line(answer_prefix);
    call.answer_ms = ms_from(t);
    if (!call.answered) std::fprintf(stderr, "%s\n", no_answer.c_str());
    out.push_back(call);
  }
  return out;
}

// The answer times of first_calls_of_launches.
inline std::vector<double> answer_times(const std::vector<FirstCall>& calls) {
  std::vector<double> out;
  for (const auto& c : calls) out.push_back(c.answer_ms);
  return out;
}

}  // namespace bench
