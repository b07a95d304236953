// The data folder's write lock between processes and within one, and the
// session lock a desktop session holds.
#include "core/data_folder_lock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another process holding the write lock as any writer of the folder does
// (system calls only once forked): it holds it until told on `release`.
struct OtherHolder {
  pid_t pid = -1;
  int release = -1;
  explicit OtherHolder(const fs::path& dir) {
    int held[2], go[2];
    if (::pipe(held) != 0 || ::pipe(go) != 0) return;
    const std::string lock = (dir / kWriteLockName).string();
    pid = ::fork();
    if (pid == 0) {
      ::close(held[0]);
      ::close(go[1]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &fl) != 0) ::_exit(2);
      char c = 'h';
      if (::write(held[1], &c, 1) != 1) ::_exit(3);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(go[0]);
    char c = 0;
    if (::read(held[0], &c, 1) != 1) pid = -1;
    ::close(held[0]);
    release = go[1];
  }
  // Lets go (by ending) and answers its exit status.
  int let_go() {
    ::close(release);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST(DataFolderLock, AnotherProcessHoldingTheFolderMakesAWriteWaitForIt) {
  TempDir dir;
  OtherHolder other(dir.path());
  ASSERT_GT(other.pid, 0);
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

// The wait of the write path for one test, back to its own after.
struct FolderWait {
  explicit FolderWait(std::chrono::milliseconds wait) : was(data_folder_wait()) { set_data_folder_wait(wait); }
  ~FolderWait() { set_data_folder_wait(was); }
  std::chrono::milliseconds was;
};

using Clock = std::chrono::steady_clock;

// How long a hold of `dir` took, and its error.
std::pair<Clock::duration, std::string> timed_hold(const fs::path& dir) {
  const auto start = Clock::now();
  auto hold = hold_data_folder(dir);
  return {Clock::now() - start, hold.ok() ? std::string() : hold.error()};
}

// One hold of another program is waited for once: the first write waits
// for it and is refused in the user's words, the next ones are told at once
// while it lasts; once the folder is had again, the next hold of another
// program is waited for anew.
TEST(DataFolderLock, AnotherProgramsHoldIsWaitedForOnceAndTheWritesAfterAreToldAtOnce) {
  const FolderWait wait(std::chrono::seconds(3));
  TempDir dir;
  const std::string busy =
      "Another program is using the Dovize data folder, so this change was not saved. Try again once that program "
      "lets go of the folder.";
  EXPECT_EQ(data_folder_busy_text(), busy);
  {
    OtherHolder other(dir.path());
    ASSERT_GT(other.pid, 0);
    const auto [first, first_error] = timed_hold(dir.path());
    EXPECT_EQ(first_error, busy);
    EXPECT_GE(first, std::chrono::seconds(3));
    for (int next = 0; next < 2; ++next) {
      const auto [took, error] = timed_hold(dir.path());
      EXPECT_EQ(error, busy);
      EXPECT_LT(took, std::chrono::seconds(3)) << "write " << next + 2 << " waited again";
    }
    // A writer with a wait of its own is told at once too.
    EXPECT_FALSE(hold_data_folder(dir.path(), std::chrono::seconds(3)).ok());
    EXPECT_EQ(other.let_go(), 0);
  }
  // Free: taken, and let go.
  EXPECT_TRUE(hold_data_folder(dir.path()).ok());
  OtherHolder again(dir.path());
  ASSERT_GT(again.pid, 0);
  const auto [waited, error] = timed_hold(dir.path());
  EXPECT_EQ(error, busy);
  EXPECT_GE(waited, std::chrono::seconds(3)) << "the next hold was not waited for";
  EXPECT_EQ(again.let_go(), 0);
}

// Writers that meet one hold at the same time share its one wait; one that
// only tried (a background fold) spends none of it, so a short hold is still
// waited out by the write that comes after.
TEST(DataFolderLock, WritersMeetingOneHoldShareItsWaitAndATryLeavesItWhole) {
  const FolderWait wait(std::chrono::seconds(3));
  TempDir dir;
  {
    OtherHolder other(dir.path());
    ASSERT_GT(other.pid, 0);
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i)
      writers.emplace_back([&] { refused += data_folder_busy(timed_hold(dir.path()).second); });
    for (auto& w : writers) w.join();
    EXPECT_EQ(refused.load(), 3);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "each writer waited on its own";
    EXPECT_EQ(other.let_go(), 0);
  }
  ASSERT_TRUE(hold_data_folder(dir.path()).ok());
  OtherHolder brief(dir.path());
  ASSERT_GT(brief.pid, 0);
  auto tried = hold_data_folder(dir.path(), std::chrono::milliseconds(0));
  ASSERT_FALSE(tried.ok());
  EXPECT_TRUE(data_folder_busy(tried.error())) << tried.error();
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(brief.let_go(), 0);
  });
  auto held = hold_data_folder(dir.path());
  letting_go.join();
  EXPECT_TRUE(held.ok()) << held.error();
}

