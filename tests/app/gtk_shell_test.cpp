// The GTK/WebKit shell under a private Xvfb: the main window shows a page of
// the application's own scheme, the page's invoke round trip and a string
// rejection work, a message nested too deep is refused, a message posted past
// the bridge and one from an embedded frame of another origin are refused,
// "backend-ready" reaches the page, navigation to another origin is refused,
// and WebKit's data and cache folders are private. A PNG of the window is
// kept under the build folder as a test artefact.
#include "app/run.hpp"
#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace dovize {
namespace {

namespace fs = std::filesystem;
using platform::Asset;
using platform::Json;

// The calls run one after another in a single promise chain, and a refused call is stored as a
// result, so the chain goes on and the test sees every outcome. The end of the chain and
// "backend-ready" may come in either order: each calls report(), which sends only when both have
// happened, and only once. The page then tries to leave; its answer to "ping" carries
// location.href, which shows whether it stayed. `<\/script>` is escaped because the HTML parser
// would otherwise end the script there.
const char* kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Shell test</title>
<style>body{font-family:sans-serif;background:#F2F3F5;margin:40px} #state{font-size:28px}</style></head>
<body><h1>Dovize shell test page</h1><p id="state">waiting</p>
<script>
(function () {
  var bridge = window.__DOVIZE__;
  var results = { origin: location.protocol + '//' + location.host, platform: bridge && bridge.platform };
  var ready = false, done = false, reported = false;
  function show(text) { document.getElementById('state').textContent = text; }
  function report() {
    if (!ready || !done || reported) return;
    reported = true;
    show('backend-ready received; round trip ' + JSON.stringify(results.echo));
    bridge.invoke('report', { results: results }).then(function () {
      // Leaving the application's pages is refused; the page stays.
      window.location.href = 'https://example.invalid/elsewhere';
    });
  }
  bridge.listen('ping', function (message) {
    bridge.invoke('pong', { href: location.href, payload: message.payload });
  });
  if (!bridge) { show('no bridge'); return; }
  bridge.listen('backend-ready', function (message) {
    ready = true;
    results.ready_payload = message.payload;
    report();
  });
  bridge.invoke('echo', { text: 'h\u00e9llo "quoted" <\/script> \u2028', n: 42 })
    .then(function (v) { results.echo = v; }, function (e) { results.echo_error = String(e); })
    .then(function () { return bridge.invoke('fail_plain', {}); })
    .then(function () { results.fail = 'resolved'; },
          function (e) { results.fail = e; results.fail_type = typeof e; })
    .then(function () { return bridge.invoke('GET_CONFIG', {}); })
    .then(function () { results.unknown = 'resolved'; }, function (e) { results.unknown = e; })
    .then(function () { return bridge.invoke('echo', {}); })
    .then(function () { results.missing = 'resolved'; }, function (e) { results.missing = e; })
    .then(function () {
      // A raw message nested far beyond the reader's limit.
      var depth = 100000;
      return window.webkit.messageHandlers.dovize.postMessage('['.repeat(depth) + ']'.repeat(depth));
    })
    .then(function (text) { results.deep = JSON.parse(text); }, function (e) { results.deep = 'rejected ' + e; })
    .then(function () {
      // A well-formed call posted past the bridge, without its token.
      return window.webkit.messageHandlers.dovize.postMessage(JSON.stringify({ cmd: 'echo', args: { text: 'raw', n: 1 } }));
    })
    .then(function (text) { results.raw = JSON.parse(text); }, function (e) { results.raw = 'rejected ' + e; })
    .then(function () {
      // An embedded page of the scheme in a sandbox (an opaque origin, so
      // another origin than the page's) posts a call itself.
      return new Promise(function (resolve) {
        window.addEventListener('message', function onMessage(e) {
          if (!e.data || e.data.frame === undefined) return;
          window.removeEventListener('message', onMessage);
          resolve(e.data.frame);
        });
        var f = document.createElement('iframe');
        f.setAttribute('sandbox', 'allow-scripts');
        f.src = 'dovize://localhost/frame.html';
        document.body.appendChild(f);
      });
    })
    .then(function (frame) { results.frame = frame; })
    .then(function () { localStorage.setItem('probe', 'stored by the page'); })
    .then(function () { done = true; report(); });
})();
</script></body></html>)HTML";

// The embedded frame: what it can reach of the bridge, and the answer to a
// call it posts itself (with a token it does not know).
const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(function () {
  var own = typeof window.__DOVIZE__;
  var bridge;
  try { bridge = typeof parent.__DOVIZE__; } catch (e) { bridge = 'blocked'; }
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovize;
  function tell(v) { v.bridge = bridge; v.own = own; v.origin = String(self.origin); parent.postMessage({ frame: v }, '*'); }
  if (!h) { tell({ handler: 'none' }); return; }
  Promise.resolve(h.postMessage(JSON.stringify({ cmd: 'echo', args: { text: 'frame', n: 1 }, token: '' })))
    .then(function (t) { tell({ reply: JSON.parse(t) }); }, function (e) { tell({ rejected: String(e) }); });
})();
</script></body></html>)HTML";

