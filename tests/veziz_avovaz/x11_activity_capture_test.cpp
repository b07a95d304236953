// Activity capture with the real back ends: dovize-headless under a private
// Xvfb with openbox, capture switched on and confirmed, and a painted test
// window whose program file is named "wechat". The first tick stores the
// window's picture and thumbnail privately with one log line and announces
// them; a real click in the window gives a click capture.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/background_child.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/temp_dir.hpp"

namespace dovize {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundChild;
using testing::x11::Child;
using testing::x11::Xvfb;
namespace fs = std::filesystem;

std::optional<json> answer_of(const std::string& out, int id) {
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (auto j = json::parse(l, nullptr, false); j.is_object() && j.contains("id") && j["id"] == id) return j;
  return std::nullopt;
}

std::vector<json> events_named(const std::string& out, const std::string& name) {
  std::vector<json> found;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (auto j = json::parse(l, nullptr, false); j.is_object() && j.value("event", "") == name) found.push_back(j);
  return found;
}

size_t lines_in(const fs::path& folder) {
  size_t n = 0;
  if (!fs::exists(folder)) return 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    std::ifstream in(f.path());
    std::string l;
    while (std::getline(in, l))
      if (!l.empty()) ++n;
  }
  return n;
}

class X11ActivityCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, std::vector<std::string>{xvfb.env()}, false);
    std::this_thread::sleep_for(1s);  // openbox takes the screen
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"DISPLAY", xvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PULSE_SERVER", "unix:/nonexistent/dovize-test-no-pulse"},
            {"DOVIZE_LOG", "debug"},
            {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"UBSAN_OPTIONS", "print_stacktrace=1"}};
  }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  // The default settings with capture on and confirmed, saved through the
  // application's own commands.
  void configure() {
    BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
    first.write_input(R"({"id":1,"cmd":"get_config","args":{}})"
                      "\n");
    std::optional<json> got;
    ASSERT_TRUE(first.wait_for(
        [&](const std::string& out, const std::string&) { return (got = answer_of(out, 1)).has_value(); }, 60s))
        << first.err();
    ASSERT_TRUE(got->contains("ok")) << first.out();
    json doc = (*got)["ok"];
    doc["ai"]["memory_learning"] = {
        {"veziz_avovaz_enabled", true}, {"veziz_avovaz_confirmed", true}, {"enabled_apps", {"wechat"}}};
    first.write_input(json{{"id", 2}, {"cmd", "save_config"}, {"args", {{"config", doc}}}}.dump() + "\n");
    ASSERT_TRUE(first.wait_for_out("{\"id\":2,\"ok\":", 60s)) << first.out();
    first.close_input();
    ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
  }

  testing::TempDir dir;
  Xvfb xvfb{"1920x1080x24"};
  std::optional<Child> wm;
};

// The chat page's screenshot: the screen as JPEG in the attachment's key
// order, and a copy under screenshots/.
TEST_F(X11ActivityCapture, TheChatScreenshotIsTheScreenAsAnAttachment) {
  BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
  app.write_input(R"({"id":1,"cmd":"capture_screenshot_for_chat","args":{}})"
                  "\n");
  std::optional<json> got;
  ASSERT_TRUE(app.wait_for(
      [&](const std::string& out, const std::string&) { return (got = answer_of(out, 1)).has_value(); }, 90s))
      << app.err();
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0) << app.err();
  ASSERT_TRUE(got->contains("ok")) << got->dump();
  // The answer as written, keys in their order.
  EXPECT_NE(app.out().find(R"({"id":1,"ok":{"media_type":"image/jpeg","data_base64":"/9j/)"), std::string::npos)
      << app.out().substr(0, 200);
  size_t copies = 0;
  if (fs::exists(data_dir() / "screenshots"))
    for (const auto& f : fs::directory_iterator(data_dir() / "screenshots"))
      copies += f.path().filename().string().starts_with("agent_") && f.path().extension() == ".jpg";
  EXPECT_EQ(copies, 1u);
}

TEST_F(X11ActivityCapture, TheWatchedWindowIsStoredOnFocusAndOnAClick) {
  configure();
  // The program file is what names the application.
  const fs::path wechat = dir.path() / "wechat";
  fs::copy_file(DOVIZE_FIELD_CLIENT, wechat);
  fs::permissions(wechat, fs::perms::owner_all);
  Child client({wechat.string(), "--paint", "--size", "640x480", "--title", "Alice", "--set-active"}, {xvfb.env()});
  auto ready = client.wait_prefix("ready ");
  ASSERT_TRUE(ready);
  const std::string window = std::to_string(std::stoul(ready->substr(6), nullptr, 16));

  BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"event\":\"veziz-avovaz-updated\"", 60s)) << app.err();
  auto added = events_named(app.out(), "veziz-avovaz-event-added");
  ASSERT_EQ(added.size(), 1u) << app.out();
  const json first = added[0]["payload"];
  EXPECT_EQ(first["trigger"], "window_focus");
  EXPECT_EQ(first["app"], "wechat");
  EXPECT_EQ(first["window"], "Alice");
  EXPECT_EQ(first["width"], 640);
  EXPECT_EQ(first["height"], 480);
  // The announcement of the event comes before the new totals.
  EXPECT_LT(app.out().find("veziz-avovaz-event-added"), app.out().find("veziz-avovaz-updated"));
  for (const char* key : {"screenshot_path", "thumb_path"}) {
    const fs::path file = data_dir() / first[key].get<std::string>();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(in.get(), 0xFF);
    EXPECT_EQ(in.get(), 0xD8);
  }
  EXPECT_EQ(lines_in(data_dir() / "memory/.veziz-avovaz/events"), 1u);

  // A real click in the window.
  Child click({"xdotool", "mousemove", "--window", window, "100", "100", "click", "1"}, {xvfb.env()});
  EXPECT_EQ(click.wait_exit(), std::optional<int>(0));
  ASSERT_TRUE(client.wait_prefix("click"));
  ASSERT_TRUE(
      app.wait_for([&](const std::string& out,
                       const std::string&) { return events_named(out, "veziz-avovaz-event-added").size() >= 2; },
                   30s))
      << app.err();
  EXPECT_EQ(events_named(app.out(), "veziz-avovaz-event-added")[1]["payload"]["trigger"], "click");
  EXPECT_EQ(lines_in(data_dir() / "memory/.veziz-avovaz/events"), 2u);

  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0) << app.err();
}

}  // namespace
}  // namespace dovize
