// A grown activity folder in the stored forms the capture and the episode
// store write: day logs of events with their pictures, episodes in the day
// logs of their start days, and the migration marker, so a run of
// `dovize-headless` finds it as it would after weeks of captures.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/local_date.hpp"
#include "memory/memory_test_support.hpp"

namespace dovize::testing {

struct SeededEpisode {
  std::string id;
  std::string day;  // the day log it is in
  std::vector<std::string> event_ids;
};

// `days` days of `per_day` episodes of three captures each, oldest first.
inline std::vector<SeededEpisode> seed_activity(const std::filesystem::path& data, int days, int per_day) {
  namespace fs = std::filesystem;
  const fs::path root = data / "memory" / ".veziz-avovaz";
  const int64_t start = 1772366400000;  // 2026-03-01 12:00 UTC
  std::vector<SeededEpisode> out;
  std::map<std::string, std::string> event_logs, episode_logs;
  const char* apps[] = {"Code", "Lark", "Firefox"};
  for (int d = 0; d < days; ++d)
    for (int k = 0; k < per_day; ++k) {
      const std::string app = apps[k % 3];
      const int64_t at = start + d * 86'400'000LL + k * 600'000LL;
      SeededEpisode ep{app + ":" + std::to_string(at), local_date_text(at), {}};
      for (int i = 0; i < 3; ++i) {
        const int64_t ts = at + i * 1000;
        const std::string id = "evt-" + std::to_string(d) + "-" + std::to_string(k) + "-" + std::to_string(i);
        nlohmann::ordered_json e;
        e["id"] = id;
        e["timestamp_ms"] = ts;
        e["trigger"] = "click";
        e["app"] = app;
        e["screenshot_path"] = "memory/.veziz-avovaz/assets/" + id + ".jpg";
        e["thumb_path"] = "memory/.veziz-avovaz/thumbs/" + id + ".jpg";
        e["width"] = 10;
        e["height"] = 10;
        e["file_size"] = 3;
        e["draft_related"] = false;
        event_logs[local_date_text(ts)] += e.dump() + "\n";
        write_file_text(root / "assets" / (id + ".jpg"), "jpg");
        write_file_text(root / "thumbs" / (id + ".jpg"), "jpg");
        ep.event_ids.push_back(id);
      }
      nlohmann::ordered_json line;
      line["id"] = ep.id;
      line["activity_key"] = app;
      line["app"] = app;
      line["start_ms"] = at;
      line["end_ms"] = at + 2000;
      line["event_ids"] = ep.event_ids;
      line["status"] = "closed";
      line["closed_reason"] = "boundary";
      episode_logs[ep.day] += line.dump() + "\n";
      out.push_back(std::move(ep));
    }
  for (const auto& [day, text] : event_logs) write_file_text(root / "events" / (day + ".jsonl"), text);
  for (const auto& [day, text] : episode_logs) write_file_text(root / "episodes" / (day + ".jsonl"), text);
  write_file_text(root / "episodes" / ".legacy-migrated.json", "{\"version\":1}\n");
  return out;
}

// The folder as a version before the episode store left it: no migration
// marker, and the episode logs of every other day gone (their captures
// still logged, the first episode of each such day with a learning summary
// and its run's record, as learning left them), so that a start migrates: it
// keeps the episodes there are, rebuilds the learnt ones under their ids and
// builds the others from the captures. The ids of the episodes that come
// back as they were.
inline std::set<std::string> forget_episode_migration(const std::filesystem::path& data,
                                                      const std::vector<SeededEpisode>& seeded) {
  namespace fs = std::filesystem;
  const fs::path root = data / "memory" / ".veziz-avovaz";
  fs::remove(root / "episodes" / ".legacy-migrated.json");
  std::set<std::string> days;
  for (const auto& ep : seeded) days.insert(ep.day);
  std::set<std::string> gone_days, same;
  bool keep = true;
  for (const auto& day : days) {
    if (!keep) {
      gone_days.insert(day);
      fs::remove(root / "episodes" / (day + ".jsonl"));
    }
    keep = !keep;
  }
  std::set<std::string> summarised_days;
  for (const auto& ep : seeded) {
    if (!gone_days.count(ep.day)) {
      same.insert(ep.id);
      continue;
    }
    if (!summarised_days.insert(ep.day).second) continue;
    const std::string stem = "summary-" + ep.day;
    write_file_text(root / "agent" / "summaries" / (stem + ".md"),
                    "---\nepisode_id: \"" + ep.id + "\"\n---\nWhat was learnt.\n");
    write_file_text(root / "agent" / "runs" / (stem + ".json"),
                    R"({"run_id":"run-)" + ep.day + R"(","status":"completed","input_stats":{"events_total":)" +
                        std::to_string(ep.event_ids.size()) + "}}");
    same.insert(ep.id);
  }
  return same;
}

// The ids of an episode list's answer, in its order.
inline std::vector<std::string> listed_ids(const nlohmann::ordered_json& answer) {
  std::vector<std::string> ids;
  if (answer.contains("ok") && answer["ok"].is_array())
    for (const auto& e : answer["ok"]) ids.push_back(e.value("id", ""));
  return ids;
}

}  // namespace dovize::testing
