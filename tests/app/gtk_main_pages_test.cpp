// The real start-up with the GTK shell, the embedded pages and the real back
// end under a private Xvfb, on a data folder holding a dictation with its WAV
// and a settings file. The main window's page gets one extra script from the
// test's asset table: it marks the first run as done, follows the page's
// state and reports it through a probe call that only the test's call gate
// answers, and performs the actions the test sends as "test-action" events.
// The test moves between pages with the shell's "navigate-to-page" event and
// keeps a picture of home, settings and Models with the test artefacts.
#include "app/run.hpp"
#include "app/web_pages.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using platform::Json;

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
      stored: String(localStorage.getItem("hasCompletedOnboarding"))
    };
  }
  function wait() {
    var bridge = window.__DOVIZE__;
    if (!bridge || typeof bridge.listen !== "function") return setTimeout(wait, 50);
    bridge.listen("test-action", function (message) {
      var el = document.querySelector(message.payload.selector);
      if (el) el.click();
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
  std::optional<platform::Asset> find(std::string_view path) const override {
    if (path == "/test-probe.js") {
      platform::Asset a;
      a.mime_type = "text/javascript";
      a.bytes.assign(kProbeScript, kProbeScript + std::char_traits<char>::length(kProbeScript));
      return a;
    }
    auto found = inner_->find(path);
    if (found && (path == "/" || path == "/index.html")) {
      std::string html(found->bytes.begin(), found->bytes.end());
      const std::string tag = "<script src=\"/test-probe.js\"></script>";
      auto at = html.find("<script");
      if (at != std::string::npos) html.insert(at, tag);
      found->bytes.assign(html.begin(), html.end());
    }
    return found;
  }

 private:
  std::shared_ptr<platform::AssetSource> inner_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A WAV of a tenth of a second of silence, 16 kHz mono.
void write_wav(const fs::path& p) {
  const std::uint32_t samples = 1600, data = samples * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  std::string zeros(data, '\0');
  out << zeros;
}

TEST(GtkMainPages, HomeSettingsAndModelsRunOnTheRealBackEnd) {
  testing::Xvfb x;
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

  const fs::path folder = home / "config" / "Dovize";
  fs::create_directories(folder / "recordings");
  write_wav(folder / "recordings" / "1767225600_fixture.wav");
  std::ofstream(folder / "config.json")
      << R"({"config_version": 3, "theme": "light", "language": "en", "silent_start": false,
             "unified_hotkey": {"keys": ["RAlt"], "block_keys": true}, "unified_hotkey_mode": "ShortPressRecord",
             "asr": {"provider": "local", "local_enabled": true}})";
  std::ofstream(folder / "transcriptions.json") << R"({"version": "1.0", "records": [{
      "id": "fixture-1", "text": "The fixture dictation from the data folder", "timestamp": 1767225600,
      "audio_file": "recordings/1767225600_fixture.wav", "duration_ms": 100, "status": "success",
      "record_type": "voice_input"}]})";

  int argc = 1;
  char name[] = "gtk_main_pages_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = std::make_shared<ProbedPages>(app::embedded_pages());
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  Json facts = Json::object();
  std::vector<std::string> calls;
  std::vector<std::string> pictures;
  std::string failure;

  const auto artefacts = fs::path(DOVIZE_TEST_ARTEFACTS);
  std::error_code ec;
  fs::create_directories(artefacts, ec);

  // Waits for the page's facts to satisfy `pred`, up to `seconds`.
  auto await_facts = [&](const std::function<bool(const Json&)>& pred, int seconds) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return finished || pred(facts); }) && !finished;
  };
  auto snapshot = [&](const std::string& file) {
    std::mutex sm;
    std::condition_variable scv;
    bool done = false;
    Status st = err("no snapshot");
    const fs::path path = artefacts / file;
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
    if (st) pictures.push_back(file);
    else failure += "snapshot " + file + ": " + st.error() + "; ";
  };
  // Events reach the page from the UI thread.
  auto send = [&](const std::string& event, const Json& payload) {
    shell->run_on_ui([shell, event, payload] { shell->emit_to("main", event, payload); });
  };
  auto act = [&](const std::string& selector) { send("test-action", Json{{"selector", selector}}); };
  auto navigate = [&](const Json& where) { send("navigate-to-page", where); };
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(m);
    failure += what + "; last facts " + facts.dump() + "; ";
  };

  std::thread driver([&] {
    // Home lists the record the back end read from transcriptions.json.
    if (!await_facts([](const Json& f) {
          return f.value("state", "") == "ready" && f.contains("records") && !f["records"].empty();
        }, 40)) {
      fail("home never listed the fixture record");
    } else {
      snapshot("gtk_main_home.png");
      // Settings, System tab: "Launch silently" is saved about 500 ms later.
      navigate(Json{{"page", "settings"}, {"section", "system"}});
      if (!await_facts([](const Json& f) { return f.value("settingsTab", "") == "system" && f.value("settingsShown", false); }, 30)) {
        fail("the settings page did not open on the system tab");
      } else {
        snapshot("gtk_main_settings.png");
        act("[data-testid=\"silent-start\"] input");
        bool saved = false;
        for (int i = 0; i < 100 && !saved; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          auto text = read_text(folder / "config.json");
          auto doc = Json::parse(text, nullptr, false);
          saved = !doc.is_discarded() && doc.value("silent_start", false);
        }
        if (!saved) fail("silent_start never reached config.json");
      }
      // Models: the SenseVoice dialog shows what check_model_status reports.
      navigate(Json("model"));
      if (!await_facts([](const Json& f) { return f.value("modelsShown", false); }, 30)) {
        fail("the Models page did not show");
      } else {
        act("[data-testid=\"more-asr\"]");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        act("[data-testid=\"asr-card-local\"]");
        if (!await_facts([](const Json& f) { return !f.value("localState", "").empty(); }, 30)) fail("the SenseVoice dialog did not open");
        snapshot("gtk_main_models.png");
      }
    }
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    shell->exit(0);
  });

  app::RunOptions run;
  run.shell = shell;
  run.console = stderr;
  run.call_gate = [&](const platform::PageCall& call) -> Status {
    if (call.cmd == "test_probe") {
      {
        std::lock_guard lock(m);
        facts = call.payload;
      }
      cv.notify_all();
      return err("probe only");
    }
    {
      std::lock_guard lock(m);
      calls.push_back(call.cmd);
    }
    return app::check_page_call(call);
  };
  int code = app::run(std::move(run));
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  driver.join();

  ASSERT_EQ(code, 0);
  std::string seen;
  for (const auto& c : calls) seen += c + " ";
  EXPECT_EQ(failure, "") << "calls: " << seen;
  EXPECT_EQ(facts.value("localState", ""), "none") << "no SenseVoice files in the data folder";
  ASSERT_TRUE(facts.contains("records"));
  EXPECT_EQ(facts["records"], Json::array({"The fixture dictation from the data folder"}));
  EXPECT_EQ(pictures.size(), 3u);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "get_transcriptions"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "check_model_status"), calls.end());
}

}  // namespace
}  // namespace dovize
