// The real start-up with the GTK shell, the embedded pages and the real back
// end under a private Xvfb, on a data folder holding a dictation with its WAV,
// a settings file and a partly fetched speech model. The main window's page
// gets one extra script from the test's asset table: it marks the first run as
// done, follows the page's state and reports it through a probe call that only
// the test's call gate answers, and performs the actions the test sends as
// "test-action" events. The test moves between pages with the shell's
// "navigate-to-page" event and keeps a picture of home, settings and Models
// with the test artefacts.
#include "app/run.hpp"
#include "app/web_pages.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_header.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "platform/screenshot.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// The script waits for the page's bridge, then sends its facts as the payload of a "test_probe"
// call every 200 ms. That call is always refused by the gate, hence the empty catch. An element
// that is absent is reported as an empty text, false, -1 or null instead of being left out, so
// once a first probe has arrived the keys are there and a null signIn really means that no dialog
// is open.
constexpr const char* kProbeScript = R"JS(
(function () {
  localStorage.setItem("hasCompletedOnboarding", "true");
  localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
  function facts() {
    var q = function (s) { return document.querySelector(s); };
    var texts = Array.prototype.map.call(document.querySelectorAll('[data-testid="record-card"] .record-text'), function (e) { return e.textContent; });
    var local = q('[data-testid="local-state"]');
    return {
      state: (q('[data-testid="main-root"]') || {}).dataset ? q('[data-testid="main-root"]').dataset.state : "",
      records: texts,
      settingsTab: q('[data-testid="settings-page"]') ? q('[data-testid="settings-page"]').dataset.tab : "",
      settingsShown: !!q('[data-testid="page-settings"]') && !q('[data-testid="page-settings"]').hidden,
      modelsShown: !!q('[data-testid="page-model"]') && !q('[data-testid="page-model"]').hidden,
      localState: local ? local.dataset.state : "",
      localProgress: q('[data-testid="download-progress"] progress') ? Number(q('[data-testid="download-progress"] progress').getAttribute("value")) : -1,
      codexPill: q('[data-testid="codex-pill"]') ? q('[data-testid="codex-pill"]').textContent : "",
      codexCommand: q('[data-testid="codex-command"]') ? q('[data-testid="codex-command"]').textContent : "",
      codexVersion: q('[data-testid="codex-version"]') ? q('[data-testid="codex-version"]').textContent : "",
      verify: q('[data-testid="verify"]') ? q('[data-testid="verify"]').textContent : "",
      picker: !!q('[data-testid="model-picker"]'),
      episodeCards: document.querySelectorAll('[data-testid="episode-card"]').length,
      episodeSummary: q('[data-testid="episode-summary"]') ? q('[data-testid="episode-summary"]').textContent : "",
      episodeImage: (function () {
        var img = q('[data-testid="episode-detail"] [data-testid="capture-image"] img');
        return img && img.complete ? img.naturalWidth + "x" + img.naturalHeight : "";
      })(),
      slideshow: q('[data-testid="slideshow"]') ? q('[data-testid="slideshow"]').dataset.index : "",
      missingFiles: q('[data-testid="missing-files-title"]') ? q('[data-testid="missing-files-title"]').textContent : "",
      missingFolder: q('[data-testid="missing-files-folder"]') ? q('[data-testid="missing-files-folder"]').value : "",
      signIn: (function () {
        var d = q('[data-testid="sign-in-dialog"]');
        if (!d) return null;
        var b = q('[data-testid="sign-in-backdrop"]').getBoundingClientRect();
        return {
          title: d.querySelector("h2").textContent,
          subtitle: d.querySelector(".sign-in-subtitle").textContent,
          button: q('[data-testid="sign-in-google"]').textContent,
          state: d.dataset.state,
          layer: getComputedStyle(q('[data-testid="sign-in-backdrop"]')).position,
          covers: b.width >= window.innerWidth && b.height >= window.innerHeight
        };
      })(),
      stored: String(localStorage.getItem("hasCompletedOnboarding"))
    };
  }
  function wait() {
    var bridge = window.__DOVIZE__;
    if (!bridge || typeof bridge.listen !== "function") return setTimeout(wait, 50);
    // The element may show (or become enabled) a moment after the action
    // was sent: it is looked for again for up to 20 s.
    bridge.listen("test-action", function (message) {
      var tries = 0;
      (function click() {
        var el = document.querySelector(message.payload.selector);
        if (el && !el.disabled) el.click();
        else if (++tries < 200) setTimeout(click, 100);
      })();
    });
    setInterval(function () {
      var f = facts();
      // A first write of a new origin's storage can be lost in this web view;
      // the page then starts over with the mark in place.
      if (f.state === "onboarding" && localStorage.getItem("hasCompletedOnboarding") !== "true" && !sessionStorage.getItem("probeReloaded")) {
        sessionStorage.setItem("probeReloaded", "1");
        localStorage.setItem("hasCompletedOnboarding", "true");
        localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
        location.reload();
        return;
      }
      bridge.invoke("test_probe", f).catch(function () {});
    }, 200);
  }
  wait();
})();
)JS";

