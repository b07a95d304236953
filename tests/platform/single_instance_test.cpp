// Two real processes: the test process is the running instance and forked
// children start as second instances.
#include "platform/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/temp_dir.hpp"

namespace dovize::platform {
namespace {

using dovize::testing::TempDir;

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondInstance> got;
  SingleInstance::Handler handler() {
    return [this](const SecondInstance& s) {
      std::lock_guard l(m);
      got.push_back(s);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

// Exit status of a child that starts as a second instance: 0 forwarded,
// 1 became primary, 2 failed.
int run_second(const std::filesystem::path& dir, std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<SingleInstance> mine;
    auto role = SingleInstance::start(dir, {std::move(args), "/work/dir"}, nullptr, mine);
    _exit(!role.ok() ? 2 : *role == SingleInstance::Role::forwarded ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondStartHandsOverItsArguments) {
  TempDir tmp;
  auto dir = tmp / "run/dovize";
  std::filesystem::create_directories(tmp / "run");
  Inbox inbox;
  std::unique_ptr<SingleInstance> first;
  auto role = SingleInstance::start(dir, {{"/usr/bin/dovize"}, "/"}, inbox.handler(), first);
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::primary);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(run_second(dir, {"/usr/bin/dovize", "app.dovize.desktop://auth/callback?code=x"}), 0);
  EXPECT_EQ(run_second(dir, {"/usr/bin/dovize", "--autostart", "\xE4\xBD\xA0 \"q\""}), 0);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].args,
            (std::vector<std::string>{"/usr/bin/dovize", "app.dovize.desktop://auth/callback?code=x"}));
  EXPECT_EQ(inbox.got[0].cwd, "/work/dir");
  EXPECT_EQ(inbox.got[1].args[2], "\xE4\xBD\xA0 \"q\"");
}

TEST(SingleInstance, StaleSocketIsTakenOverAndForeignUsersAreRefused) {
  TempDir tmp;
  auto dir = tmp / "dovize";
  {
    Inbox inbox;
    std::unique_ptr<SingleInstance> crashed;
    ASSERT_EQ(SingleInstance::start(dir, {{"a"}, "/"}, inbox.handler(), crashed).value(),
              SingleInstance::Role::primary);
    // Leave the socket file behind as a crash would: close without unlinking.
    auto path = crashed->socket_path();
    crashed.reset();
    ASSERT_FALSE(std::filesystem::exists(path));
    // Plant a dead socket file.
    pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<SingleInstance> child;
      auto r = SingleInstance::start(dir, {{"b"}, "/"}, nullptr, child);
      _exit(r.ok() && *r == SingleInstance::Role::primary ? 0 : 1);  // exits without clean-up
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(std::filesystem::exists(path)) << "the child left its socket";
  }
  EXPECT_EQ(run_second(dir, {"c"}), 1) << "a dead socket does not block a new instance";

  // An instance that listens only to another user refuses us.
  Inbox inbox;
  std::unique_ptr<SingleInstance> other_user;
  ASSERT_EQ(SingleInstance::start(dir, {{"d"}, "/"}, inbox.handler(), other_user, getuid() + 4242).value(),
            SingleInstance::Role::primary);
  EXPECT_EQ(run_second(dir, {"e"}), 2) << "the hand-over is not accepted";
  EXPECT_TRUE(inbox.got.empty());
}

}  // namespace
}  // namespace dovize::platform
