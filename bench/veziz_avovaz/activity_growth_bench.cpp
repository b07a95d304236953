// Activity capture as it grows: 1,000 / 10,000 / 60,000 events in day logs
// in the form the capture's writer leaves them (about two thousand a day, the application
// changing every forty captures, most with a comparison score), and the
// episodes the first listing builds from them (the one-time rebuild of older
// data, timed on its own).
//
// Per size, through the command table as the window's thread runs these
// inline commands: the event list (limit 200), the episode list (limit 500)
// and the statistics, each unchanged and right after a new capture was
// logged; and the resident memory of the process after them. Then the first
// call of a launch: a fresh release dovize-headless per measured call, timed
// from writing the command line (once "backend-ready" was sent) to reading
// its answer, for the two lists the home page asks first. Figures are
// medians with the least and greatest of their sample; each is printed
// beside its goal, and a figure over its goal fails the run. And the first
// launch and the second on the folder without its day-log indexes (as after
// an update, or after they were lost), and the second after a first that was
// killed before its start-up work wrote them, and the second after a first
// on captures whose episodes were not built yet (as after an update from a
// version without them), which built them as its home page listed them and
// ended: the first calls of the home page and of an episode as the window's
// thread takes them (the command line, then a probe the thread answers once
// it is done with the call), every one of them held to a frame, the answers
// printed beside them; the episode list's answer of that last launch is held
// to the goal of the episode list.
#include "commands/command_table.hpp"
#include "core/paths.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/activity_data.hpp"
#include "support/growth_table.hpp"
#include "support/headless_child.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/run_commands.hpp"
#include "support/bench_home.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::BenchHome;
using bench::ms_since;

namespace fs = std::filesystem;
using namespace dovize;
using Steady = std::chrono::steady_clock;

// Inline commands as the window's thread runs them, each timed to its
// answer.
class Pages {
 public:
  Pages() : shell_(std::make_shared<platform::HeadlessShell>()), app_(shell_) {
    auto table = std::make_shared<commands::CommandTable>();
    veziz_avovaz::register_commands(*table);
    veziz_avovaz::register_learning_commands(*table);
    dispatcher_ = std::make_unique<commands::Dispatcher>(table, commands::make_thread_pool_runner(2), app_);
  }
  // The answer's size, once it came (a call whose data is not at hand is
  // answered by a task).
  size_t call(const std::string& cmd, platform::Json args) {
    auto size = std::make_shared<std::promise<size_t>>();
    platform::PageCall c;
    c.cmd = cmd;
    c.payload = std::move(args);
    c.reply = [size](bool ok, platform::Json v) { size->set_value(ok ? v.dump().size() : 0); };
    c.reply_json_text = [size](const std::string& text) { size->set_value(text.size()); };
    dispatcher_->invoke(c);
    return size->get_future().get();
  }

 private:
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// The first call of a launch: one figure per launch, `runs` launches.
std::vector<double> first_call_ms(const fs::path& home, const std::string& cmd, const std::string& args, int runs) {
  const auto calls = bench::first_calls_of_launches(DOVIZE_HEADLESS_PATH, home, runs,
                                                    R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}",
                                                    "{\"id\":1,", cmd + ": no answer");
  if (calls.size() < static_cast<size_t>(runs)) return {1e9};
  return bench::answer_times(calls);
}

// The first calls of a launch as the window's thread takes them, per
// command: the thread's time and the answer's.
struct LaunchCalls {
  std::map<std::string, std::vector<double>> thread, answer;
};

void time_first_calls(const fs::path& home, LaunchCalls& into) {
  bench::HeadlessChild child(DOVIZE_HEADLESS_PATH, home);
  if (!child.wait_for_line("{\"event\":\"backend-ready\"")) {
    std::fprintf(stderr, "no backend-ready\n");
    return;
  }
  int id = 1;
  const auto timed = [&](const std::string& cmd, const std::string& args) {
    auto call = child.call_on_window(id, cmd, args);
    id += 2;
    if (!call.answered) std::fprintf(stderr, "%s: no answer\n", cmd.c_str());
    into.thread[cmd].push_back(call.thread_ms);
    into.answer[cmd].push_back(call.answer_ms);
    return call.answer;
  };
  (void)timed("list_veziz_avovaz_events", R"({"limit":200})");
  const std::string episodes = timed("list_veziz_avovaz_episodes", R"({"limit":500})");
  (void)timed("get_veziz_avovaz_stats", "{}");
  const auto parsed = platform::Json::parse(episodes, nullptr, false);
  std::string episode_id = "none";
  if (parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_array() && !parsed["ok"].empty() &&
      parsed["ok"][0].is_object() && parsed["ok"][0].contains("id") && parsed["ok"][0]["id"].is_string())
    episode_id = parsed["ok"][0]["id"].get<std::string>();
  (void)timed("get_veziz_avovaz_episode", platform::Json{{"episodeId", episode_id}}.dump());
}

// A launch ended (SIGKILL) right after "backend-ready", before its start-up
// work wrote the day-log indexes, as a logout or a crash ends it.
void killed_launch(const fs::path& home) {
  bench::HeadlessChild child(DOVIZE_HEADLESS_PATH, home);
  if (!child.wait_for_line("{\"event\":\"backend-ready\"")) std::fprintf(stderr, "no backend-ready\n");
  child.kill_now();
}