// The embedded pages, with the probe script added to the main page.
class ProbedPages final : public platform::AssetSource {
 public:
  explicit ProbedPages(std::shared_ptr<platform::AssetSource> inner) : inner_(std::move(inner)) {}
  // Answers the script's own path itself, changes the main page under both of its names, and
  // passes everything else on untouched, including a path that is not found.
  std::optional<platform::Asset> find(std::string_view path) const override {
    if (path == "/test-probe.js") {
      platform::Asset a;
      a.mime_type = "text/javascript";
      // The length leaves out the terminating zero, which would otherwise be served as part of the
      // script.
      a.bytes.assign(kProbeScript, kProbeScript + std::char_traits<char>::length(kProbeScript));
      return a;
    }
    auto found = inner_->find(path);
    if (found && (path == "/" || path == "/index.html")) {
      std::string html(found->bytes.begin(), found->bytes.end());
      const std::string tag = "<script src=\"/test-probe.js\"></script>";
      // The tag goes before the page's first script, so the first-run marks are in localStorage
      // before the application's code looks for them. A page without any script tag is served as
      // it was.
      auto at = html.find("<script");
      if (at != std::string::npos) html.insert(at, tag);
      found->bytes.assign(html.begin(), html.end());
    }
    return found;
  }

 private:
  std::shared_ptr<platform::AssetSource> inner_;
};

using dovize::testing::read_file_text;

// A WAV of a tenth of a second of silence, 16 kHz mono.
void write_wav(const fs::path& p) {
  // 16000 samples a second for a tenth of a second are 1600 samples, and at two bytes each 3200
  // bytes. The header states that byte count, so it must match the zeros written after it.
  const std::uint32_t samples = 1600, data = samples * 2;
  std::ofstream out(p, std::ios::binary);
  out << dovize::testing::pcm16_mono_wav_header(16000, data) << std::string(data, '\0');
}

// The data folder, the shell and the real back end of one run; `script`
// drives the page from its own thread.
struct Driver {
  // False means that the time ran out or that the run has ended; true means that the predicate
  // held on a reported set of facts.
  std::function<bool(const std::function<bool(const Json&)>&, int)> await_facts;
  std::function<void(const std::string&)> snapshot;
  // Sends a click request for a CSS selector and returns at once. The click happens later in the
  // page, so a script has to wait for its effect with await_facts.
  std::function<void(const std::string&)> act;
  std::function<void(const Json&)> navigate;
  std::function<void(const std::string&, const Json&)> emit;
  // Notes a problem and returns; it does not stop the script, which has to return by itself when
  // going on makes no sense.
  std::function<void(const std::string&)> fail;
};
// `facts` holds the latest probe and not a history, so checks made after the run see the page as
// it was at the end. `code` stays at -1 when the shell could not be created.
struct RunOutcome {
  int code = -1;
  Json facts = Json::object();
  std::vector<std::string> calls;
  std::vector<std::string> pictures;
  std::string failure;
};

