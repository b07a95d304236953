// The real start-up with the GTK shell and the embedded pages under a
// private Xvfb: the main window shows the web interface's main page; a
// picture of it is kept with the test artefacts.
#include "app/run.hpp"
#include "app/web_pages.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;

// app::run holds the main thread in the UI loop while a watcher thread decides when to end it. The
// exit code carries the outcome: 0 once the snapshot callback has run, 3 when 120 seconds pass
// without a loaded page.
TEST(GtkMainPage, TheMainWindowShowsTheEmbeddedMainPage) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  fs::create_directories(home / "config");
  fs::create_directories(home / "home");
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  testing::ScopedEnv display("DISPLAY", x.display());
  // With WAYLAND_DISPLAY left set, GTK could connect to the tester's own session instead of the
  // Xvfb display.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());

  ASSERT_TRUE(app::embedded_pages()->find("/index.html")) << "the main page is in the asset table";

  int argc = 1;
  char name[] = "gtk_main_page_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = app::embedded_pages();
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  const fs::path picture = home / "main-page.png";

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  // Starts as an error, so a run that ends without the callback cannot pass for a picture taken.
  Status snapshot = err("no snapshot taken");

  // Waits (with a deadline) until the main page has loaded, then takes the
  // picture and ends the loop.
  std::thread watcher([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock covers just the flag and is released before the shell is called, because the
        // snapshot callback takes the same mutex.
        std::unique_lock lock(m);
        if (finished) return;
      }
      if (shell->window("main") && shell->window("main")->is_visible() && shell->page_loaded("main")) {
        shell->save_snapshot("main", picture.string(), [&, shell](Status st) {
          {
            std::lock_guard lock(m);
            snapshot = st;
          }
          // The result is stored before the loop is told to end, so it is in place when run()
          // returns 0.
          shell->exit(0);
        });
        return;
      }
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; });
    }
    shell->exit(3);
  });

  app::RunOptions run;
  run.shell = shell;
  run.console = stderr;
  run.call_gate = app::check_page_call;
  int code = app::run(std::move(run));
  {
    std::lock_guard lock(m);
    // If the application ends early, this releases the watcher at once; join() would otherwise
    // wait out the deadline.
    finished = true;
  }
  cv.notify_all();
  watcher.join();

  ASSERT_EQ(code, 0) << "the main page did not load";
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_GT(fs::file_size(picture), 1000u);
  const fs::path artefacts(DOVIZE_TEST_ARTEFACTS);
  std::error_code ec;
  fs::create_directories(artefacts, ec);
  // Written under a temporary name and then renamed, so a half-copied picture never carries the
  // final name. Errors go to ec and do not fail the test.
  fs::copy_file(picture, artefacts / "gtk_main_page.png.part", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(artefacts / "gtk_main_page.png.part", artefacts / "gtk_main_page.png", ec);
}

}  // namespace
}  // namespace dovize
