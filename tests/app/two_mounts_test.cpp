// Two desktop sessions of the real program on one data folder through two
// mounts of it (bindfs: each a FUSE file system of its own, whose record
// locks do not reach the other), standing in for two computers on one
// network home. Each session has an X server (Xvfb) and a runtime folder of
// its own, so that no start is handed over to the other. A second session
// finds the first by the line the first keeps beating in the session lock:
// on this machine by its process, and from another pid namespace (as from
// another machine) by its beat. It says that the folder is in use, in the
// words of a second session on one mount (its dialog and its log), and ends
// once the dialog is closed; the first runs on, and clears its line when it
// quits. A session on a local disk beats only when a start watching its line
// knocks, and a session killed whose process its parent has not reaped yet
// keeps no start out.
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/bindfs_mount.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"
#include "x11_windows.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundChild;
using testing::BindFsMount;
using testing::TempDir;
using testing::x11::Env;
using testing::x11::eventually;

// A computer of its own for one session: an X server, a runtime folder, a
// home; its configuration folder (where the data folder is) `config`.
struct Computer {
  TempDir tmp;
  testing::Xvfb x;
  Env env;
  explicit Computer(const fs::path& config) {
    for (const char* d : {"data", "cache", "home", "runtime"}) fs::create_directories(tmp / d);
    ::chmod((tmp / "runtime").c_str(), 0700);
    env = {{"DISPLAY", x.display()},
           {"WAYLAND_DISPLAY", std::nullopt},
           {"XDG_CONFIG_HOME", config.string()},
           {"XDG_DATA_HOME", (tmp / "data").string()},
           {"XDG_CACHE_HOME", (tmp / "cache").string()},
           {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
           {"HOME", (tmp / "home").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-session-bus").string()},
           {"DOVIZE_LOG", "info"},
           {"NO_COLOR", "1"},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_A11Y", "none"},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string host_name() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Whether a record lock on `file` can be had (and is let go at once).
bool lock_is_free(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool free = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// The id of a dialog named `title` shown on `display`, or 0.
unsigned long shown_dialog(const std::string& display, const std::string& title, const Env& env) {
  const std::string tree = testing::x11::tool("/usr/bin/xwininfo", {"-display", display, "-root", "-tree"}, env);
  const std::regex named("(0x[0-9a-f]+) \"" + title + "\"");
  for (std::sregex_iterator it(tree.begin(), tree.end(), named), end; it != end; ++it) {
    const std::string id = (*it)[1];
    const std::string type = testing::x11::property(display, id, "_NET_WM_WINDOW_TYPE", env);
    const std::string state = testing::x11::tool("/usr/bin/xwininfo", {"-display", display, "-id", id}, env);
    if (type.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos &&
        state.find("Map State: IsViewable") != std::string::npos)
      return std::stoul(id, nullptr, 16);
  }
  return 0;
}

// The pid the session line in `lock` names, or 0.
pid_t line_pid(const fs::path& lock) {
  std::istringstream line(read_text(lock));
  std::string host;
  long pid = 0;
  return line >> host >> pid ? static_cast<pid_t>(pid) : 0;
}

// Whether process `pid` has ended and waits for its parent to reap it.
bool zombie(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

const std::vector<std::string> kNewPidSpace = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};

// Whether a pid namespace can be made here.
bool pid_spaces() {
  std::vector<std::string> args(kNewPidSpace.begin() + 1, kNewPidSpace.end());
  args.push_back("/bin/true");
  return testing::run_child(kNewPidSpace.front(), args, "", {}, 20s).exit_code == 0;
}

// Starts `command` on `other` and expects what a second session says of a
// folder in use: the words, the dialog, its end once the dialog is closed,
// and what its log found (`found`).
void expect_in_use(const std::vector<std::string>& command, Computer& other, const fs::path& data,
                   const std::string& found) {
  const std::string in_use = "The data folder " + data.string() +
                             " is in use by another Dovize session in another login on this computer. Quit Dovize "
                             "there (or sign out of that session), then start Dovize here again.";
  BackgroundChild second(command.front(), {command.begin() + 1, command.end()}, other.env);
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.wait_for(
      [&](const std::string& out, const std::string& err) {
        return out.find(in_use) != std::string::npos || err.find(in_use) != std::string::npos;
      },
      120s))
      << second.out() << second.err();
  unsigned long dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = shown_dialog(other.x.display(), "Dovize", other.env)) != 0; }, 60s))
      << second.out() << second.err();
  ASSERT_TRUE(testing::x11::request_close(other.x.display(), dialog));
  const auto code = second.wait_exit(60s);
  ASSERT_TRUE(code) << "it did not end\n" << second.out() << second.err();
  EXPECT_NE(*code, 0);
  EXPECT_NE((second.out() + second.err()).find(found), std::string::npos) << second.out() << second.err();
  EXPECT_EQ(second.out().find("Handed the start over"), std::string::npos) << "no hand-over reaches it";
}

TEST(TwoMounts, ASecondDesktopSessionThroughAnotherMountSaysTheFolderIsInUseAndEnds) {
  testing::x11::Subreaper reaper;  // the web processes of the sessions end with them
  TempDir root;
  BindFsMount one(root / "home", root / "mount-1");
  if (!one.skip_reason().empty()) GTEST_SKIP() << one.skip_reason();
  BindFsMount two(root / "home", root / "mount-2");
  if (!two.skip_reason().empty()) GTEST_SKIP() << two.skip_reason();
  Computer first(one.path());
  ASSERT_FALSE(first.x.display().empty()) << "no X server";

  BackgroundChild running(DOVIZE_APP_PATH, {}, first.env);
  ASSERT_TRUE(running.started());
  // Started once its line is in the session lock: written through the
  // first mount, read through the second.
  const fs::path lock = two.path() / "Dovize" / ".session.lock";
  const std::string line_start = host_name() + " " + std::to_string(running.pid()) + " ";
  ASSERT_TRUE(eventually([&] { return read_text(lock).rfind(line_start, 0) == 0; }, 120s))
      << read_text(lock) << "\n"
      << running.out() << running.err();
  ASSERT_TRUE(lock_is_free(lock)) << "the record lock reaches through the second mount: nothing here to find";

  // What each second start found, as its log says.
  const struct {
    const char* what;
    std::vector<std::string> command;
    std::string found;
  } seconds[] = {
      {"on this machine", {DOVIZE_APP_PATH}, "but the session of its line still runs on this computer"},
      {"in a pid namespace of its own", {}, "but the session of its line beats"},
  };
  const bool namespaces = pid_spaces();
  for (const auto& s : seconds) {
    SCOPED_TRACE(s.what);
    auto command = s.command;
    if (command.empty()) {
      if (!namespaces) {
        std::cerr << "left out here: a second session " << s.what << " (unshare --pid is refused)\n";
        continue;
      }
      command = kNewPidSpace;
      command.push_back(DOVIZE_APP_PATH);
    }
    Computer other(two.path());
    ASSERT_FALSE(other.x.display().empty()) << "no X server";
    expect_in_use(command, other, two.path() / "Dovize", s.found);
    EXPECT_TRUE(running.running());
    EXPECT_EQ(read_text(lock).rfind(line_start, 0), 0u) << "the running session's line stays: " << read_text(lock);
  }

  ::kill(running.pid(), SIGTERM);
  EXPECT_EQ(running.wait_exit(60s), std::optional<int>(0)) << running.out() << running.err();
  EXPECT_EQ(read_text(lock), "") << "a session that quits clears its line";
}

// The program started by a parent that never waits for its children, as a
// desktop's launcher may, on a folder of its own, in a computer of its own.
fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

struct UnreapedSession {
  TempDir root;
  Computer computer{made(root / "home")};
  fs::path data = root / "home" / "Dovize";
  fs::path lock = data / ".session.lock";
  BackgroundChild parent{
      "/usr/bin/python3",
      {"-c", "import os, sys, time\nos.spawnv(os.P_NOWAIT, sys.argv[1], sys.argv[1:])\ntime.sleep(3600)",
       DOVIZE_APP_PATH},
      computer.env};
  // The session's pid once its line is in the lock, or 0.
  pid_t started() {
    pid_t pid = 0;
    eventually(
        [&] {
          pid = read_text(lock).rfind(host_name() + " ", 0) == 0 ? line_pid(lock) : 0;
          return pid != 0;
        },
        120s);
    return pid;
  }
};

// A session on a local disk writes nothing to its line while idle; a start
// through a share of the disk whose locks do not reach it (a bindfs mount)
// in a pid namespace of its own, as from another machine, knocks, sees the
// line beat for it and says that the folder is in use.
TEST(TwoMounts, ASessionOnALocalDiskBeatsOnlyForAStartThatWatchesItsLine) {
  testing::x11::Subreaper reaper;
  UnreapedSession first;
  ASSERT_FALSE(first.computer.x.display().empty()) << "no X server";
  const pid_t pid = first.started();
  ASSERT_NE(pid, 0) << read_text(first.lock) << first.parent.out() << first.parent.err();
  const std::string line = read_text(first.lock);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(read_text(first.lock), line) << "the line of an idle session on a local disk stands still";

  if (!pid_spaces()) GTEST_SKIP() << "unshare --pid is refused";
  BindFsMount share(first.root / "home", first.root / "share");
  if (!share.skip_reason().empty()) GTEST_SKIP() << share.skip_reason();
  ASSERT_TRUE(lock_is_free(share.path() / "Dovize" / ".session.lock")) << "the record lock reaches through the share";
  Computer other(share.path());
  ASSERT_FALSE(other.x.display().empty()) << "no X server";
  auto command = kNewPidSpace;
  command.push_back(DOVIZE_APP_PATH);
  expect_in_use(command, other, share.path() / "Dovize", "but the session of its line beats");
  EXPECT_EQ(::kill(pid, 0), 0) << "the first runs on";
  const std::string after = read_text(first.lock);
  EXPECT_EQ(after.size(), line.size()) << "the line alone, beaten: " << after;
  EXPECT_NE(after, line);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return zombie(pid); }, 60s)) << "it did not end";
  EXPECT_EQ(read_text(first.lock), "") << "a session that quits clears its line";
}

