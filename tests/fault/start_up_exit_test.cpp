// A run that ends while its start-up work still runs: standard input closed
// at once while the one-time episode migration of a grown activity folder is
// under way, and `kill -9` in the middle of that migration. The run exits
// cleanly, and the next launch finishes the migration with every episode log
// whole. Only the processes this test starts are killed, by their own ids.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <set>

#include "activity_fixture.hpp"
#include "app/background_child.hpp"
#include "memory/headless_support.hpp"

namespace dovize::testing {
namespace {

using memory::testing::Headless;
using memory::testing::json;
namespace fs = std::filesystem;

fs::path episodes_dir(const Headless& h) { return h.data() / "memory" / ".veziz-avovaz" / "episodes"; }
bool migrated(const Headless& h) { return fs::exists(episodes_dir(h) / ".legacy-migrated.json"); }

// What a sanitizer, the C++ runtime or a crash leaves on standard error.
std::string crash_report(const std::string& err) {
  for (const char* sign : {"Sanitizer", "runtime error:", "pure virtual method called", "terminate called",
                           "Segmentation fault", "Bus error"})
    if (auto at = err.find(sign); at != std::string::npos) return err.substr(at > 400 ? at - 400 : 0, 3000);
  return {};
}

// Every line of every episode log is a whole JSON object.
void expect_logs_whole(const Headless& h, const std::string& round) {
  for (const auto& entry : fs::directory_iterator(episodes_dir(h))) {
    if (entry.path().extension() != ".jsonl" || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      EXPECT_TRUE(!j.is_discarded() && j.is_object()) << round << ": " << entry.path() << ": " << line;
    }
  }
}

// After a launch that lists: the migration is done, every capture is in
// exactly one episode, and the episodes kept or learnt before are listed as
// they were.
void expect_migrated(const Headless& h, const std::vector<SeededEpisode>& seeded, const std::set<std::string>& same,
                     const std::string& round) {
  auto r = h.run({{"list_veziz_avovaz_episodes", {{"limit", 0}}}});
  ASSERT_EQ(r.child.exit_code, 0) << round << ": " << r.child.err.substr(0, 4000);
  EXPECT_EQ(crash_report(r.child.err), "") << round;
  EXPECT_TRUE(migrated(h)) << round;
  expect_logs_whole(h, round);
  const auto listed = r.answer(1);
  ASSERT_TRUE(listed.contains("ok")) << round << ": " << listed.dump().substr(0, 400);
  std::map<std::string, std::vector<std::string>> episodes;
  std::map<std::string, int> claimed;
  for (const auto& e : listed["ok"]) {
    auto& ids = episodes[e.value("id", "")];
    for (const auto& id : e["event_ids"]) {
      ids.push_back(id.get<std::string>());
      ++claimed[id.get<std::string>()];
    }
  }
  for (const auto& ep : seeded) {
    for (const auto& id : ep.event_ids) EXPECT_EQ(claimed[id], 1) << round << ": event " << id;
    if (!same.count(ep.id)) continue;
    ASSERT_TRUE(episodes.count(ep.id)) << round << ": episode lost: " << ep.id;
    EXPECT_EQ(episodes[ep.id], ep.event_ids) << round << ": " << ep.id;
  }
}

// A settled home whose activity folder is still to migrate.
struct Unmigrated {
  Headless h;
  std::vector<SeededEpisode> seeded;
  std::set<std::string> same;
  Unmigrated() {
    h.settled();
    seeded = seed_activity(h.data(), 12, 4);
    same = forget_episode_migration(h.data(), seeded);
  }
};

TEST(StartUpExit, InputClosedAtOnceDuringTheEpisodeMigrationEndsTheRunCleanly) {
  for (int round = 0; round < 5; ++round) {
    const std::string name = "round " + std::to_string(round);
    Unmigrated home;
    const Headless& h = home.h;
    auto r = h.run({});
    ASSERT_FALSE(r.child.timed_out) << name;
    EXPECT_EQ(r.child.exit_code, 0) << name << ": " << r.child.err.substr(0, 4000);
    EXPECT_EQ(crash_report(r.child.err), "") << name;
    // Stopped before it wrote, or done: either way the logs are whole.
    expect_logs_whole(h, name);
    expect_migrated(h, home.seeded, home.same, name);
  }
}

TEST(StartUpExit, AMigrationKilledMidwayIsFinishedByTheNextLaunch) {
  const std::map<std::string, std::optional<std::string>> env_base = {{"DOVIZE_LOG", "debug"}, {"NO_COLOR", "1"}};
  std::mt19937 rng(84);
  int cut_short = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string name = "round " + std::to_string(round);
    Unmigrated home;
    const Headless& h = home.h;
    auto env = env_base;
    env["XDG_CONFIG_HOME"] = (h.root() / "config").string();
    env["HOME"] = (h.root() / "home").string();
    env["XDG_RUNTIME_DIR"] = (h.root() / "runtime").string();
    {
      BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
      ASSERT_TRUE(app.started());
      ASSERT_TRUE(app.wait_for_err("Storing the episodes of older data", std::chrono::seconds(60)))
          << name << ": " << app.err().substr(0, 4000);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
      ASSERT_TRUE(app.running()) << name << ": the run ended by itself";
      ::kill(app.pid(), SIGKILL);
      app.wait_exit();
    }
    if (!migrated(h)) ++cut_short;
    expect_logs_whole(h, name);
    expect_migrated(h, home.seeded, home.same, name);
  }
  EXPECT_GT(cut_short, 0) << "no kill landed before the migration ended";
}

}  // namespace
}  // namespace dovize::testing
