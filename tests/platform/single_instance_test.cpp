// Two real processes: the test process is the running instance and forked
// children start as second instances.
#include "platform/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.hpp"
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

// A client of the socket that is slow on purpose: it connects, then sends
// `bytes` one at a time with a pause between them (none at all when empty),
// and notes when the instance hangs up on it.
class SlowClient {
 public:
  SlowClient(const std::filesystem::path& socket, std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClient() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Waits (20 s at most) for the instance to hang up.
  bool hung_up() {
    for (int i = 0; i < 200 && !hung_up_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return hung_up_;
  }

 private:
  void run() {
    std::size_t next = 0;
    while (!stop_ && connected_) {
      if (next < bytes_.size() && ::send(fd_, &bytes_[next++], 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char c;
        if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) break;
      }
      if (next == bytes_.size() && !bytes_.empty()) next = 1;  // dribbles on with the tail
    }
    hung_up_ = !stop_;
  }

  std::string bytes_;
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_up_{false};
  std::thread thread_;
};

// Clients that hold their connection open without ever finishing a line (or
// more of them than are heard at once) delay no second start: each has one
// time limit for its whole line and the others are heard beside it.
TEST(SingleInstance, SlowClientsDelayNoSecondStart) {
  const struct {
    const char* name;
    std::size_t count;
    std::string bytes;
  } cases[] = {
      {"one byte at a time", 1, R"({"args":["/usr/bin/dovize","x"],"cwd":"/"})"},
      {"connected and silent", 1, ""},
      {"a partial line, several clients", 3, "{\"args\":"},
      {"more silent clients than are heard at once", 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = tmp / "dovize";
    Inbox inbox;
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ(SingleInstance::start(dir, {{"/usr/bin/dovize"}, "/"}, inbox.handler(), first).value(),
              SingleInstance::Role::primary);
    log::ScopedCapture logs;
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (std::size_t i = 0; i < c.count; ++i) {
      slow.push_back(std::make_unique<SlowClient>(first->socket_path(), c.bytes));
      ASSERT_TRUE(slow.back()->connected());
    }
    EXPECT_EQ(run_second(dir, {"/usr/bin/dovize", "app.dovize.desktop://auth/callback?code=slow"}), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args.at(1), "app.dovize.desktop://auth/callback?code=slow");
    // The slow ones are let go, however long they would have gone on.
    for (auto& s : slow) EXPECT_TRUE(s->hung_up());
    EXPECT_EQ(inbox.got.size(), 1u);
    EXPECT_TRUE(logs.contains("[Single Instance] Dropped a connection that sent no complete message in time") ||
                logs.contains("[Single Instance] Dropped the longest-waiting connection for a new one"))
        << logs.joined();
  }
}

}  // namespace
}  // namespace dovize::platform
