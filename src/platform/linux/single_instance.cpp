#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

Status private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("cannot create " + dir.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot inspect " + dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return err(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err("cannot restrict " + dir.string() + ": " + os_error_text(errno));
  return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return err("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the first newline, with a time limit.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string data;
  char buf[4096];
  while (data.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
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

// Forwards to a running instance. nullopt: nobody listens.
std::optional<Status> forward(const sockaddr_un& addr, const SecondInstance& self) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status(err("cannot create socket: " + os_error_text(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return std::nullopt;
    return Status(err("cannot reach the running instance: " + os_error_text(e)));
  }
  nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
  bool sent = write_all(fd, msg.dump() + "\n");
  auto reply = sent ? read_line(fd, 10000) : std::nullopt;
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

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != allowed_uid_) {
      log::warn("[Single Instance] Refused a connection from uid {}", static_cast<long>(cred.uid));
      ::close(client);
      continue;
    }
    auto line = read_line(client, 5000);
    std::optional<SecondInstance> message;
    if (line) {
      auto parsed = dovize::json::parse_outside(*line, false);
      if (parsed.is_object() && parsed.contains("args") && parsed["args"].is_array()) {
        SecondInstance m;
        bool ok = true;
        for (const auto& a : parsed["args"]) {
          if (!a.is_string())
            ok = false;
          else
            m.args.push_back(a.get<std::string>());
        }
        if (parsed.contains("cwd") && parsed["cwd"].is_string()) m.cwd = parsed["cwd"].get<std::string>();
        if (ok) message = std::move(m);
      }
    }
    if (message) write_all(client, "ok\n");
    ::close(client);
    if (message && handler_) handler_(*message);
  }
}

}  // namespace dovize::platform