// A session killed with SIGKILL whose parent has not reaped it yet (a
// zombie) has ended: a start right after it runs, and takes the folder.
TEST(TwoMounts, AStartRightAfterASessionWasKilledRunsWhileItsProcessIsNotYetReaped) {
  testing::x11::Subreaper reaper;
  UnreapedSession first;
  ASSERT_FALSE(first.computer.x.display().empty()) << "no X server";
  const pid_t pid = first.started();
  ASSERT_NE(pid, 0) << read_text(first.lock) << first.parent.out() << first.parent.err();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return zombie(pid); }, 60s)) << read_text("/proc/" + std::to_string(pid) + "/stat");

  BackgroundChild next(DOVIZE_APP_PATH, {}, first.computer.env);
  ASSERT_TRUE(next.started());
  const std::string next_line = host_name() + " " + std::to_string(next.pid()) + " ";
  EXPECT_TRUE(eventually([&] { return read_text(first.lock).rfind(next_line, 0) == 0; }, 120s))
      << read_text(first.lock) << "\n"
      << next.out() << next.err();
  EXPECT_TRUE(zombie(pid)) << "the killed session's process is still unreaped";
  EXPECT_NE((next.out() + next.err()).find("was left by a session that has ended"), std::string::npos)
      << next.out() << next.err();
  // Quit as a logout quits it, once its start is done (a signal before it
  // ends the process at once).
  EXPECT_TRUE(next.wait_for(
      [](const std::string& out, const std::string& err) {
        return (out + err).find("Windows: restored and showing window") != std::string::npos;
      },
      120s))
      << next.out() << next.err();
  EXPECT_TRUE(next.running());
  ::kill(next.pid(), SIGTERM);
  EXPECT_EQ(next.wait_exit(60s), std::optional<int>(0)) << next.out() << next.err();
  EXPECT_EQ(read_text(first.lock), "") << "a session that quits clears its line";
}

}  // namespace
}  // namespace dovize
