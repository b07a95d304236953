// The commands that run inline on the window's thread, over a heavy user's
// data: 10,000 history records, 1,000 notes and 60,000 activity events, in
// the forms their writers leave them (support/*_data.hpp).
//
// Each command is timed as the window's thread takes it: its command line
// written, then at once a probe that the thread answers only once it is done
// with the call (HeadlessChild::call_on_window); the thread's time is the
// probe's answer, the answer's time the call's own. The goal is 16 ms, a
// frame of the window, for the thread on every launch; a figure over it
// fails the run.
//
// The launches: dovize-headless started on that data three times with its
// activity index in place; after each "backend-ready", every inline command
// of the command table that takes no destructive action is called once (the
// launch's first call of each, in the table's order), then nine times more
// (their answers too are held to the frame: the data is at hand). Then the
// launches on an activity folder without its day-log indexes, as after an
// update or after the indexes were lost, three times each: the first such
// launch (its first calls, then three rounds more), the second one after it,
// and the second one after a first that was ended (SIGKILL) before its
// start-up work wrote the indexes; every call's thread is held to the frame.
// A call whose data is not at hand runs as a task there; its answer's time
// is printed without a goal. Each figure is the median, with the least and
// greatest.
#include "commands/golden_list.hpp"
#include "support/activity_data.hpp"
#include "support/bench_home.hpp"
#include "support/headless_child.hpp"
#include "support/history_data.hpp"
#include "support/notes_data.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Json = nlohmann::json;

constexpr double kGoalMs = 16;
constexpr int kLaunches = 3;
constexpr int kLaterCalls = 9;

// Inline commands left out: they remove what the user keeps.
const std::set<std::string_view> kDestructive = {"clear_chat_session"};

const char* headless_path() { return DOVIZE_HEADLESS_PATH; }

// The first value of a member named `key` anywhere below `v`, depth first.
std::optional<Json> first_member(const Json& v, std::string_view key) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() == key) return it.value();
    for (const auto& item : v)
      if (auto found = first_member(item, key)) return found;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (auto found = first_member(item, key)) return found;
  }
  return std::nullopt;
}

class Launch {
 public:
  explicit Launch(const bench::BenchHome& home) : child_(headless_path(), home.root()) {
    if (!child_.wait_for_line("{\"event\":\"backend-ready\"")) std::fprintf(stderr, "no backend-ready\n");
  }
  // The answer's value ("ok" or "err").
  Json call(const std::string& cmd, const Json& args) {
    const auto timed = timed_call(cmd, args);
    Json parsed = Json::parse(timed.answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nullptr;
    return parsed.contains("ok") ? parsed["ok"] : parsed["err"];
  }
  bench::HeadlessChild::WindowCall timed_call(const std::string& cmd, const Json& args) {
    const int id = next_id_;
    next_id_ += 2;
    auto timed = child_.call_on_window(id, cmd, args.dump());
    if (!timed.answered) std::fprintf(stderr, "no answer to %s\n", cmd.c_str());
    return timed;
  }
  // Ended before its end-of-run work, as a logout or a crash ends it.
  void kill_now() { child_.kill_now(); }

 private:
  bench::HeadlessChild child_;
  int next_id_ = 1;
};

// The day-log indexes of the activity folder, removed.
void remove_activity_indexes(const std::filesystem::path& data) {
  const auto root = data / "memory" / ".veziz-avovaz";
  for (const char* sub : {"events", "episodes"}) std::filesystem::remove(root / sub / "day-logs.index");
}

// Times, per command, of the window's thread and of the answer.
struct Times {
  std::map<std::string, std::vector<double>> thread, answer;
  void add(const std::string& cmd, const bench::HeadlessChild::WindowCall& c) {
    thread[cmd].push_back(c.thread_ms);
    answer[cmd].push_back(c.answer_ms);
  }
};

// The arguments each inline command is called with: ids and times taken
// from the data's own lists where it needs them.
std::map<std::string, Json> arguments_of(const Json& episodes, const Json& events) {
  const Json episode_id = first_member(episodes, "id").value_or("none");
  Json event_ids = Json::array();
  std::int64_t start = 0, end = 0;
  if (events.is_array() || events.is_object()) {
    const Json& list = events.is_array() ? events : first_member(events, "events").value_or(Json::array());
    for (const auto& e : list) {
      if (event_ids.size() >= 5) break;
      if (!e.is_object() || !e.contains("id")) continue;
      event_ids.push_back(e["id"]);
      const auto at = e.value("timestamp_ms", std::int64_t{0});
      start = start == 0 ? at : std::min(start, at);
      end = std::max(end, at);
    }
  }
  return {
      {"get_model_directory", {{"modelType", "sensevoice-small"}}},
      {"get_model_for_language", {{"language", "en"}}},
      {"get_veziz_avovaz_episode", {{"episodeId", episode_id}}},
      {"get_veziz_avovaz_episode_learning_detail", {{"episodeId", episode_id}}},
      {"get_veziz_avovaz_learning_detail",
       {{"segmentId", "segment-1"}, {"eventIds", event_ids}, {"startMs", start}, {"endMs", end}}},
      {"list_veziz_avovaz_episodes", {{"limit", 500}}},
      {"list_veziz_avovaz_events", {{"limit", 200}}},
  };
}

}  // namespace

