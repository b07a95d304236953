// The data folder's write lock between processes and within one, and the
// session lock a desktop session holds.
#include "core/data_folder_lock.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    EXPECT_EQ(second.holder(), std::string(host) + " " + std::to_string(::getpid()));
  }
  // Free again once the first ends.
  EXPECT_EQ(DataFolderSession::claim(dir.path()).outcome(), DataFolderSession::Claim::held);
  // No lock file can be made: the session runs without one.
  EXPECT_EQ(DataFolderSession::claim(dir.path() / "missing").outcome(), DataFolderSession::Claim::none);
}

}  // namespace
}  // namespace dovize