class TestPages final : public platform::AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    // No icon is offered, so a request for it is not answered with the HTML page.
    if (path == "/favicon.ico") return std::nullopt;
    Asset a;
    a.mime_type = "text/html";
    a.bytes = path == "/frame.html" ? kFramePage : kTestPage;
    return a;
  }
};

TEST(GtkShell, MainWindowShowsAnOwnSchemePageThatTalksToTheBackend) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  // "data" and "cache" are deliberately not created: the folders whose modes are checked at the
  // end must come from the run itself. The runtime folder has to be accessible to its owner alone,
  // hence the chmod.
  fs::create_directories(home / "config");
  fs::create_directories(home / "home");
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  // The environment is set before the shell is created, because GTK picks its display when it is
  // initialised.
  testing::ScopedEnv display("DISPLAY", x.display());
  // Without this, GTK could connect to a Wayland session of the surrounding desktop instead of the
  // private X server.
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());

  int argc = 1;
  // Also the name of the folders under "data" and "cache" that are checked at the end.
  char name[] = "gtk_shell_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = std::make_shared<TestPages>();
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;

  const fs::path picture = home / "main-window.png";

  // Guards finished, results, pong and snapshot, which are shared by the commands, the snapshot
  // callback and the two helper threads. `cv` announces finished.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  Json results;
  Json pong;
  std::thread navigation_watch;
  std::shared_ptr<log::ScopedCapture> capture;
  // Starts as an error, so a run that ends without a picture fails the check below.
  Status snapshot = err("no snapshot taken");

  app::RunOptions run;
  run.shell = shell;
  run.console = stderr;
  platform::WindowSpec main;
  main.label = "main";
  main.title = "Dovize";
  main.url = "/index.html";
  main.size = {900, 600};
  run.windows = {main};
  // Installed during start-up, after the logging pipeline, before any page runs.
  run.extra_steps = [&](app::StartupHook& hook) {
    // The capture has to exist before the page navigates, since the refusal is recognised by its
    // log line.
    hook.add(app::StartupSlot::banner, "test capture", [&](app::StartupContext&) -> Status {
      capture = std::make_shared<log::ScopedCapture>();
      return {};
    });
  };
  run.extra_commands = [&](commands::CommandTable& t) {
    using commands::ArgType;
    namespace arg = commands::arg;
    // ASSERT_TRUE leaves the function with a plain return, which works here because this lambda
    // returns void.
    ASSERT_TRUE(t.add("echo", commands::RunMode::task,
                      {arg::required("text", ArgType::string), arg::required("n", ArgType::i64)},
                      [](commands::CommandContext& c) -> Result<Json> {
                        // Adding one shows that the answer was computed here and not merely passed
                        // back: 42 from the page returns as 43.
                        return Json{{"text", c.str("text")}, {"n", c.i64("n") + 1}, {"window", c.window_label()}};
                      }));
    // The error has to reach the page as a bare string, which fail_type checks apart from the
    // text.
    ASSERT_TRUE(t.add("fail_plain", commands::RunMode::inline_mode, {},
                      [](commands::CommandContext&) -> Result<Json> { return err("Plain failure text"); }));
    ASSERT_TRUE(
        t.add("report", commands::RunMode::task, {arg::required("results", ArgType::object)},
              [&, shell](commands::CommandContext& c) -> Result<Json> {
                {
                  std::lock_guard lock(m);
                  results = c.value("results");
                }
                // The page tries to navigate away once this answers; wait
                // for the refusal, then check that the page is still ours.
                navigation_watch = std::thread([&, shell, capture] {
                  // Shorter than the watchdog's 120 seconds. If the refusal is never logged no
                  // ping goes out, so no pong arrives, and the watchdog ends the run with code 3.
                  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                  while (std::chrono::steady_clock::now() < deadline) {
                    if (capture->contains("[Shell] Refused navigation outside the application (scheme https)")) {
                      shell->emit_to("main", "ping", Json{{"n", 1}});
                      return;
                    }
                    std::unique_lock lock(m);
                    // Sleeps 50 ms between looks at the log, but returns at once when the test is
                    // finished, so the join below does not sit out the deadline.
                    if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished; })) return;
                  }
                });
                return Json(nullptr);
              }));
    ASSERT_TRUE(t.add("pong", commands::RunMode::task, {arg::required("href", ArgType::string)},
                      [&, shell](commands::CommandContext& c) -> Result<Json> {
                        {
                          std::lock_guard lock(m);
                          pong = Json{{"href", c.str("href")}, {"payload", c.value("payload")}};
                        }
                        // Screens, pointer and window state as the shell reports them.
                        auto monitors = shell->monitors();
                        // The shell is asked without holding `m`; the lock is taken again only to
                        // store the answers.
                        auto cursor = shell->cursor_position();
                        auto main_window = shell->window("main");
                        {
                          std::lock_guard lock(m);
                          pong["monitors"] = monitors.size();
                          // With no monitor the keys stay out of pong and the expectations below
                          // fail, instead of an empty list being indexed.
                          if (!monitors.empty()) {
                            pong["width"] = monitors[0].bounds.width;
                            pong["height"] = monitors[0].bounds.height;
                            pong["scale"] = monitors[0].scale;
                            pong["work_inside"] = monitors[0].work_area.width <= monitors[0].bounds.width;
                            pong["cursor_inside"] = monitors[0].bounds.contains(cursor);
                          }
                          pong["visible"] = main_window && main_window->is_visible();
                        }
                        // Shown and painted; keep a picture of it, then end the loop.
                        shell->save_snapshot("main", picture.string(), [&, shell](Status st) {
                          {
                            std::lock_guard lock(m);
                            snapshot = st;
                            // Set before exit(), so the watchdog can't mistake a finished run for
                            // a hung one.
                            finished = true;
                          }
                          cv.notify_all();
                          shell->exit(0);
                        });
                        return Json(nullptr);
                      }));
  };

  // A deadline, not a synchronisation: a broken shell fails instead of hanging.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // wait_for gives false only if finished is still unset after 120 seconds; code 3 then tells a
    // timeout from the normal 0.
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; })) shell->exit(3);
  });
  int code = app::run(std::move(run));
  {
    std::lock_guard lock(m);
    // The loop can also end without a snapshot, for example after a failed start-up. Setting this
    // here releases both helper threads at once.
    finished = true;
  }
  cv.notify_all();
  // Both threads use locals of this test by reference, and destroying a std::thread that is still
  // joinable ends the process, so they are joined before any assertion can return.
  watchdog.join();
  if (navigation_watch.joinable()) navigation_watch.join();

  ASSERT_EQ(code, 0) << "the page never reported; results so far: " << results.dump();
  EXPECT_EQ(results["origin"], "dovize://localhost");
  // The bridge tells the pages the operating system they word keys and places by.
  EXPECT_EQ(results["platform"], "linux");
  // Quotes, a non-ASCII letter, a closing script tag and the line separator U+2028 are characters
  // that break a message pasted unescaped into script or HTML; they must come back unchanged.
  EXPECT_EQ(results["echo"], (Json{{"text", "h\u00e9llo \"quoted\" </script> \u2028"}, {"n", 43}, {"window", "main"}}));
  EXPECT_EQ(results["fail"], "Plain failure text");
  EXPECT_EQ(results["fail_type"], "string");
  EXPECT_EQ(results["unknown"], "Command GET_CONFIG not found");
  // The call left out both `text` and `n`; the message names the argument declared first.
  EXPECT_EQ(results["missing"], "invalid args `text` for command `echo`: command echo missing required key text");
  // Column 128 is the 128th opening bracket: reading stopped there and never went through the
  // 100000 levels. The dumped text is compared, so the order of the keys counts too.
  EXPECT_EQ(results["deep"].dump(),
            R"({"ok":false,"error":"invalid call: recursion limit exceeded at line 1 column 128"})");
  const Json refused =
      Json::parse(R"({"ok":false,"error":"Calls are accepted only from the application's own pages"})");
  // This call came from the application's own page and was well formed; it lacked only the
  // bridge's token. The refusal is an ordinary answer with ok false, not a rejected promise.
  EXPECT_EQ(results["raw"], refused);
  // The frame runs in an origin of its own, gets no bridge of its own, cannot
  // reach the page's, and its call is refused.
  EXPECT_EQ(results["frame"]["origin"], "null") << results["frame"].dump();
  // "undefined" is what typeof gives in the frame, so the bridge was not set up there.
  EXPECT_EQ(results["frame"]["own"], "undefined") << results["frame"].dump();
  // Reading a property of a parent of another origin throws, which the frame reports as "blocked".
  EXPECT_EQ(results["frame"]["bridge"], "blocked") << results["frame"].dump();
  // The frame reports one of three outcomes: an answer, a rejected post, or no message handler at
  // all. The last two are accepted as they are; an answer has to be the refusal.
  if (results["frame"].contains("reply"))
    EXPECT_EQ(results["frame"]["reply"], refused);
  else
    EXPECT_TRUE(results["frame"].contains("handler") || results["frame"].contains("rejected"))
        << results["frame"].dump();
  // Checked first because the null test alone would also pass for a key that was never sent.
  EXPECT_TRUE(results.contains("ready_payload"));
  EXPECT_TRUE(results["ready_payload"].is_null());
  // The ping goes out only after the refusal was logged, so this address is the one the page had
  // after its attempt to leave.
  EXPECT_EQ(pong["href"], "dovize://localhost/index.html") << "navigation elsewhere is refused";
  EXPECT_EQ(pong["payload"], (Json{{"n", 1}}));
  EXPECT_EQ(pong["monitors"], 1);
  // The screen of the private X server, so the numbers do not depend on the machine running the
  // test.
  EXPECT_EQ(pong["width"], 1280);
  EXPECT_EQ(pong["height"], 900);
  EXPECT_EQ(pong["scale"], 1.0);
  EXPECT_EQ(pong["work_inside"], true);
  EXPECT_EQ(pong["cursor_inside"], true);
  EXPECT_EQ(pong["visible"], true);
  // WebKit's folders of the program (named after it): folders 0700, files 0600.
  for (const fs::path& folder : {home / "data" / name, home / "cache" / name}) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is not followed to a folder elsewhere. A
    // folder that was never created fails here too.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    // The mask 07777 includes the set-id and sticky bits, so a folder with 02700 would fail as
    // well as one with 0755.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    // The page wrote to localStorage before it reported, so the run has page data to store.
    // Entries that are neither folders nor regular files only have to be readable by lstat.
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
      }
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      }
    }
  }
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::ifstream png(picture, std::ios::binary);
  // Zeroed, so a file shorter than eight bytes leaves zeros to compare and not undefined contents.
  char sig[8] = {};
  png.read(sig, 8);
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of one.
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");
  EXPECT_GT(fs::file_size(picture), 1000u);
  // Keep the picture with the build's test artefacts.
  const fs::path artefacts(DOVIZE_TEST_ARTEFACTS);
  // Errors go into `ec` and are not asserted: failing to keep the picture does not fail the test.
  std::error_code ec;
  fs::create_directories(artefacts, ec);
  // Copied under a temporary name and then renamed within the same folder, so a half-written
  // picture never appears under the final name. The rename also replaces the picture of an earlier
  // run.
  fs::copy_file(picture, artefacts / "gtk_shell_main_window.png.part", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(artefacts / "gtk_shell_main_window.png.part", artefacts / "gtk_shell_main_window.png", ec);
}

}  // namespace
}  // namespace dovize
