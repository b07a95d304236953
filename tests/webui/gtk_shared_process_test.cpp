// The GTK/WebKit shell under a private Xvfb: every window's page runs in the
// first window's web process, and a hidden window's page is created when the
// window is first shown, in time for the event sent right after the show.
// The shell's own process loads no GL driver (nor the LLVM under Mesa's),
// although it is the first GTK program on its display.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/xvfb.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/ui_process_gl.hpp"
#include "support/temp_dir.hpp"
#include "webui/embedded_pages.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using dovize::testing::Xvfb;
using platform::Json;

// Serves the embedded table to the shell. A failed lookup becomes an empty optional, and the bytes
// are copied into the returned asset.
class EmbeddedPages final : public platform::AssetSource {
 public:
  std::optional<platform::Asset> find(std::string_view path) const override {
    auto got = webui::embedded_assets().get(path);
    if (!got) return std::nullopt;
    platform::Asset a;
    a.mime_type = got->content_type;
    a.bytes.assign(got->bytes.begin(), got->bytes.end());
    return a;
  }
};

// Web content processes among this process's descendants (a sandbox may
// stand between them and us).
int web_processes() {
  // The parents and names of all processes are collected first and the ancestry is followed
  // afterwards, since a child may be listed before its parent.
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read. Its file then yields no line and the
    // entry is skipped.
    if (!std::getline(in, line)) continue;
    auto open = line.find('(');
    // The name stands in parentheses and may contain spaces and parentheses itself, so it ends at
    // the last one. From "42 (a (b) c) S 7" this takes the name "a (b) c" and the parent 7.
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = line.substr(open + 1, close - open - 1);
  }
  int count = 0;
  const int self = static_cast<int>(::getpid());
  for (const auto& [pid, comm] : name) {
    // Linux cuts process names to 15 characters, which drops the final "s" of WebKitWebProcess.
    if (!comm.starts_with("WebKitWebProces")) continue;
    // Climbs from parent to parent until it meets this process or runs out at process 1 or 0. An
    // unknown parent reads as 0 and ends the climb. The limit of 16 steps stops a loop that could
    // arise when process numbers are reused during the scan.
    for (int p = parent[pid], hops = 0; p > 1 && hops < 16; p = parent[p], ++hops)
      if (p == self) {
        ++count;
        break;
      }
  }
  return count;
}

// Shared objects of this process whose path holds `part`.
std::vector<std::string> mapped(const std::string& part) {
  std::ifstream in("/proc/self/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    // The search begins at the first slash, so only the path can match and not the address
    // columns. A library is mapped in several segments, and the set reduces them to one entry.
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) found.insert(line.substr(slash));
  }
  return {found.begin(), found.end()};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "; ";
  return out;
}

std::optional<std::string> env(const char* name) {
  // Keeps an unset variable distinct from one that is set, which the restore checks depend on.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(GtkSharedProcess, NoGlScopeGivesTheEnvironmentBack) {
  struct Case {
    std::optional<std::string> vendors, gdk_gl;
  };
  // The scope must restore both kinds of starting state: variables that were unset are unset
  // again, and those with a value get that same value back.
  for (const Case& c : {Case{}, Case{"/a/vendor.json:/b.json", "always"}, Case{"", std::nullopt}}) {
    testing::ScopedEnv vendors("__EGL_VENDOR_LIBRARY_FILENAMES", c.vendors);
    testing::ScopedEnv gdk_gl("GDK_GL", c.gdk_gl);
    {
      // The override lasts as long as this object, so the inner block ends it before the checks
      // that follow.
      platform::ui_gl::NoGlScope scope;
      EXPECT_EQ(env("__EGL_VENDOR_LIBRARY_FILENAMES"), std::optional<std::string>("/dev/null"));
      EXPECT_EQ(env("GDK_GL"), std::optional<std::string>("disable"));
    }
    EXPECT_EQ(env("__EGL_VENDOR_LIBRARY_FILENAMES"), c.vendors) << "before: " << c.vendors.value_or("(unset)");
    EXPECT_EQ(env("GDK_GL"), c.gdk_gl) << "before: " << c.gdk_gl.value_or("(unset)");
  }
}

// Builds the frameless, transparent window used for both small pages. Visibility is left at its
// default, and the test shows the windows itself.
platform::WindowSpec small_window(const std::string& label, const std::string& url) {
  platform::WindowSpec w;
  w.label = label;
  w.title = label;
  w.url = url;
  w.size = {420, 200};
  w.decorations = false;
  w.transparent = true;
  return w;
}