// Owns the private display, the folders and the environment for as long as it lives. A test
// constructs it, writes its fixtures into folder(), and then calls run(), since the back end reads
// them while starting.
class MainWindowRun {
 public:
  MainWindowRun()
      : display_("DISPLAY", x_.display()),
        wayland_("WAYLAND_DISPLAY", std::nullopt),
        config_("XDG_CONFIG_HOME", prepared(home_ / "config")),
        data_("XDG_DATA_HOME", prepared(home_ / "data")),
        cache_("XDG_CACHE_HOME", prepared(home_ / "cache")),
        runtime_("XDG_RUNTIME_DIR", prepared(home_ / "runtime")),
        h_("HOME", prepared(home_ / "home")) {
    ::chmod((home_ / "runtime").c_str(), 0700);
    // Made here because the tests open config.json in it directly, and an ofstream does not create
    // missing directories.
    fs::create_directories(folder());
  }
  bool has_display() const { return !x_.display().empty(); }
  fs::path home() const { return home_.path(); }
  fs::path folder() const { return home_ / "config" / "Dovize"; }

  // Runs the application on the calling thread and the script on a second one. The two meet in
  // `out` and `finished`, which are guarded by `m` while both threads are alive; after join() the
  // outcome is returned without a lock.
  RunOutcome run(const std::function<void(Driver&)>& script) {
    RunOutcome out;
    int argc = 1;
    char name[] = "gtk_main_pages_test";
    char* argv_storage[] = {name, nullptr};
    char** argv = argv_storage;
    platform::GtkShell::Options options;
    options.assets = std::make_shared<ProbedPages>(app::embedded_pages());
    auto created = platform::GtkShell::create(&argc, &argv, options);
    if (!created) {
      out.failure = created.error();
      return out;
    }
    auto shell = *created;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    const auto artefacts = fs::path(DOVIZE_TEST_ARTEFACTS);
    std::error_code ec;
    fs::create_directories(artefacts, ec);

    Driver d;
    // Waits for the page's facts to satisfy `pred`, up to `seconds`.
    d.await_facts = [&](const std::function<bool(const Json&)>& pred, int seconds) {
      // The predicate is tested at once and again after each probe, with `m` held. It must
      // therefore not call fail() or snapshot(), which lock the same mutex. An ended run gives
      // false even if the predicate would hold.
      std::unique_lock lock(m);
      return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished || pred(out.facts); }) && !finished;
    };
    d.snapshot = [&](const std::string& file) {
      // The picture has a mutex of its own, so probes can keep updating the facts under `m` while
      // this thread waits for it.
      std::mutex sm;
      std::condition_variable scv;
      bool done = false;
      Status st = err("no snapshot");
      const fs::path path = artefacts / file;
      // The shell takes the picture on the UI thread, so the request is posted there and the
      // script's thread waits for the callback, up to 30 seconds.
      shell->run_on_ui([&] {
        shell->save_snapshot("main", path.string(), [&](Status s) {
          std::lock_guard l(sm);
          st = s;
          done = true;
          scv.notify_all();
        });
      });
      std::unique_lock l(sm);
      scv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
      std::lock_guard lock(m);
      // A failed picture is added to the failures and the script goes on. File names are listed
      // for successful pictures alone, which lets the tests check how many were taken.
      if (st)
        out.pictures.push_back(file);
      else
        out.failure += "snapshot " + file + ": " + st.error() + "; ";
    };
    // Events reach the page from the UI thread.
    auto send = [&](const std::string& event, const Json& payload) {
      // Everything is captured by value because send() returns before the UI thread gets to the
      // call.
      shell->run_on_ui([shell, event, payload] { shell->emit_to("main", event, payload); });
    };
    d.act = [&](const std::string& selector) { send("test-action", Json{{"selector", selector}}); };
    d.navigate = [&](const Json& where) { send("navigate-to-page", where); };
    d.emit = send;
    d.fail = [&](const std::string& what) {
      std::lock_guard lock(m);
      // The last facts are added because the page is gone by the time the message is read.
      out.failure += what + "; last facts " + out.facts.dump() + "; ";
    };

    std::thread driver([&] {
      script(d);
      {
        std::lock_guard lock(m);
        finished = true;
      }
      cv.notify_all();
      // The exit code is 0 even when the script has called fail(). A code of 0 therefore says that
      // the application ended in order, and `failure` says whether the script succeeded; the tests
      // check both.
      shell->exit(0);
    });

    app::RunOptions run;
    run.shell = shell;
    run.console = stderr;
    run.call_gate = [&](const platform::PageCall& call) -> Status {
      // The probe ends here: its payload replaces the facts, waiting predicates are woken, and the
      // error keeps the call from going on to the back end.
      if (call.cmd == "test_probe") {
        {
          std::lock_guard lock(m);
          out.facts = call.payload;
        }
        cv.notify_all();
        return err("probe only");
      }
      {
        std::lock_guard lock(m);
        // Recorded before the check, so the list also names calls that check_page_call then
        // refuses.
        out.calls.push_back(call.cmd);
      }
      return app::check_page_call(call);
    };
    out.code = app::run(std::move(run));
    {
      std::lock_guard lock(m);
      // Wakes a script that is still waiting when the application stops by itself. Its waits then
      // return false, and join() does not have to sit through their time limits.
      finished = true;
    }
    cv.notify_all();
    driver.join();
    return out;
  }

 private:
  // Creates the folder while the path is being handed to ScopedEnv, so a variable is not set
  // before its folder exists.
  static std::string prepared(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
  }
  // The order of the members matters. The display and the folder are built first because the
  // variables are set from them, and members are destroyed in reverse, so the environment is
  // restored before the display and the folder go away.
  testing::Xvfb x_;
  testing::TempDir home_;
  testing::ScopedEnv display_, wayland_, config_, data_, cache_, runtime_, h_;
};

