// A private PulseAudio daemon for one test: its own runtime, state and home
// folders, a native-protocol socket in a temp folder, and pipe sources the
// test feeds with exact PCM. The daemon is stopped by its process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace dovize::testing {

// Owns the process, its folder and the write ends of the pipes. The constructor returns only once
// the server answers, and each pactl command has finished when its call returns, so a test can use
// the result of one step in the next without waiting.
class PulseDaemon {
 public:
  // `status` is the exit code, or -1 if the command could not be started or was ended by a signal.
  // `out` holds standard output and standard error together.
  struct CommandResult {
    int status = -1;
    std::string out;
  };

  PulseDaemon() {
    // The environment handed to the daemon points into these folders, so they are created before
    // it is spawned.
    for (const char* d : {"run", "home", "state", "config"}) std::filesystem::create_directories(dir_ / d);
    socket_ = (dir_ / "native").string();
    // With -n no default script is loaded, so the two modules named here are the whole setup.
    // Staying in the foreground keeps `pid_` the daemon's own id, and the idle time of -1 keeps it
    // alive while no client is connected.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--no-cpu-limit",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--log-target=stderr",
                                     "--log-level=notice",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=out sink_properties=device.description=Speakers"};
    pid_ = spawn(args, daemon_env(), (dir_ / "daemon.log").string());
    if (pid_ <= 0) throw std::runtime_error("cannot start pulseaudio");
    // Ready when the server answers on its socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The socket file can exist before the server handles requests, so a real command has to
      // succeed as well.
      if (std::filesystem::exists(socket_) && pactl({"info"}).status == 0) return;
      int st;
      // An early exit is noticed without waiting for the deadline. The process is reaped by this
      // call, so its id is forgotten: the system may give it to another process.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
    }
    throw std::runtime_error("pulseaudio did not come up: " + read_file(dir_ / "daemon.log"));
  }

  ~PulseDaemon() {
    for (auto& [name, fd] : fifos_) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int st;
      // Asks first and polls for up to 10 seconds, then kills. Either way the process is reaped
      // before `dir_`, which it is using, is destroyed.
      while (waitpid(pid_, &st, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // A copy would close the same descriptors and signal the same process a second time.
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  std::string server() const { return "unix:" + socket_; }

  // Stops the daemon where it stands (it answers nothing until resumed), as
  // a sound server busy for a moment, and lets it go on.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  CommandResult pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl", "--server=" + server()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Loads a pipe source fed by the test; `props` are Pulse properties such
  // as device.bus=usb. Returns the module index.
  int load_pipe_source(const std::string& name, const std::string& description, const std::vector<std::string>& props,
                       const std::string& format = "s16le", int rate = 48000, int channels = 1) {
    auto fifo = (dir_ / (name + ".fifo")).string();
    // The description may contain spaces, so it is single-quoted inside the double-quoted property
    // list. No shell is involved and the quotes reach PulseAudio: "device.description='USB
    // Microphone' device.bus=usb".
    std::string p = "device.description='" + description + "'";
    for (auto& x : props) p += " " + x;
    auto r = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo, "format=" + format,
                    "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                    "source_properties=\"" + p + "\""});
    if (r.status != 0) throw std::runtime_error("load-module failed: " + r.out);
    // The module has created the pipe and reads from it by the time pactl returns. Opening without
    // blocking makes a missing reader an immediate error instead of an endless wait.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("cannot open fifo");
    ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
    fifos_[name] = fd;
    // On success pactl prints the new module's index; the conversion stops at the newline.
    return std::stoi(r.out);
  }

  void unload(int module) {
    // The write end stays in `fifos_` until the destructor closes it.
    auto r = pactl({"unload-module", std::to_string(module)});
    if (r.status != 0) throw std::runtime_error("unload-module failed: " + r.out);
  }

  template <class T>
  void write(const std::string& source, const std::vector<T>& samples) {
    const char* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(T);
    // A write may take only part of the data, so the loop goes on from where it stopped. When the
    // pipe is full it blocks until the daemon has read some. An unknown source name throws from
    // `at`, and an empty vector writes nothing.
    while (left > 0) {
      ssize_t n = ::write(fifos_.at(source), p, left);
      if (n <= 0) throw std::runtime_error("fifo write failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // "yes"/"no" of `pactl get-sink-mute`.
  bool sink_muted(const std::string& sink = "out") {
    auto r = pactl({"get-sink-mute", sink});
    // Matching the English word relies on LC_ALL=C in the client's environment.
    return r.out.find("yes") != std::string::npos;
  }

  CommandResult run(const std::vector<std::string>& argv) {
    // The counter gives every command its own file, cmd-0.out, cmd-1.out and so on, so earlier
    // output stays available.
    auto out = (dir_ / ("cmd-" + std::to_string(counter_++) + ".out")).string();
    pid_t pid = spawn(argv, client_env(), out);
    CommandResult r;
    if (pid <= 0) return r;
    int st = 0;
    // The output is read only after the exit, when the file is complete.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(out);
    return r;
  }

 private:
  static std::string read_file(const std::filesystem::path& p) {
    std::string s;
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  // Built from nothing instead of inherited, so the user's own PulseAudio settings cannot reach
  // the daemon or its clients. Only PATH is carried over.
  std::vector<std::string> base_env() const {
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "PULSE_RUNTIME_PATH=" + (dir_ / "run" / "pulse").string(),
                                    "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                    "LC_ALL=C"};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }
  std::vector<std::string> daemon_env() const { return base_env(); }
  std::vector<std::string> client_env() const {
    auto env = base_env();
    env.push_back("PULSE_SERVER=" + server());
    return env;
  }

  // Returns the child's id, or -1 on failure; the caller has to reap it. The file actions run in
  // order in the child, so standard error is duplicated after standard output has been pointed at
  // the file.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& output) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv, envp;
    // The arrays only borrow the strings of `args` and `env`, which outlive the call. The cast is
    // there because the interface takes non-const pointers.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // Declared first, so it exists before the paths derived from it and is destroyed after
  // everything else.
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::map<std::string, int> fifos_;
  int counter_ = 0;
};

}  // namespace dovize::testing