TEST(GtkSharedProcess, SmallWindowsShareTheMainProcessAndStartOnFirstShow) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  for (const char* d : {"config", "home", "data", "cache", "runtime"}) fs::create_directories(home / d);
  ::chmod((home / "runtime").c_str(), 0700);
  testing::ScopedEnv display("DISPLAY", x.display());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());

  int argc = 1;
  char name[] = "webui_gtk_shared_process_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = std::make_shared<EmbeddedPages>();
  // Read before the shell is created so that the values can be compared afterwards. Child
  // processes inherit the environment, so an override left in place would reach the web process as
  // well.
  const auto vendor_files = env("__EGL_VENDOR_LIBRARY_FILENAMES");
  const auto gdk_gl = env("GDK_GL");
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  EXPECT_EQ(env("__EGL_VENDOR_LIBRARY_FILENAMES"), vendor_files)
      << "the web process would start without its EGL vendors";
  EXPECT_EQ(env("GDK_GL"), gdk_gl);

  std::mutex m;
  std::condition_variable cv;
  // A set records that a call happened but not how often, and that is all the waits below need.
  std::set<std::string> seen;  // "label cmd"
  shell->set_command_handler([&](platform::PageCall& call) {
    {
      // The inner block releases the mutex before the waiters are notified and the reply is sent.
      std::lock_guard lock(m);
      seen.insert(call.window_label + " " + call.cmd);
    }
    cv.notify_all();
    if (call.cmd == "get_microphone_permission_status")
      call.reply(true, Json("denied"));
    else if (call.cmd == "get_recording_status")
      call.reply(true, Json("idle"));
    else
      call.reply(true, Json(nullptr));
    return true;
  });

  platform::WindowSpec main;
  main.label = "main";
  main.title = "Dovize";
  main.url = "/index.html";
  main.size = {1000, 700};
  // The main window is created first because its web process is the one the other windows are
  // expected to share.
  ASSERT_TRUE(shell->create_window(main));
  ASSERT_TRUE(shell->create_window(small_window("overlay", "/overlay.html")));
  ASSERT_TRUE(shell->create_window(small_window("notification", "/notification.html")));

  // The condition is tested before waiting, so a call that was recorded earlier is found at once.
  // False means the limit passed without it.
  auto saw = [&](const std::string& what, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return seen.count(what) > 0; });
  };

  // Written by the driver thread and read only after it is joined, so it needs no lock. The -1
  // values keep a count that was never taken apart from a real zero.
  struct Outcome {
    bool main_loaded = false;
    std::vector<std::string> gl_drivers;
    bool notification_idle = false;
    int processes_before = -1;
    bool overlay_started = false;
    bool notification_got_event = false;
    int processes_after = -1;
  } outcome;

  // The shell's loop occupies the main thread until exit is called, so the steps of the test run
  // on a thread of their own. The driver makes no assertions. It stores what it saw and always
  // goes on to the exit, so a failed step cannot leave the loop running.
  std::thread driver([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shell->page_loaded("main") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    outcome.main_loaded = shell->page_loaded("main");
    // The libraries are inspected once the main page has loaded, when starting the shell has had
    // its chance to pull in a driver. Inside this loop m names a library path, not the mutex.
    for (const char* part : {"libEGL_mesa", "_dri.so", "libLLVM", "libGLX_mesa"})
      for (auto& m : mapped(part)) outcome.gl_drivers.push_back(m);
    outcome.notification_idle = !shell->page_loaded("notification");
    // Three windows exist by now, yet one web process is expected, as the small ones have not been
    // shown.
    outcome.processes_before = web_processes();
    // Events sent before the first show have no page to reach.
    shell->emit("show-microphone-permission-required-notification", Json(nullptr));

    (void)shell->window("overlay")->show();
    // This command comes from the overlay page's own script, so seeing it proves that the page
    // really started.
    outcome.overlay_started = saw("overlay get_recording_status", std::chrono::seconds(60));
    {
      // For the moment the flag holds the opposite of its name: whether the notification page made
      // its call too early, before its window was shown.
      std::lock_guard lock(m);
      outcome.notification_got_event = seen.count("notification get_microphone_permission_status") > 0;
    }
    // The back end shows the notification window, then sends the card's event.
    (void)shell->window("notification")->show();
    // Sent straight after the show, without waiting for the page to load, because this is the very
    // moment at which an event could be lost.
    shell->emit_to("notification", "show-microphone-permission-required-notification", Json(nullptr));
    // Turns the early reading into the result: true only if the call was absent before the show
    // and arrives after it. If it was already there, the wait is skipped and the result is false.
    outcome.notification_got_event = !outcome.notification_got_event &&
                                     saw("notification get_microphone_permission_status", std::chrono::seconds(60));
    outcome.processes_after = web_processes();
    shell->exit(0);
  });
  int code = shell->run(nullptr);
  // After the join no other thread of the test is left, and the results and the list of calls can
  // be read without the lock.
  driver.join();

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(outcome.main_loaded) << "the main page never loaded";
  EXPECT_TRUE(outcome.gl_drivers.empty()) << "the shell's process loaded GL drivers: " << joined(outcome.gl_drivers);
  EXPECT_TRUE(outcome.notification_idle) << "a hidden window's page started before its first show";
  EXPECT_EQ(outcome.processes_before, 1);
  EXPECT_TRUE(outcome.overlay_started) << "the overlay page never asked for the status";
  std::string calls;
  for (const auto& c : seen) calls += c + "; ";
  EXPECT_TRUE(outcome.notification_got_event) << "the event sent after the first show was lost; calls: " << calls;
  EXPECT_EQ(outcome.processes_after, 1) << "the small windows got web processes of their own";
}

}  // namespace
}  // namespace dovize
