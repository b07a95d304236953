/*
 * Lets the first start in a folder own a Unix socket there, while later starts send it their
 * arguments and working directory as one JSON line and wait for "ok". start() tries the hand-over
 * first and binds the socket only when nobody listens. The winner gets an object whose thread runs
 * listen_loop(), which polls the listening socket, a wake pipe and the connected clients together
 * and calls the handler on that thread. The destructor wakes and joins the thread before it closes
 * the socket and removes its file.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"

namespace dovize::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
// A client has this long for its whole line; the clients are heard side by
// side, so a slow one delays nobody else.
constexpr std::chrono::milliseconds kLineLimit{2000};
// Clients heard at once; a new one beyond them takes the place of the one
// that has waited longest.
constexpr std::size_t kMaxClients = 16;
// How long a second start waits for the running instance's answer.
constexpr std::chrono::milliseconds kAnswerLimit{10000};

Status private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("cannot create " + dir.string() + ": " + os_error_text(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even when
  // it points to a folder. A folder that already exists gets past mkdir through EEXIST, which is
  // why its type and owner are tested here.
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot inspect " + dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return err(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err("cannot restrict " + dir.string() + ": " + os_error_text(errno));
  return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: sun_path holds 108 bytes on Linux, so a 107-byte path passes
  // and a 108-byte one is refused.
  if (path.native().size() >= sizeof(addr.sun_path)) return err("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. send() may take
    // only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  // Rounded up, so 0.4 ms left gives 1; rounding down would give 0 and end the wait early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Reads up to the first newline, within one time limit for the whole line.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string data;
  char buf[4096];
  while (data.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
  return data.substr(0, data.find('\n'));
}

// The hand-over a line carries, or nothing when it is not one.
std::optional<SecondInstance> parse_hand_over(std::string_view line) {
  auto parsed = dovize::json::parse_outside(line, false);
  if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) return std::nullopt;
  SecondInstance m;
  for (const auto& a : parsed["args"]) {
    // One argument that is not a string rejects the whole message, whereas a missing or non-string
    // cwd just leaves the default.
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  if (parsed.contains("cwd") && parsed["cwd"].is_string()) m.cwd = parsed["cwd"].get<std::string>();
  return m;
}

// Forwards to a running instance. nullopt: nobody listens.
std::optional<Status> forward(const sockaddr_un& addr, const SecondInstance& self) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status(err("cannot create socket: " + os_error_text(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, so it is kept first. ECONNREFUSED means a socket file without a
    // listener, ENOENT no file at all; other errors do not prove that nobody runs, so they are
    // reported.
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return std::nullopt;
    return Status(err("cannot reach the running instance: " + os_error_text(e)));
  }
  nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
  // dump() writes no line breaks here and escapes those inside strings, so the first newline the
  // reader meets is the terminator added now.
  bool sent = write_all(fd, msg.dump() + "\n");
  auto reply = sent ? read_line(fd, kAnswerLimit) : std::nullopt;
  ::close(fd);
  if (!reply || *reply != "ok") return Status(err("the running instance did not accept the hand-over"));
  return Status{};
}

}  // namespace

fs::path SingleInstance::default_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute())
    return fs::path(run) / "dovize";
  return fs::path("/tmp") / ("dovize-" + std::to_string(::geteuid()));
}

Result<SingleInstance::Role> SingleInstance::start(const fs::path& dir, const SecondInstance& self, Handler handler,
                                                   std::unique_ptr<SingleInstance>& out) {
  return start(dir, self, std::move(handler), out, ::geteuid());
}

Result<SingleInstance::Role> SingleInstance::start(const fs::path& dir, const SecondInstance& self, Handler handler,
                                                   std::unique_ptr<SingleInstance>& out, uid_t allowed_uid,
                                                   const std::string& socket_name) {
  DOVIZE_TRY(private_dir(dir));
  if (socket_name.empty() || socket_name.find('/') != std::string::npos) return err("invalid socket name");
  const fs::path path = dir / socket_name;
  DOVIZE_TRY_ASSIGN(sockaddr_un addr, address_of(path));
  // With a leftover socket file, the first round is refused, fails to bind with EADDRINUSE and
  // removes the file; the second finds no file and binds. If another process took the name
  // meanwhile, the next round forwards to it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto forwarded = forward(addr, self)) {
      if (!forwarded->ok()) return std::move(*forwarded).take_error();
      return Role::forwarded;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err("cannot create socket: " + os_error_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::chmod(path.c_str(), 0600);
      if (::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        return err("cannot listen on " + path.string() + ": " + os_error_text(e));
      }
      out.reset(new SingleInstance(fd, path, std::move(handler), allowed_uid));
      return Role::primary;
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return err("cannot bind " + path.string() + ": " + os_error_text(e));
    // A socket file that nobody answers on is left over from a crash.
    if (!forward(addr, self).has_value()) ::unlink(path.c_str());
  }
  return err("cannot become or reach the running instance at " + path.string());
}

SingleInstance::SingleInstance(int fd, fs::path socket_path, Handler handler, uid_t allowed_uid)
    : listen_fd_(fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)), allowed_uid_(allowed_uid) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  thread_ = std::thread([this] { listen_loop(); });
}

// The join must come before the closes, because the loop polls these descriptors until it ends. It
// also waits for a handler call in progress, so the object must not be destroyed from inside the
// handler.
SingleInstance::~SingleInstance() {
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

namespace {

struct Client {
  int fd = -1;
  std::string data;
  // Fixed on accept; arriving data does not extend it.
  Clock::time_point deadline;
};

}  // namespace

void SingleInstance::listen_loop() {
  std::vector<Client> clients;
  auto drop = [&](std::size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt every round: slot 0 is the listener, slot 1 the wake pipe, slot 2 + i belongs to
    // clients[i].
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}});
    // -1 waits without limit while no client is connected; otherwise the earliest deadline counts,
    // so 1500 and 300 ms left give 300.
    int timeout = -1;
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      const int left = remaining_ms(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    // Clients first (their places in `fds` follow the two fixed ones), from
    // the last, so that dropping one keeps the others' places.
    std::vector<SecondInstance> arrived;
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      const short revents = fds[2 + i].revents;
      if (revents == 0) {
        if (Clock::now() >= c.deadline) {
          log::warn("[Single Instance] Dropped a connection that sent no complete message in time");
          drop(i);
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      c.data.append(buf, static_cast<std::size_t>(n));
      const auto end = c.data.find('\n');
      if (end == std::string::npos) {
        if (c.data.size() > kMaxMessage) drop(i);
        continue;
      }
      auto message = end <= kMaxMessage ? parse_hand_over(std::string_view(c.data).substr(0, end)) : std::nullopt;
      // Without "ok" the sender treats the hand-over as failed, so a malformed line is closed
      // unanswered.
      if (message) {
        write_all(c.fd, "ok\n");
        // Handlers run after this pass, so a slow one does not delay these answers. Walking
        // backwards over clients 0, 1, 2 collects 2, 1, 0, and the reverse loop below restores 0,
        // 1, 2.
        arrived.push_back(std::move(*message));
      }
      drop(i);
    }
    // Longest-connected first.
    for (auto it = arrived.rbegin(); it != arrived.rend(); ++it)
      if (handler_) handler_(*it);
    // New clients come last, since one added earlier would have no slot in `fds`. poll() reports
    // the listener again while connections wait, so one accept per round is enough.
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the check does not rest on anything the client
    // sends.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != allowed_uid_) {
      log::warn("[Single Instance] Refused a connection from uid {}", static_cast<long>(cred.uid));
      ::close(client);
      continue;
    }
    // New clients are appended, so index 0 is the oldest.
    if (clients.size() >= kMaxClients) {
      log::warn("[Single Instance] Dropped the longest-waiting connection for a new one");
      drop(0);
    }
    clients.push_back({client, {}, Clock::now() + kLineLimit});
  }
  for (const auto& c : clients) ::close(c.fd);
}

}  // namespace dovize::platform
