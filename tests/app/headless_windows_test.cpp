// The main window through `dovize-headless --ipc-stdio`: its state survives
// a restart, the close button hides it, set_app_theme acts on the calling
// window and quit_app ends the process with 0.
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildResult;
using testing::TempDir;

// Folders for one imaginary user, kept for as long as the object lives. Two runs given the same
// Home share config and home, so the second run reads what the first one saved, while a new Home
// starts from nothing. Both folders exist before any process starts.
struct Home {
  TempDir dir;
  Home() {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
  }
  fs::path state_file() const { return dir / "config" / "app.dovize.desktop" / ".window-state.json"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"HOME", (dir / "home").string()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }
};

// Hands the whole input over in one go, so it suits requests whose answers do not depend on which
// of them acts first. run_headless_in_turn is for the others.
ChildResult run_headless(const Home& home, const std::string& input) {
  return testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, home.env());
}

// Sends the request lines one at a time once the main window is shown, each
// once the one before it has its answer: a window action and a command take
// different threads in the process, so requests sent together may act in
// either order.
ChildResult run_headless_in_turn(const Home& home, const std::vector<std::string>& requests) {
  testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, home.env());
  ChildResult r;
  // The searched text stops before the closing brace, so the event matches whatever fields follow
  // its name. From here on timed_out is sticky: once it is set, no more requests are sent and the
  // exit is not waited for.
  r.timed_out = !child.wait_for_out(R"({"event":"backend-ready")", std::chrono::seconds(60));
  for (const auto& request : requests) {
    if (r.timed_out) break;
    // The id is turned back into JSON text to build the start of the answer line. For request 2
    // the search text is {"id":2, and the trailing comma keeps it from matching an answer to 20.
    // This needs answers that begin with the id and have no spaces.
    const auto id = json::parse(request)["id"].dump();
    child.write_input(request + "\n");
    r.timed_out = !child.wait_for_out("{\"id\":" + id + ",", std::chrono::seconds(60));
  }
  // Input is closed after the last answer, or after a timeout, so the end of input cannot overtake
  // a request that is still being worked on.
  child.close_input();
  // After a timeout the exit code is not asked for, which saves another 60 seconds on a stuck
  // child. A child that answers but does not exit also counts as timed out, and its exit code
  // becomes -1.
  const auto code = r.timed_out ? std::nullopt : child.wait_exit(std::chrono::seconds(60));
  r.timed_out = r.timed_out || !code;
  r.exit_code = code.value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// The answer to request `id`.