int main() {
  bench::BenchHome home("dovize-bench-inline");
  bench::build_history(home.data(), 10000);
  if (!bench::write_notes(1000)) return 2;
  bench::build_activity(home.data(), 60000);

  std::vector<std::string> commands;
  for (const auto& c : dovize::commands::golden_commands())
    if (c.mode == dovize::commands::RunMode::inline_mode &&
        c.status == dovize::commands::GoldenCommand::Status::built && !kDestructive.count(c.name))
      commands.emplace_back(c.name);

  // The ids the commands about one episode or event need, from a launch of
  // their own (which also makes the episodes of the older data, once, and
  // writes the day-log indexes at its end), so that every timed call below
  // is its launch's first.
  std::map<std::string, Json> args;
  {
    Launch probe(home);
    const Json episodes = probe.call("list_veziz_avovaz_episodes", {{"limit", 5}});
    const Json events = probe.call("list_veziz_avovaz_events", {{"limit", 5}});
    args = arguments_of(episodes, events);
  }
  const auto args_of = [&](const std::string& cmd) { return args.count(cmd) ? args[cmd] : Json::object(); };
  const auto first_calls = [&](Launch& app, Times& into) {
    for (const auto& cmd : commands) into.add(cmd, app.timed_call(cmd, args_of(cmd)));
  };

  Times firsts, laters;
  for (int launch = 0; launch < kLaunches; ++launch) {
    Launch app(home);
    first_calls(app, firsts);
    for (int r = 0; r < kLaterCalls; ++r)
      for (const auto& cmd : commands) laters.add(cmd, app.timed_call(cmd, args_of(cmd)));
  }

  // The first launch without the indexes also calls each command three
  // times more once its first calls were answered: what those calls read by
  // then (whole logs, kept) is at hand, but not yet what a later call of
  // another command asks of it.
  constexpr int kUnindexedLaterCalls = 3;
  Times unindexed_first, unindexed_later, unindexed_second, after_killed;
  for (int round = 0; round < kLaunches; ++round) {
    remove_activity_indexes(home.data());
    {
      Launch app(home);
      first_calls(app, unindexed_first);
      for (int r = 0; r < kUnindexedLaterCalls; ++r) first_calls(app, unindexed_later);
    }
    {
      Launch app(home);
      first_calls(app, unindexed_second);
    }
    remove_activity_indexes(home.data());
    {
      Launch app(home);
      app.kill_now();
    }
    {
      Launch app(home);
      first_calls(app, after_killed);
    }
  }

  // A cell: the median with the least and greatest of its sample; the goal
  // holds every launch's first call on the window's thread, and the median
  // of the other figures.
  enum class Held { none, median, every };
  bool ok = true;
  const auto cell = [&](const std::vector<double>& sample, Held held) {
    std::vector<double> v = sample;
    std::sort(v.begin(), v.end());
    if (v.empty()) return std::string("-");
    const double median = v[v.size() / 2];
    const bool over = (held == Held::every && v.back() > kGoalMs) || (held == Held::median && median > kGoalMs);
    if (over) ok = false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f [%.2f-%.2f]%s", median, v.front(), v.back(), over ? " OVER" : "");
    return std::string(buf);
  };
  std::printf(
      "\ninline commands (10,000 history records, 1,000 notes, 60,000 activity events; goal %.0f ms each, "
      "median [least-greatest]), activity index in place\n",
      kGoalMs);
  std::printf("  %-44s %-30s %-30s %-30s %-30s\n", "command", "first: thread [ms]", "first: answer", "later: thread",
              "later: answer");
  for (const auto& cmd : commands)
    std::printf("  %-44s %-30s %-30s %-30s %-30s\n", cmd.c_str(), cell(firsts.thread.at(cmd), Held::every).c_str(),
                cell(firsts.answer.at(cmd), Held::median).c_str(), cell(laters.thread.at(cmd), Held::median).c_str(),
                cell(laters.answer.at(cmd), Held::median).c_str());
  std::printf(
      "\nfirst calls on an activity folder without its day-log index: the window's thread (goal %.0f ms, every "
      "launch) and the answer (no goal)\n",
      kGoalMs);
  std::printf("  %-44s %-26s %-26s %-26s\n", "command", "launch", "window's thread [ms]", "answer [ms]");
  for (const auto& cmd : commands)
    for (const auto& [name, t] : {std::pair<const char*, const Times*>{"first", &unindexed_first},
                                  {"first, later calls", &unindexed_later},
                                  {"second", &unindexed_second},
                                  {"second, first one killed", &after_killed}})
      std::printf("  %-44s %-26s %-26s %-26s\n", cmd.c_str(), name, cell(t->thread.at(cmd), Held::every).c_str(),
                  cell(t->answer.at(cmd), Held::none).c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}
