// A run that ends while its start-up work still runs: standard input closed
// at once while the one-time episode migration of a grown activity folder is
// under way, closed or `kill -9` while the migration writes its new logs,
// and `kill -9` at any moment of that migration. A run whose input closed
// exits cleanly and soon, and the next launch finishes the migration with
// every episode log whole, going on from the logs the stopped one staged.
// Only the processes this test starts are killed, by their own ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
  explicit Unmigrated(int days = 12, int per_day = 4) {
    h.settled();
    seeded = seed_activity(h.data(), days, per_day);
    same = forget_episode_migration(h.data(), seeded);
  }
};

// The new day logs a stopped migration left staged, by the name of the log
// each is for, with their inodes.
std::map<std::string, ino_t> staged_logs(const Headless& h) {
  std::map<std::string, ino_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(episodes_dir(h), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") || !name.ends_with(".jsonl.staged")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0)
      out[name.substr(1, name.size() - 1 - std::string_view(".staged").size())] = st.st_ino;
  }
  return out;
}

std::map<std::string, std::optional<std::string>> run_env(const Headless& h) {
  return {{"DOVIZE_LOG", "debug"},
          {"NO_COLOR", "1"},
          {"XDG_CONFIG_HOME", (h.root() / "config").string()},
          {"HOME", (h.root() / "home").string()},
          {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()}};
}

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

// The run ended once the migration staged its first new log, by its input
// closed (it ends soon: the migration stops between two logs) or by
// `kill -9`: the next launch puts each log staged before the end in place as
// it is, the very file, and finishes the migration.
TEST(StartUpExit, AMigrationStoppedWhileItWritesGoesOnFromThereAtTheNextLaunch) {
  for (const bool killed : {false, true}) {
    const std::string how = killed ? "killed" : "input closed";
    int resumed = 0;
    for (int round = 0; round < 6 && resumed < 2; ++round) {
      const std::string name = how + ", round " + std::to_string(round);
      Unmigrated home(60, 2);
      const Headless& h = home.h;
      std::map<std::string, ino_t> left;
      {
        BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, run_env(h));
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(app.wait_for_err("Storing the episodes of older data", std::chrono::seconds(60)))
            << name << ": " << app.err().substr(0, 4000);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (staged_logs(h).empty() && !migrated(h) && app.running() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (killed) {
          ASSERT_TRUE(app.running()) << name << ": the run ended by itself";
          ::kill(app.pid(), SIGKILL);
          app.wait_exit();
        } else {
          app.close_input();
          const auto closed = std::chrono::steady_clock::now();
          const auto code = app.wait_exit(std::chrono::seconds(120));
          ASSERT_EQ(code, 0) << name << ": " << app.err().substr(0, 4000);
          EXPECT_EQ(crash_report(app.err()), "") << name;
          // Generous: the run does not finish the migration's writing first.
          EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(30)) << name;
        }
      }
      expect_logs_whole(h, name);
      if (!migrated(h)) left = staged_logs(h);
      expect_migrated(h, home.seeded, home.same, name);
      if (left.empty()) continue;
      ++resumed;
      for (const auto& [day_log, inode] : left) {
        struct stat st {};
        ASSERT_EQ(::stat((episodes_dir(h) / day_log).c_str(), &st), 0) << name << ": " << day_log;
        EXPECT_EQ(st.st_ino, inode) << name << ": " << day_log << " was written again";
      }
    }
    EXPECT_GT(resumed, 0) << how << ": no end landed while the migration wrote its logs";
  }
}

TEST(StartUpExit, AMigrationKilledMidwayIsFinishedByTheNextLaunch) {
  std::mt19937 rng(84);
  int cut_short = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string name = "round " + std::to_string(round);
    Unmigrated home;
    const Headless& h = home.h;
    {
      BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, run_env(h));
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
