// The commands that run inline on the window's thread, over a heavy user's
// data: 10,000 history records, 1,000 notes and 60,000 activity events, in
// the forms their writers leave them (support/*_data.hpp).
//
// dovize-headless is started on that data three times; after each
// "backend-ready", every inline command of the command table that takes no
// destructive action is called once (the launch's first call of each, in
// the table's order), then nine times more, each timed from its command line
// written to its answer read. Per command: the median of the three first
// calls and the median of the later ones, beside the goal of 16 ms, a frame
// of the window: a figure over it fails the run.
#include "commands/golden_list.hpp"
#include "support/activity_data.hpp"
#include "support/bench_home.hpp"
#include "support/headless_child.hpp"
#include "support/history_data.hpp"
#include "support/notes_data.hpp"
#include "support/percentile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bench::ms_since;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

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
  // The answer's value ("ok" or "err") and the time from the line written
  // to the answer read.
  Json call(const std::string& cmd, const Json& args, double& ms) {
    const int id = next_id_++;
    Json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    std::string answer;
    const auto t = Clock::now();
    child_.write_line(line.dump());
    const bool got = child_.read_line("{\"id\":" + std::to_string(id) + ",", answer);
    ms = ms_since(t);
    if (!got) {
      std::fprintf(stderr, "no answer to %s\n", cmd.c_str());
      return nullptr;
    }
    Json parsed = Json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed.contains("ok") ? parsed["ok"] : parsed["err"];
  }

 private:
  bench::HeadlessChild child_;
  int next_id_ = 1;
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
  // their own (which also makes the episodes of the older data, once), so
  // that every timed call below is its launch's first.
  std::map<std::string, Json> args;
  {
    Launch probe(home);
    double unused = 0;
    const Json episodes = probe.call("list_veziz_avovaz_episodes", {{"limit", 5}}, unused);
    const Json events = probe.call("list_veziz_avovaz_events", {{"limit", 5}}, unused);
    args = arguments_of(episodes, events);
  }
  std::map<std::string, std::vector<double>> firsts, laters;
  for (int launch = 0; launch < kLaunches; ++launch) {
    Launch app(home);
    for (const auto& cmd : commands) {
      double ms = 0;
      app.call(cmd, args.count(cmd) ? args[cmd] : Json::object(), ms);
      firsts[cmd].push_back(ms);
    }
    for (int r = 0; r < kLaterCalls; ++r)
      for (const auto& cmd : commands) {
        double ms = 0;
        app.call(cmd, args.count(cmd) ? args[cmd] : Json::object(), ms);
        laters[cmd].push_back(ms);
      }
  }

  bool ok = true;
  std::printf("\ninline commands (10,000 history records, 1,000 notes, 60,000 activity events; goal %.0f ms each)\n",
              kGoalMs);
  std::printf("  %-44s %-22s %-22s\n", "command", "first call [ms]", "later calls [ms]");
  for (const auto& cmd : commands) {
    const double first = bench::percentile(firsts[cmd], 0.5);
    const double later = bench::percentile(laters[cmd], 0.5);
    const bool over = first > kGoalMs || later > kGoalMs;
    if (over) ok = false;
    std::printf("  %-44s %-22.2f %-22.2f%s\n", cmd.c_str(), first, later, over ? " OVER" : "");
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
