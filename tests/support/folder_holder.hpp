// Test helper: another process holding a data folder's write lock as any
// writer of the folder does (system calls only once forked), until it is let
// go or the helper ends.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/data_folder_lock.hpp"

namespace dovize::testing {

class OtherProcessHolder {
 public:
  // Returns once the other process holds the lock (pid() is -1 when it
  // could not be made to).
  explicit OtherProcessHolder(const std::filesystem::path& dir) {
    int held[2], go[2];
    if (::pipe(held) != 0) return;
    if (::pipe(go) != 0) {
      ::close(held[0]);
      ::close(held[1]);
      return;
    }
    const std::string lock = (dir / kWriteLockName).string();
    pid_ = ::fork();
    if (pid_ == 0) {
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
    release_ = go[1];
    char c = 0;
    if (pid_ > 0 && ::read(held[0], &c, 1) != 1) let_go();
    ::close(held[0]);
  }
  OtherProcessHolder(const OtherProcessHolder&) = delete;
  OtherProcessHolder& operator=(const OtherProcessHolder&) = delete;
  ~OtherProcessHolder() { let_go(); }

  pid_t pid() const { return pid_; }

  // Lets go (by ending) and answers its exit status (-1 when it was not
  // running).
  int let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace dovize::testing