// Joins the recorded commands for failure messages, to show how far the page got.
std::string seen_calls(const RunOutcome& o) {
  std::string seen;
  for (const auto& c : o.calls) seen += c + " ";
  return seen;
}

// The application runs once per process: the coding-agent, the episode and
// the sign-in runs are ctest entries of their own (app_gtk_main_codex_test,
// app_gtk_main_episode_test, app_gtk_main_sign_in_test), which set
// DOVIZE_GTK_CODEX_RUN, DOVIZE_GTK_EPISODE_RUN or DOVIZE_GTK_SIGN_IN_RUN.
bool codex_process() { return std::getenv("DOVIZE_GTK_CODEX_RUN") != nullptr; }
bool episode_process() { return std::getenv("DOVIZE_GTK_EPISODE_RUN") != nullptr; }
bool sign_in_process() { return std::getenv("DOVIZE_GTK_SIGN_IN_RUN") != nullptr; }

TEST(GtkMainPages, HomeSettingsAndModelsRunOnTheRealBackEnd) {
  if (codex_process() || episode_process() || sign_in_process()) GTEST_SKIP() << "this process runs only its own test";
  MainWindowRun window;
  ASSERT_TRUE(window.has_display()) << "Xvfb did not start";
  const fs::path folder = window.folder();
  fs::create_directories(folder / "recordings");
  // The record in transcriptions.json below refers to this file by its path relative to the data
  // folder, so the two names must stay the same.
  write_wav(folder / "recordings" / "1767225600_fixture.wav");
  // silent_start begins as false, so finding true in this file later proves that the click in the
  // settings page was saved.
  std::ofstream(folder / "config.json")
      << R"({"config_version": 3, "theme": "light", "language": "en", "silent_start": false,
             "unified_hotkey": {"keys": ["RAlt"], "block_keys": true}, "unified_hotkey_mode": "ShortPressRecord",
             "asr": {"provider": "local", "local_enabled": true}})";
  // Half of the SenseVoice model already fetched: the back end reports a
  // paused download at about 50 %.
  fs::create_directories(folder / "models" / "sensevoice-small.downloading");
  // resize_file needs an existing file, so an empty one is created and closed first. It is then
  // extended to 241,172,480 / 2 = 120,586,240 bytes without writing the content out.
  std::ofstream(folder / "models" / "sensevoice-small.downloading" / "model.onnx").close();
  fs::resize_file(folder / "models" / "sensevoice-small.downloading" / "model.onnx", 241'172'480 / 2);
  std::ofstream(folder / "transcriptions.json") << R"({"version": "1.0", "records": [{
      "id": "fixture-1", "text": "The fixture dictation from the data folder", "timestamp": 1767225600,
      "audio_file": "recordings/1767225600_fixture.wav", "duration_ms": 100, "status": "success",
      "record_type": "voice_input"}]})";

  auto out = window.run([&](Driver& d) {
    // Home lists the record the back end read from transcriptions.json.
    if (!d.await_facts(
            [](const Json& f) {
              // The facts are an empty object until the first probe arrives, so each key is read
              // with a default. The contains() check has to come first, because operator[] on a
              // const Json must not be used with a missing key.
              return f.value("state", "") == "ready" && f.contains("records") && !f["records"].empty();
            },
            40)) {
      d.fail("home never listed the fixture record");
      // Without a working home page the rest has no meaning, so the script ends. A failure in
      // settings below is noted and the script still goes on to Models, so one run can report
      // both.
      return;
    }
    d.snapshot("gtk_main_home.png");
    // Settings, System tab: "Launch silently" is saved about 500 ms later.
    d.navigate(Json{{"page", "settings"}, {"section", "system"}});
    if (!d.await_facts(
            [](const Json& f) { return f.value("settingsTab", "") == "system" && f.value("settingsShown", false); },
            30)) {
      d.fail("the settings page did not open on the system tab");
    } else {
      d.snapshot("gtk_main_settings.png");
      d.act("[data-testid=\"silent-start\"] input");
      bool saved = false;
      // Looks up to 100 times at intervals of 100 ms, about 10 seconds in all, which leaves ample
      // room for the delayed save.
      for (int i = 0; i < 100 && !saved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto text = read_file_text(folder / "config.json");
        // Parsing without exceptions: a file caught in the middle of being written gives a
        // discarded value, which counts as not saved yet and is read again on the next turn.
        auto doc = Json::parse(text, nullptr, false);
        saved = !doc.is_discarded() && doc.value("silent_start", false);
      }
      if (!saved) d.fail("silent_start never reached config.json");
    }
    // Models: the SenseVoice dialog shows what check_model_status reports.
    d.navigate(Json("model"));
    if (!d.await_facts([](const Json& f) { return f.value("modelsShown", false); }, 30)) {
      d.fail("the Models page did not show");
    } else {
      d.act("[data-testid=\"more-asr\"]");
      // act() does not wait for its click, so the list gets a moment to open before the card in it
      // is asked for.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      d.act("[data-testid=\"asr-card-local\"]");
      if (!d.await_facts([](const Json& f) { return !f.value("localState", "").empty(); }, 30))
        d.fail("the SenseVoice dialog did not open");
      d.snapshot("gtk_main_models.png");
    }
  });

  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.failure, "") << "calls: " << seen_calls(out);
  // These checks read the last probe, so the script leaves the dialog open when it ends. Closing
  // it there would empty the facts compared here.
  EXPECT_EQ(out.facts.value("localState", ""), "paused") << "a partly fetched SenseVoice model in the data folder";
  // This build has no companion files to write: the dialog names them and the model's folder.
  EXPECT_EQ(out.facts.value("missingFiles", ""), "Missing files: tokens.json, config.yaml");
  EXPECT_EQ(out.facts.value("missingFolder", ""), (folder / "models" / "sensevoice-small").string());
  // The default of -1 lies outside the accepted band, so a missing progress bar fails. The fixture
  // is 50 % of the model file by itself; a total that counts further files lowers the share
  // slightly and cannot raise it, hence above 45 and at most 50.
  const double shown = out.facts.value("localProgress", -1.0);
  EXPECT_GT(shown, 45.0);
  EXPECT_LE(shown, 50.0);
  ASSERT_TRUE(out.facts.contains("records"));
  EXPECT_EQ(out.facts["records"], Json::array({"The fixture dictation from the data folder"}));
  // Home, settings and Models: a picture that could not be saved would be missing from the count.
  EXPECT_EQ(out.pictures.size(), 3u);
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "get_transcriptions"), out.calls.end());
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "check_model_status"), out.calls.end());
  // The daily activity event went to the back end with the installation's id,
  // which the back end created in the data folder on the page's first ask.
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "get_user_id"), out.calls.end()) << seen_calls(out);
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "send_analytics_event"), out.calls.end()) << seen_calls(out);
  EXPECT_TRUE(fs::exists(folder / "app_state.json"));
}

