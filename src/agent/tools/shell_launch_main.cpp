// The first program inside the shell's sandbox: it loads the write filter
// (a BPF program the application made), hands the filter's listener to the
// application's supervisor over the socket it was given, and then runs the
// command line after its arguments in its own place.
//
//   dovize-shell-launch FILTER_FD SOCKET_FD SELF_FD -- PROGRAM ARGS...
//
// FILTER_FD holds the program, SOCKET_FD is the application's end of a
// socket pair, SELF_FD is this program's own file (bwrap starts it through
// /proc/self/fd). None of them is left open for the command. Nothing runs
// without the filter: when it cannot be loaded or handed on, the launcher
// says why on standard error and exits with kNotRun.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNotRun = 125;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dovize-shell-launch: %s: %s\n", what, std::strerror(errno));
  std::_Exit(kNotRun);
}

int fd_argument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1 << 20) {
    errno = EINVAL;
    fail("a descriptor argument");
  }
  return static_cast<int>(value);
}

void send_fd(int socket, int fd) {
  char byte = 'L';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  ssize_t sent;
  do sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != 1) fail("handing the filter's listener on");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    errno = EINVAL;
    fail("usage: dovize-shell-launch FILTER_FD SOCKET_FD SELF_FD -- PROGRAM ARGS...");
  }
  const int filter = fd_argument(argv[1]);
  const int socket = fd_argument(argv[2]);
  const int self = fd_argument(argv[3]);
  struct stat st {};
  if (::fstat(filter, &st) != 0) fail("the filter");
  if (st.st_size <= 0 || st.st_size % sizeof(sock_filter) != 0 || st.st_size > 1 << 20) {
    errno = EINVAL;
    fail("the filter");
  }
  std::vector<sock_filter> program(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
  const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
  if (::pread(filter, program.data(), static_cast<std::size_t>(bytes), 0) != bytes) fail("reading the filter");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no new privileges");
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (listener < 0) fail("loading the filter");
  send_fd(socket, static_cast<int>(listener));
  for (int fd : {filter, socket, self, static_cast<int>(listener)}) ::close(fd);
  ::execvp(argv[5], argv + 5);
  std::fprintf(stderr, "dovize-shell-launch: %s: %s\n", argv[5], std::strerror(errno));
  return 127;
}