std::optional<json> answer(const ChildResult& r, int id) {
  // Output mixes answers with events and possibly plain text. Parsing without exceptions lets
  // lines that are not JSON be skipped, and objects without an id are passed over. The first match
  // wins; no match gives nullopt, which callers assert on before they dereference.
  for (const auto& l : r.out_lines()) {
    auto j = json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
  return std::nullopt;
}

TEST(HeadlessWindows, MainWindowStateSurvivesARestart) {
  Home home;
  // The overlay is moved as well so that its absence from the saved file means something: a window
  // that changed is still left out.
  auto first = run_headless(home, R"({"id":1,"window":"main","do":"resize","width":1320,"height":840})"
                                  "\n"
                                  R"({"id":2,"window":"main","do":"move","x":64,"y":48})"
                                  "\n"
                                  R"({"id":3,"window":"overlay","do":"move","x":5,"y":5})"
                                  "\n");
  ASSERT_FALSE(first.timed_out) << first.err;
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto moved = answer(first, 2);
  ASSERT_TRUE(moved) << first.out;
  EXPECT_EQ((*moved)["ok"]["x"], 64) << first.out;

  ASSERT_TRUE(fs::is_regular_file(home.state_file())) << "no " << home.state_file();
  auto doc = json::parse(testing::read_file_text(home.state_file()));
  EXPECT_EQ(doc["main"]["width"], 1320) << doc;
  EXPECT_EQ(doc["main"]["x"], 64) << doc;
  EXPECT_FALSE(doc.contains("overlay")) << doc;
  EXPECT_FALSE(doc.contains("notification")) << doc;

  // This run asks for the state and changes nothing, so 1320x840 at 64,48 can only come from what
  // the first run saved.
  auto second = run_headless(home, R"({"id":1,"window":"main","do":"state"})"
                                   "\n");
  ASSERT_FALSE(second.timed_out) << second.err;
  auto state = answer(second, 1);
  ASSERT_TRUE(state) << second.out;
  const auto& w = (*state)["ok"];
  EXPECT_EQ(w["width"], 1320) << w;
  EXPECT_EQ(w["height"], 840) << w;
  EXPECT_EQ(w["x"], 64) << w;
  EXPECT_EQ(w["y"], 48) << w;
  EXPECT_EQ(w["visible"], true) << w;
}

TEST(HeadlessWindows, CloseHidesMainAndTheProcessStays) {
  Home home;
  // Order matters here: if show_main_window acted before the close, the window would end up
  // hidden. An answer to request 2 also shows that the process was still serving commands after
  // the close.
  auto r = run_headless_in_turn(
      home, {R"({"id":1,"window":"main","do":"close"})", R"({"id":2,"cmd":"show_main_window","args":{}})",
             R"({"id":3,"window":"main","do":"state"})"});
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto closed = answer(r, 1);
  ASSERT_TRUE(closed) << r.out;
  EXPECT_EQ((*closed)["ok"]["visible"], false) << r.out;
  // A hidden window and a destroyed one both report visible as false, so this second flag is what
  // tells them apart.
  EXPECT_EQ((*closed)["ok"]["destroyed"], false) << r.out;
  auto shown = answer(r, 2);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_TRUE((*shown)["ok"].is_null()) << r.out;
}

TEST(HeadlessWindows, ThemeOfTheCallingWindow) {
  Home home;
  auto r = run_headless(home, R"({"id":1,"cmd":"set_app_theme","args":{"theme":"dark"}})"
                              "\n"
                              R"({"id":2,"cmd":"set_app_theme","args":{}})"
                              "\n");
  ASSERT_FALSE(r.timed_out) << r.err;
  auto ok = answer(r, 1);
  ASSERT_TRUE(ok) << r.out;
  EXPECT_TRUE((*ok)["ok"].is_null()) << r.out;
  auto missing = answer(r, 2);
  ASSERT_TRUE(missing) << r.out;
  EXPECT_EQ((*missing)["err"],
            "invalid args `theme` for command `set_app_theme`: command set_app_theme missing required key theme")
      << r.out;

  auto later = run_headless(home, R"({"id":1,"cmd":"set_app_theme","args":{"theme":"dark"}})"
                                  "\n");
  ASSERT_FALSE(later.timed_out);
  // The command changes no settings: nothing about the theme is written.
  auto doc = json::parse(testing::read_file_text(home.dir / "config" / "Dovize" / "config.json"), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // A missing key reads as null here, so the check passes when the theme is absent as well as when
  // it holds some other value. It fails only if "dark" was saved.
  EXPECT_NE(doc.value("theme", json()), json("dark"));
}

TEST(HeadlessWindows, ChromeDimAndDockVisibilityOnlyDecodeTheirArgument) {
  Home home;
  auto r = run_headless(home, R"({"id":1,"cmd":"set_window_chrome_dim","args":{"dim":true}})"
                              "\n"
                              R"({"id":2,"cmd":"set_window_chrome_dim","args":{"dim":false}})"
                              "\n"
                              R"({"id":3,"cmd":"set_window_chrome_dim","args":{}})"
                              "\n"
                              R"({"id":4,"cmd":"set_dock_visibility","args":{"show":false}})"
                              "\n"
                              R"({"id":5,"cmd":"set_dock_visibility","args":{"show":"yes"}})"
                              "\n"
                              R"({"id":6,"window":"main","do":"state"})"
                              "\n");
  ASSERT_FALSE(r.timed_out) << r.err;
  // The well-formed calls. Indexing a missing key on a mutable json object inserts null, so
  // without the contains test an error answer would look like a successful null.
  for (int id : {1, 2, 4}) {
    auto a = answer(r, id);
    ASSERT_TRUE(a) << id << r.out;
    EXPECT_TRUE(a->contains("ok") && (*a)["ok"].is_null()) << *a;
  }
  auto missing = answer(r, 3);
  ASSERT_TRUE(missing) << r.out;
  EXPECT_EQ((*missing)["err"],
            "invalid args `dim` for command `set_window_chrome_dim`: command set_window_chrome_dim missing required "
            "key dim")
      << *missing;
  auto wrong = answer(r, 5);
  // Only the presence of an error is required for a value of the wrong type; its wording is left
  // open, unlike that of the missing key above.
  ASSERT_TRUE(wrong && wrong->contains("err")) << r.out;
  auto state = answer(r, 6);
  ASSERT_TRUE(state) << r.out;
  EXPECT_EQ((*state)["ok"]["visible"], true) << "nothing about the window changed";
  EXPECT_TRUE((*state)["ok"]["theme"].is_null());
}

TEST(HeadlessWindows, QuitEndsTheProcessWithZero) {
  Home home;
  // Input stays open after quit_app: the process ends on its own.
  auto r = run_headless(home, R"({"id":1,"cmd":"quit_app","args":{}})"
                              "\n");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace dovize