// The holds of a thread that does not wait try once, even while another
// thread of the process waits for the same hold; the others still wait.
TEST(DataFolderLock, AThreadThatDoesNotWaitIsToldAtOnceWhileAnotherWaits) {
  const FolderWait wait(std::chrono::seconds(3));
  TempDir dir;
  OtherHolder other(dir.path());
  ASSERT_GT(other.pid, 0);
  std::pair<Clock::duration, std::string> waited;
  std::thread waiting([&] { waited = timed_hold(dir.path()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::pair<Clock::duration, std::string> told;
  {
    const DataFolderNoWait no_wait;
    told = timed_hold(dir.path());
  }
  waiting.join();
  EXPECT_TRUE(data_folder_busy(told.second)) << told.second;
  EXPECT_LT(told.first, std::chrono::seconds(2)) << "the thread that does not wait waited";
  EXPECT_TRUE(data_folder_busy(waited.second)) << waited.second;
  EXPECT_GE(waited.first, std::chrono::seconds(3)) << "the waiting thread was cut short";
  EXPECT_EQ(other.let_go(), 0);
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

// Whether process `pid` has ended and waits for its parent to reap it.
bool zombie(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

// Lines that a session whose lock does not reach here left in a free lock
// file (as on another mount of the folder): one of a process of this
// machine that still runs finds the folder in use at once; one of a process
// that has ended, reaped or not yet (killed, its parent not waiting), is
// taken over at once, and the new session's line is there.
TEST(DataFolderLock, TheLineOfAProcessHereThatRunsFindsTheFolderInUseAndAnEndedOneIsTakenOver) {
  enum class Left { running, killed_unreaped, reaped };
  const struct {
    const char* what;
    Left left;
    DataFolderSession::Claim claim;
  } cases[] = {
      {"a process that runs", Left::running, DataFolderSession::Claim::in_use},
      {"a process killed whose parent has not reaped it", Left::killed_unreaped, DataFolderSession::Claim::held},
      {"a process that ended", Left::reaped, DataFolderSession::Claim::held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / kSessionLockName;
    Sleeper other;
    ASSERT_GT(other.pid, 0);
    auto holder = this_session();
    holder.pid = other.pid;
    holder.started = process_started(other.pid).value_or(0);
    ASSERT_GT(holder.started, 0u);
    write_text(file, session_line(holder));
    if (c.left == Left::killed_unreaped) {
      ASSERT_EQ(::kill(other.pid, SIGKILL), 0);
      for (int i = 0; i < 600 && !zombie(other.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(zombie(other.pid));
    }
    if (c.left == Left::reaped) other.end();
    const auto start = std::chrono::steady_clock::now();
    auto second = DataFolderSession::claim(dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kSessionWatch) << "no watch for a process of this machine";
    EXPECT_EQ(second.outcome(), c.claim);
    if (c.claim == DataFolderSession::Claim::in_use) {
      EXPECT_EQ(second.holder() + "\n", session_line(holder));
      EXPECT_EQ(read_text(file), session_line(holder)) << "the line of the session in use stays";
    } else {
      EXPECT_EQ(parse_session_line(read_text(file)).value_or(SessionHolder{}).pid, ::getpid()) << read_text(file);
    }
  }
}

// A session on a local disk writes nothing while nobody asks: its line
// stands still over several beats. A change of the file that is not its
// own (a start elsewhere knocking, through a share of the disk that does
// not carry the locks) makes it beat once, leaving its line alone in the
// file; it clears the line when it ends.
TEST(DataFolderLock, ASessionOnALocalDiskBeatsOnlyWhenKnocked) {
  TempDir dir;
  const fs::path file = dir.path() / kSessionLockName;
  struct statfs sf {};
  ASSERT_EQ(::statfs(dir.path().c_str(), &sf), 0);
  if (sf.f_type != EXT4_SUPER_MAGIC && sf.f_type != TMPFS_MAGIC && sf.f_type != XFS_SUPER_MAGIC &&
      sf.f_type != BTRFS_SUPER_MAGIC)
    GTEST_SKIP() << "the temporary folder is on no local disk here";
  {
    auto session = DataFolderSession::claim(dir.path());
    ASSERT_EQ(session.outcome(), DataFolderSession::Claim::held);
    const std::string line = read_text(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::this_thread::sleep_for(2 * kSessionBeat + std::chrono::milliseconds(500));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_text(file), line);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "no write while idle";

    std::ofstream(file, std::ios::binary | std::ios::app) << "knock far-desk 812 boot=another-boot\n";
    std::string answered = read_text(file);
    for (int i = 0; i < 200 && answered.size() != line.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answered = read_text(file);
    }
    const auto was = parse_session_line(line), now = parse_session_line(answered);
    ASSERT_TRUE(was && now) << answered;
    EXPECT_EQ(now->pid, ::getpid());
    EXPECT_GT(now->beat, was->beat);
    EXPECT_EQ(answered.size(), line.size()) << "the knock is taken away: " << answered;
  }
  EXPECT_EQ(read_text(file), "") << "a session that ends clears its line";
}

// The line of a session on another machine tells by its beat alone: one
// that beats while the start watches, on its own or when the start knocks
// (as one on its local disk does), finds the folder in use, and the file
// holds that line alone again; one that stands still is an ended
// session's, and the start takes the folder.
TEST(DataFolderLock, AnotherMachinesLineFindsTheFolderInUseOnlyWhileItBeats) {
  enum class Beats { never, by_itself, when_knocked };
  const struct {
    const char* what;
    Beats beats;
    DataFolderSession::Claim claim;
  } cases[] = {
      {"a line that stands still", Beats::never, DataFolderSession::Claim::held},
      {"a line that beats", Beats::by_itself, DataFolderSession::Claim::in_use},
      {"a line that beats when knocked", Beats::when_knocked, DataFolderSession::Claim::in_use},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / kSessionLockName;
    SessionHolder elsewhere{"far-desk", 812, "another-boot", 4026531836, 99, 1};
    write_text(file, session_line(elsewhere));
    std::atomic<bool> stop{false};
    std::thread beat([&] {
      while (!stop && c.beats != Beats::never) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.beats == Beats::when_knocked && read_text(file) == session_line(elsewhere)) continue;
        ++elsewhere.beat;
        const std::string line = session_line(elsewhere);
        const int fd = ::open(file.c_str(), O_WRONLY);
        if (fd >= 0) {
          (void)!::pwrite(fd, line.data(), line.size(), 0);
          if (c.beats == Beats::when_knocked) (void)!::ftruncate(fd, static_cast<off_t>(line.size()));
          ::close(fd);
        }
      }
    });
    auto second = DataFolderSession::claim(dir.path());
    stop = true;
    beat.join();
    EXPECT_EQ(second.outcome(), c.claim);
    const auto line = parse_session_line(read_text(file));
    ASSERT_TRUE(line) << read_text(file);
    if (c.claim == DataFolderSession::Claim::held) {
      EXPECT_EQ(line->pid, ::getpid());
    } else {
      EXPECT_EQ(second.holder().rfind("far-desk 812 boot=another-boot ", 0), 0u) << second.holder();
      EXPECT_EQ(line->host, "far-desk");
    }
  }
}

}  // namespace
}  // namespace dovize
