// `kill -9` at random moments of saves to every store, a few dozen times,
// then one clean start: every stored document still parses, no save that was
// answered is lost, and no temporary file of an interrupted save is left.
// Only the processes this test starts are killed, by their own ids.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <set>

#include "activity_fixture.hpp"
#include "app/background_child.hpp"
#include "core/atomic_file.hpp"
#include "memory/headless_support.hpp"

namespace dovize::testing {
namespace {

using memory::testing::Headless;
using memory::testing::json;
namespace fs = std::filesystem;

json skill(const std::string& name) {
  return {{"name", name},
          {"description", "about " + name},
          {"content", "Do " + name},
          {"scope", "voice_assistant"},
          {"enabled", true},
          {"source", "user"}};
}

std::string request(int id, const std::string& cmd, const json& args) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// The ids answered with "ok" so far.
std::set<int> answered_ok(const std::string& out) {
  std::set<int> ids;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    auto j = json::parse(out.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (!j.is_discarded() && j.is_object() && j.contains("ok") && j.contains("id") && j["id"].is_number_integer())
      ids.insert(j["id"].get<int>());
  }
  return ids;
}

TEST(KillLoop, EveryStoreSurvivesKillsInTheMiddleOfSaves) {
  Headless h;
  h.settled();
  auto setup = h.run({{"create_note", {{"title", "Plan"}}}, {"save_skill", {{"skill", skill("Kept")}}}});
  ASSERT_TRUE(setup.answer(1).contains("ok")) << setup.answer(1).dump();
  ASSERT_TRUE(setup.answer(2).contains("ok")) << setup.answer(2).dump();
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (h.root() / "config").string()},
                                                                 {"HOME", (h.root() / "home").string()},
                                                                 {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
                                                                 {"DOVIZE_LOG", "info"},
                                                                 {"NO_COLOR", "1"}};
  std::mt19937 rng(60);
  std::set<std::string> acknowledged;  // transcription texts answered ok
  int last_note_ack = -1;              // the last round whose note save was answered ok
  constexpr int kRounds = 30;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(app.started());
    // One round's saves: every store at once, with a large body or two so
    // that a kill often lands inside a write.
    std::map<int, std::string> texts;
    std::string input;
    int id = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string text = "r" + std::to_string(round) + "-" + std::to_string(i);
      texts[++id] = text;
      input += request(id, "save_transcription", {{"text", text}});
    }
    const int note_id = ++id;
    input += request(note_id, "save_note_content",
                     {{"id", "Plan"}, {"content", "round " + std::to_string(round) + "\n" + std::string(200000, 'n')}});
    input += request(++id, "save_core_memory_content",
                     {{"memoryType", "style"}, {"content", std::string(100000 + round, 's')}});
    input +=
        request(++id, "save_user_dictionary",
                {{"entries", json::array({{{"id", std::to_string(round)}, {"term", "t" + std::to_string(round)}}})}});
    input +=
        request(++id, "toggle_skill", {{"name", "Kept"}, {"scope", "voice_assistant"}, {"enabled", round % 2 == 0}});
    app.write_input(input);
    // A random moment: after a random number of answers, or while starting.
    const int wait_answers = std::uniform_int_distribution<int>(0, id)(rng);
    if (wait_answers > 0)
      app.wait_for([&](const std::string& out, const std::string&) {
        return answered_ok(out).size() >= static_cast<std::size_t>(wait_answers);
      });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    if (app.running()) {
      ::kill(app.pid(), SIGKILL);
      ++killed;
    }
    app.wait_exit();
    for (int ok : answered_ok(app.out())) {
      if (texts.count(ok)) acknowledged.insert(texts[ok]);
      if (ok == note_id) last_note_ack = round;
    }
  }
  EXPECT_GT(killed, kRounds / 2);

  // One clean start: the clean-up runs, the stores read.
  auto r =
      h.run({{"get_transcriptions", json::object()}, {"get_note", {{"id", "Plan"}}}, {"get_skills", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
  ASSERT_TRUE(r.answer(1).contains("ok")) << r.answer(1).dump();
  std::set<std::string> stored;
  const auto listed = r.answer(1);
  for (const auto& rec : listed["ok"]["records"]) stored.insert(rec.value("text", ""));
  for (const auto& text : acknowledged) EXPECT_TRUE(stored.count(text)) << "answered save lost: " << text;
  ASSERT_TRUE(r.answer(2).contains("ok")) << r.answer(2).dump();
  if (last_note_ack >= 0) {
    const auto note = r.answer(2);
    const std::string body = note["ok"].value("content", "");
    const int round = std::atoi(body.substr(6).c_str());
    EXPECT_TRUE(body.starts_with("round ") && round >= last_note_ack) << body.substr(0, 40);
  }
  EXPECT_TRUE(r.answer(3).contains("ok")) << r.answer(3).dump();

  for (auto it = fs::recursive_directory_iterator(h.data()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    EXPECT_FALSE(is_atomic_temp_name(name)) << "left behind: " << it->path();
    if (it->is_regular_file() && it->path().extension() == ".json") {
      auto doc = json::parse(memory::testing::read_file_text(it->path()), nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << it->path() << " does not parse";
    }
  }
}

// Activity episodes deleted one a round, each process killed 0-15 ms after
// the deletion was asked for: every episode no round asked to delete is
// still listed with all its events, and none whose deletion was answered is.
TEST(KillLoop, AnEpisodeDeletionKilledMidwayLosesNoOtherEpisode) {
  Headless h;
  h.settled();
  const auto seeded = seed_activity(h.data(), 8, 3);
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (h.root() / "config").string()},
                                                                 {"HOME", (h.root() / "home").string()},
                                                                 {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
                                                                 {"DOVIZE_LOG", "info"},
                                                                 {"NO_COLOR", "1"}};
  std::mt19937 rng(61);
  std::set<std::string> asked, deleted;
  constexpr int kRounds = 16;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(app.started());
    // Started and reading: one listing answered first.
    app.write_input(request(1, "list_veziz_avovaz_episodes", {{"limit", 1}}));
    ASSERT_TRUE(app.wait_for([](const std::string& out, const std::string&) { return answered_ok(out).count(1); },
                             std::chrono::seconds(60)));
    const std::string& id = seeded[static_cast<std::size_t>(round) * 3 / 2].id;
    asked.insert(id);
    app.write_input(request(2, "delete_veziz_avovaz_episode", {{"episodeId", id}}));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    if (app.running()) {
      ::kill(app.pid(), SIGKILL);
      ++killed;
    }
    app.wait_exit();
    if (answered_ok(app.out()).count(2)) deleted.insert(id);
  }
  EXPECT_GT(killed, 0);

  auto r = h.run({{"list_veziz_avovaz_episodes", {{"limit", 0}}}, {"list_veziz_avovaz_events", {{"limit", 0}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
  const auto listed = r.answer(1);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 400);
  std::set<std::string> episodes, events;
  for (const auto& e : listed["ok"]) episodes.insert(e.value("id", ""));
  const auto events_listed = r.answer(2);
  for (const auto& e : events_listed["ok"]) events.insert(e.value("id", ""));
  for (const auto& ep : seeded) {
    if (deleted.count(ep.id)) {
      EXPECT_FALSE(episodes.count(ep.id)) << "answered deletion undone: " << ep.id;
    }
    if (asked.count(ep.id)) continue;
    EXPECT_TRUE(episodes.count(ep.id)) << "episode lost: " << ep.id;
    for (const auto& e : ep.event_ids) EXPECT_TRUE(events.count(e)) << "event lost: " << e;
  }
  for (auto it = fs::recursive_directory_iterator(h.data()); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_FALSE(is_atomic_temp_name(it->path().filename().string())) << "left behind: " << it->path();
}

}  // namespace
}  // namespace dovize::testing
