// The real GTK/WebKit shell under a private Xvfb shows the main page from
// the embedded asset table: the page's scripts run under its own policy,
// load the settings through the bridge and apply the theme. A PNG of the
// window is kept with the build's test artefacts.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/run.hpp"
#include "app/xvfb.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "webui/embedded_pages.hpp"
#include "webui/manifest.hpp"
#include "webui/permissions.hpp"

extern char** environ;

namespace dovize {
namespace {

namespace fs = std::filesystem;
using platform::Json;

using dovize::testing::Xvfb;

// Adapts the embedded table to the shell's asset interface. A failed lookup of whatever kind
// becomes an empty optional, and the bytes are copied, so the returned asset does not depend on
// the lookup result.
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

TEST(GtkPages, MainPageRunsFromTheEmbeddedTable) {
  // Declared first and so destroyed last: the shell and the environment overrides below go away
  // while the display still exists.
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  for (const char* d : {"config", "home", "data", "cache", "runtime"}) fs::create_directories(home / d);
  ::chmod((home / "runtime").c_str(), 0700);
  testing::ScopedEnv display("DISPLAY", x.display());
  // GTK prefers Wayland where it is offered, so the variable is removed to keep the window off the
  // developer's own session and on the private display.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());
  // The settings the page loads through get_config.
  fs::create_directories(home / "config" / "Dovize");
  // The temporary stream is closed at the end of this statement, so the settings are complete on
  // disk before the shell starts.
  std::ofstream(home / "config" / "Dovize" / "config.json") << "{\"config_version\": 3, \"theme\": \"dark\"}";

  int argc = 1;
  char name[] = "webui_gtk_pages_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = std::make_shared<EmbeddedPages>();
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;

  const fs::path picture = home / "main-page.png";
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::string> calls;
  Status snapshot = err("no snapshot taken");

  app::RunOptions run;
  run.shell = shell;
  run.console = stderr;
  const webui::WindowConfig* main_config = webui::manifest().window("main");
  ASSERT_NE(main_config, nullptr);
  platform::WindowSpec main;
  main.label = main_config->label;
  main.title = main_config->title;
  // The manifest's address has no leading slash ("index.html"), while the asset table's keys begin
  // with one.
  main.url = "/" + main_config->url;
  main.size = {static_cast<int>(main_config->width), static_cast<int>(main_config->height)};
  // The manifest declares this window hidden, so the test makes it visible itself.
  main.visible = true;
  run.windows = {main};
  // Each page call is judged by the application's own access rules and its verdict returned
  // unchanged, so a command the rules forbid is refused here too. The list of calls marks refusals
  // and serves as the explanation when a check fails. The mutex guards that list, the snapshot
  // status and the finished flag.
  run.call_gate = [&](const platform::PageCall& call) -> Status {
    Status verdict = webui::access_gate().check(call.window_label, call.cmd, call.payload);
    std::lock_guard lock(m);
    calls.push_back(call.cmd + (verdict ? "" : " refused"));
    // The settings arrived and the page applied their theme: take the picture.
    if (call.cmd == "set_app_theme" && call.payload.value("theme", "") == "dark" && !finished) {
      shell->run_on_ui([&, shell] {
        shell->save_snapshot("main", picture.string(), [&, shell](Status st) {
          {
            std::lock_guard lock(m);
            snapshot = st;
            finished = true;
          }
          cv.notify_all();
          // Leaving only from the snapshot's callback ensures that the picture's status is stored
          // before app::run returns and the checks read it.
          shell->exit(0);
        });
      });
    }
    return verdict;
  };

  // A deadline, not a synchronisation: a broken page fails instead of hanging.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The wait returns false only if 120 seconds pass with finished still unset. Exit code 3 then
    // tells this case from the normal 0.
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; })) shell->exit(3);
  });
  int code = app::run(std::move(run));
  {
    std::lock_guard lock(m);
    // The run may also end without a picture, for instance when startup fails. Setting the flag
    // here wakes the watchdog, so the join does not sit out the rest of its deadline.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();

  std::string seen;
  for (const auto& c : calls) seen += c + "; ";
  ASSERT_EQ(code, 0) << "the page never applied its settings; calls: " << seen;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "get_config"), calls.end()) << seen;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "plugin:event|emit"), calls.end()) << seen;
  ASSERT_TRUE(snapshot) << snapshot.error();
  // A loose lower bound that rules out an empty or stub file without depending on how the page is
  // drawn.
  EXPECT_GT(fs::file_size(picture), 1000u);
  const fs::path artefacts(DOVIZE_TEST_ARTEFACTS);
  std::error_code ec;
  fs::create_directories(artefacts, ec);
  // The picture is copied under a temporary name and then renamed, so whoever opens the final name
  // finds a whole file. Errors go to the error code because keeping the artefact is no condition
  // for passing.
  fs::copy_file(picture, artefacts / "webui_main_page.png.part", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(artefacts / "webui_main_page.png.part", artefacts / "webui_main_page.png", ec);
}

}  // namespace
}  // namespace dovize
