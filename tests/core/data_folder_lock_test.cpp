// The data folder's write lock between processes and within one, and the
// session lock a desktop session holds.
#include "core/data_folder_lock.hpp"

#include "support/folder_holder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::OtherProcessHolder;
using testing::TempDir;

TEST(DataFolderLock, AnotherProcessHoldingTheFolderMakesAWriteWaitForIt) {
  TempDir dir;
  OtherProcessHolder other(dir.path());
  ASSERT_GT(other.pid(), 0);
  std::atomic<bool> held{false};
  std::thread writer([&] {
    auto hold = hold_data_folder(dir.path());
    EXPECT_TRUE(hold.ok()) << hold.error();
    held = true;
  });
  // Not while the other process holds it, however long it is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(held.load());
  EXPECT_EQ(other.let_go(), 0);
  writer.join();
  EXPECT_TRUE(held.load());
}

TEST(DataFolderLock, HoldsOfOneProcessShareTheFolderUnderEitherOfItsNames) {
  TempDir dir;
  auto first = hold_data_folder(dir.path());
  ASSERT_TRUE(first.ok()) << first.error();
  // Taken again on this thread, on another, and through another spelling of
  // the folder, without waiting for the first.
  auto again = hold_data_folder(dir.path() / ".");
  ASSERT_TRUE(again.ok()) << again.error();
  std::thread other([&] { EXPECT_TRUE(hold_data_folder(dir.path()).ok()); });
  other.join();
  // Another process finds it held until the last hold here lets go.
  auto probe = [&] {
    const int fd = ::open((dir.path() / kWriteLockName).c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool free = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  first = DataFolderHold();
  EXPECT_FALSE(probe());
  again = DataFolderHold();
  EXPECT_TRUE(probe());
  // A folder that is not there holds nothing and refuses nothing.
  EXPECT_TRUE(hold_data_folder(dir.path() / "missing").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DataFolderLock, ASecondSessionFindsTheFolderInUseAndWhereItsHolderRuns) {
  TempDir dir;
  {
    auto first = DataFolderSession::claim(dir.path());
    ASSERT_EQ(first.outcome(), DataFolderSession::Claim::held);
    auto second = DataFolderSession::claim(dir.path());
    EXPECT_EQ(second.outcome(), DataFolderSession::Claim::in_use);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(second.holder().rfind(std::string(host) + " " + std::to_string(::getpid()) + " boot=", 0), 0u)
        << second.holder();
  }
  // Free again once the first ends.
  EXPECT_EQ(DataFolderSession::claim(dir.path()).outcome(), DataFolderSession::Claim::held);
  // No lock file can be made: the session runs without one.
  EXPECT_EQ(DataFolderSession::claim(dir.path() / "missing").outcome(), DataFolderSession::Claim::none);
}

TEST(DataFolderLock, ASessionLineReadsBackAsWrittenAndOtherFormsNameNoSession) {
  const SessionHolder h{"desk-2", 4242, "0d1f6c2e-8f0a-4d59-9a51-3c6a1e1b7f20", 4026531836, 123456, 7};
  EXPECT_EQ(session_line(h),
            "desk-2 4242 boot=0d1f6c2e-8f0a-4d59-9a51-3c6a1e1b7f20 pidns=4026531836 started=123456 "
            "beat=000000000007\n");
  EXPECT_EQ(parse_session_line(session_line(h)), h);
  auto later = h;
  later.beat = 8;
  EXPECT_EQ(session_line(later).size(), session_line(h).size()) << "a beat keeps the line's length";
  for (const char* other :
       {"", "desk-2 4242", "desk-2 4242 boot=x pidns=1 started=2",
        "desk-2 -1 boot=x pidns=1 started=2 beat=000000000001", "desk-2 4242 boot=x pidns=1 started=2 beat=01x",
        "desk-2 4242 boot=x pidns=1 started=2 beat="})
    EXPECT_FALSE(parse_session_line(other)) << other;
}

// What a line found in a free session lock says, by where its process runs.
TEST(DataFolderLock, ALineIsJudgedByItsMachineAndWhetherItsProcessStillRuns) {
  const SessionHolder self{"desk", 100, "boot-a", 7, 5000, 3};
  // Processes of this machine: 200 started at 6000, 300 not running.
  const auto started_of = [](long pid) -> std::optional<std::uint64_t> {
    if (pid == 100) return 5000;
    if (pid == 200) return 6000;
    return std::nullopt;
  };
  auto with = [&](long pid, std::uint64_t started, std::string boot = "boot-a", std::uint64_t pid_space = 7) {
    return std::optional<SessionHolder>(SessionHolder{"desk", pid, std::move(boot), pid_space, started, 1});
  };
  const struct {
    const char* what;
    std::optional<SessionHolder> line;
    SessionLineSays says;
  } cases[] = {
      {"no line", std::nullopt, SessionLineSays::nothing},
      {"this process", with(100, 5000), SessionLineSays::own},
      {"a process here that runs", with(200, 6000), SessionLineSays::running_here},
      {"a process here that ended", with(300, 4000), SessionLineSays::gone},
      {"an ended process whose pid another now has", with(200, 1200), SessionLineSays::gone},
      {"an ended process whose pid this one now has", with(100, 900), SessionLineSays::gone},
      {"another machine", with(200, 6000, "boot-b"), SessionLineSays::elsewhere},
      {"another pid namespace of this machine", with(200, 6000, "boot-a", 8), SessionLineSays::elsewhere},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_session_line(c.line, self, started_of), c.says) << c.what;
  // A machine whose boot id cannot be read knows no process as its own.
  auto unknown = self;
  unknown.boot.clear();
  EXPECT_EQ(judge_session_line(with(200, 6000, ""), unknown, started_of), SessionLineSays::elsewhere);
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process that waits until its pipe closes.
struct Sleeper {
  pid_t pid = -1;
  int hold = -1;
  Sleeper() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char c;
      (void)!::read(p[0], &c, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    hold = p[1];
  }
  void end() {
    if (hold >= 0) ::close(std::exchange(hold, -1));
    if (pid > 0) ::waitpid(std::exchange(pid, -1), nullptr, 0);
  }
  ~Sleeper() { end(); }
};

// Lines that a session whose lock does not reach here left in a free lock
// file (as on another mount of the folder): one of a process of this
// machine that still runs finds the folder in use at once; one of a process
// that has ended is taken over at once, and the new session's line is
// there, beating.
TEST(DataFolderLock, TheLineOfAProcessHereThatRunsFindsTheFolderInUseAndAnEndedOneIsTakenOver) {
  TempDir dir;
  const fs::path file = dir.path() / kSessionLockName;
  Sleeper other;
  ASSERT_GT(other.pid, 0);
  auto holder = this_session();
  holder.pid = other.pid;
  holder.started = process_started(other.pid).value_or(0);
  ASSERT_GT(holder.started, 0u);
  write_text(file, session_line(holder));
  {
    const auto start = std::chrono::steady_clock::now();
    auto second = DataFolderSession::claim(dir.path());
    EXPECT_EQ(second.outcome(), DataFolderSession::Claim::in_use);
    EXPECT_EQ(second.holder() + "\n", session_line(holder));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSessionWatch) << "no watch for a process of this machine";
  }
  EXPECT_EQ(read_text(file), session_line(holder)) << "the line of the session in use stays";

  other.end();
  {
    auto taken = DataFolderSession::claim(dir.path());
    EXPECT_EQ(taken.outcome(), DataFolderSession::Claim::held);
    const auto line = parse_session_line(read_text(file));
    ASSERT_TRUE(line) << read_text(file);
    EXPECT_EQ(line->pid, ::getpid());
    // It beats: the line moves on within a few beats, its length the same.
    const std::string first = read_text(file);
    std::string later = first;
    for (int i = 0; i < 100 && later == first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      later = read_text(file);
    }
    EXPECT_NE(later, first);
    EXPECT_EQ(later.size(), first.size());
  }
  EXPECT_EQ(read_text(file), "") << "a session that ends clears its line";
}

// The line of a session on another machine tells by its beat alone: one
// that beats while the start watches finds the folder in use; one that
// stands still is an ended session's, and the start takes the folder.
TEST(DataFolderLock, AnotherMachinesLineFindsTheFolderInUseOnlyWhileItBeats) {
  TempDir dir;
  const fs::path file = dir.path() / kSessionLockName;
  SessionHolder elsewhere{"far-desk", 812, "another-boot", 4026531836, 99, 1};
  write_text(file, session_line(elsewhere));
  {
    auto taken = DataFolderSession::claim(dir.path());
    EXPECT_EQ(taken.outcome(), DataFolderSession::Claim::held);
    EXPECT_EQ(parse_session_line(read_text(file)).value_or(SessionHolder{}).pid, ::getpid());
  }

  write_text(file, session_line(elsewhere));
  std::atomic<bool> stop{false};
  std::thread beat([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ++elsewhere.beat;
      const std::string line = session_line(elsewhere);
      const int fd = ::open(file.c_str(), O_WRONLY);
      if (fd >= 0) {
        (void)!::pwrite(fd, line.data(), line.size(), 0);
        ::close(fd);
      }
    }
  });
  auto second = DataFolderSession::claim(dir.path());
  stop = true;
  beat.join();
  EXPECT_EQ(second.outcome(), DataFolderSession::Claim::in_use);
  EXPECT_EQ(second.holder().rfind("far-desk 812 boot=another-boot ", 0), 0u) << second.holder();
  EXPECT_EQ(parse_session_line(read_text(file)).value_or(SessionHolder{}).host, "far-desk");
}

}  // namespace
}  // namespace dovize
