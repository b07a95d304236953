// The running instance hears only processes of its own user: a real process
// of another user (the test switches a child to "nobody", so it runs as
// root only) is refused even with a well-formed hand-over, while the same
// message from our own user is taken.
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace dovize::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Exit status of a child that sends one hand-over line over the raw socket
// as `uid`: 0 when the instance answered "ok", 1 when it closed without an
// answer, 2 when the connection could not be made.
int hand_over_as(const std::filesystem::path& socket, uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != ::getuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    const char line[] =
        "{\"args\":[\"/usr/bin/dovize\",\"app.dovize.desktop://auth/callback?code=x\"],\"cwd\":\"/\"}\n";
    // A refusing instance may close before the line is out: that is no
    // answer either (and no SIGPIPE).
    if (::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof line - 1)) _exit(1);
    char answer[8] = {};
    ssize_t n = ::read(fd, answer, sizeof answer - 1);
    _exit(n >= 2 && std::strncmp(answer, "ok", 2) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstancePeer, AnotherUsersProcessIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a child to another user needs root";
  testing::TempDir tmp;
  auto dir = tmp / "dovize";
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondInstance> got;
  std::unique_ptr<SingleInstance> first;
  auto role = SingleInstance::start(
      dir, {{"/usr/bin/dovize"}, "/"},
      [&](const SecondInstance& s) {
        std::lock_guard l(m);
        got.push_back(s);
        cv.notify_all();
      },
      first);
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::primary);
  // Let the other user reach the socket, so that only the peer check stands
  // in its way.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(first->socket_path().c_str(), 0666), 0);

  log::ScopedCapture capture;
  EXPECT_EQ(hand_over_as(first->socket_path(), kNobody), 1) << "the instance answers nobody";
  EXPECT_TRUE(capture.contains("[Single Instance] Refused a connection from uid 65534")) << capture.joined();

  EXPECT_EQ(hand_over_as(first->socket_path(), ::getuid()), 0);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u) << "only our own user's hand-over arrives";
  EXPECT_EQ(got[0].args.at(1), "app.dovize.desktop://auth/callback?code=x");
}

}  // namespace
}  // namespace dovize::platform