// The sign-in dialog that the shell's "open-login-modal" opens: a modal layer
// over the whole window with its title, subtitle and Google button, closed by
// its close button. Nothing is clicked that would reach the maker's service.
TEST(GtkMainPages, SignInDialogOpensOverTheWindow) {
  if (!sign_in_process()) GTEST_SKIP() << "runs in its own process: app_gtk_main_sign_in_test";
  MainWindowRun window;
  ASSERT_TRUE(window.has_display()) << "Xvfb did not start";
  std::ofstream(window.folder() / "config.json") << R"({"config_version": 3, "theme": "light", "language": "en",
             "unified_hotkey": {"keys": ["RAlt"], "block_keys": true}, "unified_hotkey_mode": "ShortPressRecord"})";
  // Kept outside the script because the dialog is closed before the run ends, and the final facts
  // then hold null for it.
  Json shown;
  auto out = window.run([&](Driver& d) {
    if (!d.await_facts([](const Json& f) { return f.value("state", "") == "ready"; }, 40)) {
      d.fail("the main window never got ready");
      return;
    }
    d.emit("open-login-modal", Json(nullptr));
    // The dialog's facts are kept as they were while it was open.
    if (!d.await_facts(
            [&](const Json& f) {
              // A null signIn means that the dialog is not open yet. The copy is made on the
              // script's thread and read after run() has joined it.
              if (!f.contains("signIn") || !f["signIn"].is_object()) return false;
              shown = f["signIn"];
              return true;
            },
            30)) {
      d.fail("the sign-in dialog did not open");
      return;
    }
    d.snapshot("gtk_main_sign_in.png");
    d.act("[data-testid=\"sign-in-close\"]");
    // Null is also what the page reports before the dialog opens, so this proves a close just
    // because the open dialog was seen first. Checking contains() keeps a missing key from being
    // taken for closed.
    if (!d.await_facts([](const Json& f) { return f.contains("signIn") && f["signIn"].is_null(); }, 30))
      d.fail("the close button did not close the dialog");
  });

  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.failure, "") << "calls: " << seen_calls(out);
  // Compared as a whole, so an added or missing field fails as well. "covers" is true when the
  // backdrop is at least as wide and as high as the window.
  EXPECT_EQ(shown, Json({{"title", "Sign in to Dovize"},
                         {"subtitle", "Continue with your Google account"},
                         {"button", "Sign in with Google"},
                         {"state", "waiting"},
                         {"layer", "fixed"},
                         {"covers", true}}));
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "get_current_deep_link_urls"), out.calls.end())
      << seen_calls(out);
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "set_window_chrome_dim"), out.calls.end()) << seen_calls(out);
  EXPECT_EQ(out.pictures.size(), 1u);
}