void remove_day_log_indexes(const fs::path& data) {
  const fs::path root = data / "memory" / ".veziz-avovaz";
  for (const char* sub : {"events", "episodes"}) fs::remove(root / sub / "day-logs.index");
}

// The captures as a version that built no episodes left them: no episode
// folder, no index of the captures.
void remove_episodes(const fs::path& data) {
  remove_day_log_indexes(data);
  fs::remove_all(data / "memory" / ".veziz-avovaz" / "episodes");
}

}  // namespace

int main() {
  const std::vector<long> sizes = {1000, 10000, 60000};
  bench::GrowthTable table("activity", "events", sizes);
  struct Op {
    std::string name, cmd;
    platform::Json args;
    double goal;
  };
  const std::vector<Op> ops = {
      {"list_veziz_avovaz_events limit 200", "list_veziz_avovaz_events", {{"limit", 200}}, 10},
      {"list_veziz_avovaz_episodes limit 500", "list_veziz_avovaz_episodes", {{"limit", 500}}, 30},
      {"get_veziz_avovaz_stats", "get_veziz_avovaz_stats", platform::Json::object(), 20},
  };
  const std::string backfill = "first episode list (one-time rebuild)";
  const std::string resident = "resident memory of the process after the lists";
  const std::string first_events = "list_veziz_avovaz_events limit 200, first call of a launch";
  const std::string first_episodes = "list_veziz_avovaz_episodes limit 500, first call of a launch";
  table.goal(first_events, "ms", 60000, 10);
  table.goal(first_episodes, "ms", 60000, 30);
  const std::vector<std::string> first_of_launch = {"list_veziz_avovaz_events", "list_veziz_avovaz_episodes",
                                                    "get_veziz_avovaz_stats", "get_veziz_avovaz_episode"};
  const std::vector<std::string> unindexed = {
      "first launch without the day-log index", "second launch without the day-log index",
      "second launch, the first killed before its start-up work",
      "second launch, the first building the episodes as its home page listed them"};
  const auto thread_row = [](const std::string& cmd, const std::string& launch) {
    return cmd + ", " + launch + ": window's thread";
  };
  const auto answer_row = [](const std::string& cmd, const std::string& launch) {
    return cmd + ", " + launch + ": answer";
  };
  for (const auto& launch : unindexed)
    for (const auto& cmd : first_of_launch)
      for (long n : sizes) table.goal(thread_row(cmd, launch), "ms", n, 16, bench::GrowthTable::Held::every);
  table.goal(answer_row("list_veziz_avovaz_episodes", unindexed[3]), "ms", 60000, 30);
  for (const auto& op : ops) {
    table.goal(op.name, "ms", 60000, op.goal);
    // The window's thread: no page command longer than a frame.
    table.goal(op.name + " after a capture", "ms", 60000, 16);
  }
  Pages pages;
  for (long n : sizes) {
    BenchHome home("dovize-bench-activity");
    bench::build_activity(home.data(), static_cast<int>(n));
    auto t = Steady::now();
    pages.call("list_veziz_avovaz_episodes", {{"limit", 500}});
    table.set(backfill, "ms", n, ms_since(t));
    std::mt19937 rng(11);
    int i = static_cast<int>(n);
    for (const auto& op : ops) {
      std::vector<double> unchanged, after;
      for (int r = 0; r < 9; ++r) {
        t = Steady::now();
        pages.call(op.cmd, op.args);
        unchanged.push_back(ms_since(t));
        (void)veziz_avovaz::append_event(home.data(), bench::capture(rng, SystemClock::instance().unix_millis(), i++));
        t = Steady::now();
        pages.call(op.cmd, op.args);
        after.push_back(ms_since(t));
      }
      table.set_sample(op.name, "ms", n, unchanged);
      table.set_sample(op.name + " after a capture", "ms", n, after);
    }
    table.set(resident, "MiB", n, bench::self_resident_mib());
    table.set_sample(first_events, "ms", n,
                     first_call_ms(home.root(), "list_veziz_avovaz_events", R"({"limit":200})", 7));
    table.set_sample(first_episodes, "ms", n,
                     first_call_ms(home.root(), "list_veziz_avovaz_episodes", R"({"limit":500})", 7));
    // Three rounds: the indexes removed, then two launches; the indexes
    // removed, a launch killed, then one more; the episodes removed, a
    // launch that lists them (not timed here), then one more.
    std::vector<LaunchCalls> launches(unindexed.size());
    for (int round = 0; round < 3; ++round) {
      remove_day_log_indexes(home.data());
      time_first_calls(home.root(), launches[0]);
      time_first_calls(home.root(), launches[1]);
      remove_day_log_indexes(home.data());
      killed_launch(home.root());
      time_first_calls(home.root(), launches[2]);
      remove_episodes(home.data());
      LaunchCalls building;
      time_first_calls(home.root(), building);
      time_first_calls(home.root(), launches[3]);
    }
    for (size_t l = 0; l < unindexed.size(); ++l)
      for (const auto& cmd : first_of_launch) {
        table.set_sample(thread_row(cmd, unindexed[l]), "ms", n, launches[l].thread[cmd]);
        table.set_sample(answer_row(cmd, unindexed[l]), "ms", n, launches[l].answer[cmd]);
      }
    std::printf("%ld events done\n", n);
    std::fflush(stdout);
  }
  return table.print() ? 0 : 1;
}
