// One running instance per user session. The first process listens on a
// Unix socket in a private (0700) folder under $XDG_RUNTIME_DIR; a later
// process hands its arguments and working folder to it and ends. Only
// peers of the same user are heard (SO_PEERCRED).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace dovize::platform {

struct SecondInstance {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondInstance&)>;

  enum class Role { primary, forwarded };

  // The default folder: $XDG_RUNTIME_DIR/dovize, or /tmp/dovize-<uid> when
  // the variable is unset.
  static std::filesystem::path default_dir();

  // Becomes the primary instance (then `handler` runs on a listener thread
  // for every later start) or forwards `self` to the running one.
  // `allowed_uid` is the user whose processes may connect (normally our own).
  static Result<Role> start(const std::filesystem::path& dir, const SecondInstance& self, Handler handler,
                            std::unique_ptr<SingleInstance>& out, uid_t allowed_uid,
                            const std::string& socket_name = "instance.sock");
  static Result<Role> start(const std::filesystem::path& dir, const SecondInstance& self, Handler handler,
                            std::unique_ptr<SingleInstance>& out);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int fd, std::filesystem::path socket_path, Handler handler, uid_t allowed_uid);
  void listen_loop();

  int listen_fd_;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  uid_t allowed_uid_;
  std::thread thread_;
};

}  // namespace dovize::platform