// The fake coding-agent program as "codex" on PATH: the Local Codex dialog
// finds it, shows its path and version, and its model test passes.
TEST(GtkMainPages, LocalCodexDialogFindsAndVerifiesTheProgram) {
  if (!codex_process()) GTEST_SKIP() << "runs in its own process: app_gtk_main_codex_test";
  MainWindowRun window;
  ASSERT_TRUE(window.has_display()) << "Xvfb did not start";
  const fs::path bin = window.home() / "bin";
  fs::create_directories(bin);
  // Copied under the name "codex", since that is the name looked for on PATH.
  fs::copy_file(DOVIZE_FAKE_CODEX_PATH, bin / "codex", fs::copy_options::overwrite_existing);
  const fs::path scenario = window.home() / "scenario.json";
  // The notice that a turn is finished. Its ids have to repeat the T1 and U1 that the scenario
  // below hands out for the thread and the turn, or it would speak of a different turn.
  const Json completed = {{"send",
                           {{"method", "turn/completed"},
                            {"params", {{"threadId", "T1"}, {"turn", {{"id", "U1"}, {"status", "completed"}}}}}}}};
  // The scripted answers: a version text, a reply to thread/start, and a reply to turn/start that
  // is followed by the completion notice.
  std::ofstream(scenario) << Json{{"version", {{"stdout", "codex-cli 0.99.0\n"}}},
                                  {"methods",
                                   {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
                                    {"turn/start",
                                     {{"result", {{"turn", {{"id", "U1"}}}}}, {"after", Json::array({completed})}}}}}}
                                 .dump();
  const char* old_path = std::getenv("PATH");
  // The test's folder comes first, so a codex installed on the machine is not picked instead. The
  // old value is copied into the new text before the variable is replaced, and an unset PATH gets
  // a plain default.
  testing::ScopedEnv path("PATH", bin.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  testing::ScopedEnv fake("FAKE_CODEX_SCENARIO", scenario.string());
  // Unset, so that a value from the tester's environment cannot take part and the program has to
  // come from PATH.
  testing::ScopedEnv explicit_bin("DAROVORUREVU_CODEX_BIN", std::nullopt);
  std::ofstream(window.folder() / "config.json") << R"({"config_version": 3, "theme": "light", "language": "en",
             "unified_hotkey": {"keys": ["RAlt"], "block_keys": true}, "unified_hotkey_mode": "ShortPressRecord",
             "ai": {"providers": {"local_codex": {"enabled": true, "model": "gpt-5.5:low"}}}})";

  auto out = window.run([&](Driver& d) {
    if (!d.await_facts([](const Json& f) { return f.value("state", "") == "ready"; }, 40)) {
      d.fail("the main window never got ready");
      return;
    }
    d.navigate(Json("model"));
    if (!d.await_facts([](const Json& f) { return f.value("modelsShown", false); }, 30)) {
      d.fail("the Models page did not show");
      return;
    }
    d.act("[data-testid=\"llm-card-local_codex\"]");
    // A test for the beginning of the text, as the pill may show more after the word.
    auto available = [](const Json& f) { return f.value("codexPill", "").rfind("Available", 0) == 0; };
    // The check on opening; failing that, once more from the status pill.
    if (!d.await_facts(available, 30)) {
      d.act("[data-testid=\"codex-pill\"]");
      if (!d.await_facts(available, 30)) {
        d.fail("the readiness never read Available");
        return;
      }
    }
    d.snapshot("gtk_main_codex_available.png");
    d.act("[data-testid=\"verify\"]");
    // The verify button first opens a picker; the model test begins with the picker's own start
    // button.
    if (!d.await_facts([](const Json& f) { return f.value("picker", false); }, 20)) {
      d.fail("the model picker did not open");
      return;
    }
    d.act("[data-testid=\"picker-start\"]");
    if (!d.await_facts([](const Json& f) { return f.value("verify", "") == "Verified"; }, 60))
      d.fail("the model test never passed");
    d.snapshot("gtk_main_codex_verified.png");
  });

  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.failure, "") << "calls: " << seen_calls(out);
  EXPECT_EQ(out.facts.value("codexCommand", ""), (bin / "codex").string());
  // The program prints the version with a line break at the end, and the dialog shows it without.
  EXPECT_EQ(out.facts.value("codexVersion", ""), "codex-cli 0.99.0");
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "check_local_codex_runtime"), out.calls.end());
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "test_local_codex_model"), out.calls.end());
  EXPECT_EQ(out.pictures.size(), 2u);
}

