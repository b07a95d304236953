#include "platform/fake/fake_child_process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace dovize::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Above the kernel's largest pid, so a stray kill(2) reaches nobody.
constexpr pid_t kFirstFakePid = 10'000'000;
constexpr int kKilledStatus = 128 + 9;

}  // namespace

// One in-memory child: its ends of the pipes, the kill and exit signals.
struct FakeChildIo::State {
  ChildCommand command;
  int in = -1;   // the child reads here
  int out = -1;  // ... and writes here
  int err = -1;
  int kill_fd = -1;  // readable once the group was killed
  int exit_fd = -1;  // readable once the program returned (the parent's "pidfd")
  std::atomic<bool> killed{false};
  std::mutex mu;
  bool exited = false;
  int status = -1;
  std::string pending;  // input read past the last line feed

  ~State() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(kill_fd);
    close_fd(exit_fd);
  }
  void finish(int code) {
    {
      std::lock_guard lock(mu);
      close_fd(in);
      close_fd(out);
      close_fd(err);
      exited = true;
      status = killed.load() ? kKilledStatus : code;
    }
    const std::uint64_t one = 1;
    (void)!::write(exit_fd, &one, sizeof one);
  }
  std::optional<int> exit_status() {
    std::lock_guard lock(mu);
    if (!exited) return std::nullopt;
    return status;
  }
  bool write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (killed.load()) return false;
      pollfd p[2] = {{fd, POLLOUT, 0}, {kill_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) return false;
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

const ChildCommand& FakeChildIo::command() const { return state_->command; }
bool FakeChildIo::killed() const { return state_->killed.load(); }

bool FakeChildIo::sleep_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (state_->killed.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{state_->kill_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}
bool FakeChildIo::write_out(std::string_view data) { return state_->write_all(state_->out, data); }
bool FakeChildIo::write_err(std::string_view data) { return state_->write_all(state_->err, data); }

std::optional<std::string> FakeChildIo::read_line() {
  State& s = *state_;
  for (;;) {
    if (s.killed.load()) return std::nullopt;
    if (auto nl = s.pending.find('\n'); nl != std::string::npos) {
      std::string line = s.pending.substr(0, nl);
      s.pending.erase(0, nl + 1);
      return line;
    }
    if (s.in < 0) return std::nullopt;
    pollfd p[2] = {{s.in, POLLIN, 0}, {s.kill_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (p[1].revents) return std::nullopt;
    char buf[8192];
    const ssize_t n = ::read(s.in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of input: a last line without its line feed still counts.
      if (s.pending.empty()) return std::nullopt;
      return std::exchange(s.pending, std::string());
    }
    s.pending.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// The parent's view: the pipe ends, and the group operations on the state.
class FakeChild final : public ChildProcess {
 public:
  FakeChild(pid_t pid, int exit_fd, int in, int out, int err, std::shared_ptr<FakeChildIo::State> state)
      : ChildProcess(pid, exit_fd, in, out, err), state_(std::move(state)) {}
  ~FakeChild() override {
    // Dropped unreaped: killed, as the real layer does.
    if (!reaped()) kill_group();
    ::close(pidfd());
  }
  std::optional<std::string> kill_group() override {
    // As with a real group: an exit not yet collected still takes the signal.
    if (reaped()) return std::string(std::strerror(ESRCH)) + " (os error " + std::to_string(ESRCH) + ")";
    state_->killed.store(true);
    const std::uint64_t one = 1;
    (void)!::write(state_->kill_fd, &one, sizeof one);
    return std::nullopt;
  }
  std::optional<int> try_wait() override {
    auto status = state_->exit_status();
    if (status) set_reaped();
    return status;
  }
  std::optional<int> wait(std::string*) override {
    for (;;) {
      if (auto status = try_wait()) return status;
      pollfd p{pidfd(), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

 private:
  std::shared_ptr<FakeChildIo::State> state_;
};

}  // namespace

struct FakeChildPrograms::Shared {
  mutable std::mutex mu;
  std::map<std::filesystem::path, FakeChildProgram> programs;
  std::vector<ChildCommand> launched;
  std::atomic<std::size_t> running{0};
  pid_t next_pid = kFirstFakePid;

  SpawnResult spawn(const ChildCommand& command, const std::shared_ptr<Shared>& self) {
    SpawnResult result;
    FakeChildProgram body;
    pid_t pid;
    {
      std::lock_guard lock(mu);
      launched.push_back(command);
      auto it = programs.find(command.program);
      if (it == programs.end()) {
        result.error = ENOENT;
        result.error_text = std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")";
        return result;
      }
      body = it->second;
      pid = next_pid++;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto state = std::make_shared<FakeChildIo::State>();
    state->command = command;
    if ((command.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      result.error = errno;
      result.error_text = std::strerror(result.error);
      for (int* p : {in, out, err}) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
      return result;
    }
    state->in = in[0];
    state->out = out[1];
    state->err = err[1];
    state->kill_fd = ::eventfd(0, EFD_CLOEXEC);
    state->exit_fd = ::eventfd(0, EFD_CLOEXEC);
    // The parent's "pidfd" is its own descriptor of the exit signal.
    const int parent_exit = ::dup(state->exit_fd);
    running.fetch_add(1);
    std::thread([state, body, self] {
      FakeChildIo io(state);
      const int code = body(io);
      state->finish(code);
      self->running.fetch_sub(1);
    }).detach();
    result.child = std::make_unique<FakeChild>(pid, parent_exit, in[1], out[0], err[0], state);
    return result;
  }
};

FakeChildPrograms::FakeChildPrograms() : shared_(std::make_shared<Shared>()) {
  previous_ =
      set_child_spawner([shared = shared_](const ChildCommand& command) { return shared->spawn(command, shared); });
}

FakeChildPrograms::~FakeChildPrograms() { set_child_spawner(std::move(previous_)); }

void FakeChildPrograms::add(const std::filesystem::path& program, FakeChildProgram body) {
  std::lock_guard lock(shared_->mu);
  shared_->programs[program] = std::move(body);
}

std::vector<ChildCommand> FakeChildPrograms::launched() const {
  std::lock_guard lock(shared_->mu);
  return shared_->launched;
}

std::size_t FakeChildPrograms::running() const { return shared_->running.load(); }

}  // namespace dovize::platform