// Two captures of one conversation stored the way activity capture stores
// them: home lists the episode, its detail shows the capture image the back
// end reads from the data folder, and the screens open the slideshow.
TEST(GtkMainPages, ActivityEpisodeOpensWithItsCaptureImage) {
  if (!episode_process()) GTEST_SKIP() << "runs in its own process: app_gtk_main_episode_test";
  MainWindowRun window;
  ASSERT_TRUE(window.has_display()) << "Xvfb did not start";
  const fs::path folder = window.folder();
  std::ofstream(folder / "config.json") << R"({"config_version": 3, "theme": "light", "language": "en",
             "unified_hotkey": {"keys": ["RAlt"], "block_keys": true}, "unified_hotkey_mode": "ShortPressRecord",
             "ai": {"memory_learning": {"recall_homepage_visible": true}}})";
  namespace va = veziz_avovaz;
  // Taken from the clock so that the captures are recent: with i = 0 and 1 they lie 120 and 90
  // seconds before now, oldest first.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::vector<std::pair<std::string, va::VezizAvovazTrigger>> captures = {
      {"fixture-send", va::VezizAvovazTrigger::enter_send}, {"fixture-click", va::VezizAvovazTrigger::click}};
  for (std::size_t i = 0; i < captures.size(); ++i) {
    // A 320x200 picture, a different colour for each capture.
    const uint32_t w = 320, h = 200;
    std::vector<uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::size_t p = 0; p < rgb.size(); p += 3) {
      // The first picture gets the colour (220, 120, 60) and the second (30, 120, 220), so the two
      // can be told apart in the slideshow's picture.
      rgb[p] = i ? 30 : 220;
      rgb[p + 1] = 120;
      rgb[p + 2] = i ? 220 : 60;
    }
    auto jpeg = platform::encode_rgb_jpeg(rgb, w, h, 80);
    ASSERT_TRUE(jpeg) << jpeg.error();
    va::VezizAvovazEvent e;
    e.id = captures[i].first;
    e.timestamp_ms = now - 120'000 + int64_t(i) * 30'000;
    e.trigger = captures[i].second;
    e.app = "WeChat";
    // Both captures share the app and the conversation and are 30 seconds apart, which is why home
    // is expected to show one card for the two.
    e.conversation_key = "Ada";
    // The paths are relative to the data folder. The same JPEG is written to both places, so the
    // page finds an image whether it asks for the screenshot or the thumbnail.
    e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
    e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
    e.width = w;
    e.height = h;
    e.file_size = jpeg->size();
    for (const auto& rel : {e.screenshot_path, e.thumb_path}) {
      fs::create_directories((folder / rel).parent_path());
      std::ofstream(folder / rel, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
    }
    // A capture goes into the event log and into an episode. The image files are already complete
    // here, since the temporary stream above closes at the end of its statement.
    ASSERT_TRUE(va::append_event(folder, e));
    auto recorded = va::record_episode_event(folder, e);
    ASSERT_TRUE(recorded) << recorded.error();
  }

  auto out = window.run([&](Driver& d) {
    if (!d.await_facts([](const Json& f) { return f.value("state", "") == "ready" && f.value("episodeCards", 0) > 0; },
                       40)) {
      d.fail("home never listed the fixture episode");
      return;
    }
    d.act("[data-testid=\"episode-details\"]");
    // An image that failed to load would read "0x0", which is not empty and ends this wait too;
    // the comparison with 320x200 after the run tells the two apart.
    if (!d.await_facts([](const Json& f) { return !f.value("episodeImage", "").empty(); }, 30)) {
      d.fail("the episode detail never showed its capture image");
      return;
    }
    d.snapshot("gtk_main_episode_detail.png");
    // Limited to the stack inside the opened detail, so that a similar element elsewhere on the
    // page is not clicked.
    d.act("[data-testid=\"episode-detail\"] [data-testid=\"screen-stack\"]");
    if (!d.await_facts([](const Json& f) { return !f.value("slideshow", "").empty(); }, 20)) {
      d.fail("the slideshow did not open");
      return;
    }
    d.snapshot("gtk_main_episode_slideshow.png");
  });

  ASSERT_EQ(out.code, 0);
  EXPECT_EQ(out.failure, "") << "calls: " << seen_calls(out);
  // The image's natural size equals the 320x200 of the fixture, which shows that the stored file
  // was decoded and not just that an image element exists.
  EXPECT_EQ(out.facts.value("episodeImage", ""), "320x200");
  EXPECT_EQ(out.facts.value("episodeCards", 0), 1);
  EXPECT_EQ(out.facts.value("episodeSummary", ""),
            "This recall has no summary yet. Only screenshot evidence is shown.");
  // The three steps of the path through the back end: listing the episodes, opening one, and
  // reading its image.
  for (const char* cmd :
       {"list_veziz_avovaz_episodes", "get_veziz_avovaz_episode_learning_detail", "get_veziz_avovaz_image"})
    EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), cmd), out.calls.end()) << cmd;
  EXPECT_EQ(out.pictures.size(), 2u);
}

}  // namespace
}  // namespace dovize
