#include "veziz_avovaz/episodes/episode_store.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json/record.hpp"
#include "core/local_date.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/keys.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCurrentFile = "current.json";
constexpr int64_t kBoundaryGapMs = 180000;
constexpr int64_t kFocusGapMs = 30000;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

fs::path current_episode_path(const fs::path& data_dir) { return episodes_dir(data_dir) / kCurrentFile; }

Status make_episodes_dir(const fs::path& data_dir) { return create_activity_dir(episodes_dir(data_dir)); }

Status write_day_log(const fs::path& path, std::vector<StoredEpisode> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StoredEpisode& a, const StoredEpisode& b) { return a.start_ms < b.start_ms; });
  std::string text;
  for (const auto& e : entries) {
    text += json::to_text(e);
    text += '\n';
  }
  return write_file_atomic(path, text);
}

// Of the episodes whose status is exactly "open", the one with the greatest
// end; the later one on a tie.
const StoredEpisode* latest_open(const std::vector<StoredEpisode>& episodes) {
  const StoredEpisode* best = nullptr;
  for (const auto& e : episodes)
    if (e.status == "open" && (!best || e.end_ms >= best->end_ms)) best = &e;
  return best;
}

Result<std::optional<StoredEpisode>> read_current(const fs::path& data_dir) {
  const fs::path path = current_episode_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return err(os_error_text(ec));
    return std::optional<StoredEpisode>{};
  }
  auto text = read_utf8_file(path);
  if (!text) return std::move(text).take_error();
  auto episode = json::from_text<StoredEpisode>(*text);
  if (!episode) return std::move(episode).take_error();
  return std::optional<StoredEpisode>(std::move(*episode));
}

// Applies `change` to the first episode with that id, then stores it and
// re-derives current.json; an unknown id writes nothing.
template <class Change>
Status change_episode(const fs::path& data_dir, std::string_view id, Change change) {
  auto guard = episode_store_lock();
  auto episodes = load_episode_logs(data_dir);
  if (!episodes) return std::move(episodes).take_error();
  auto it = std::find_if(episodes->begin(), episodes->end(), [&](const StoredEpisode& e) { return e.id == id; });
  if (it == episodes->end()) return {};
  change(*it);
  DOVIZE_TRY(upsert_episode(data_dir, *it));
  return sync_current_episode(data_dir, *episodes);
}

nlohmann::ordered_json parse_ordered(const std::string& text) { return nlohmann::ordered_json::parse(text); }

}  // namespace

std::unique_lock<std::recursive_mutex> episode_store_lock() {
  static std::recursive_mutex mu;
  return std::unique_lock(mu);
}

fs::path episodes_dir(const fs::path& data_dir) { return veziz_avovaz_dir(data_dir) / "episodes"; }

std::string local_day_of_ms(int64_t ms) { return local_date_text(ms); }

namespace {

// A day log's episodes and the text they were read from.
struct ReadLog {
  std::vector<StoredEpisode> episodes;
  std::string text;
};

// Reads a day log; a line also found in `before` (a reading of an earlier
// version of the file) takes that reading's episode instead of being parsed
// again.
Result<ReadLog> read_episode_log(const fs::path& path, const ReadLog* before) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return err(os_error_text(ec));
    return ReadLog{};
  }
  auto text = read_utf8_file(path);
  if (!text) return std::move(text).take_error();
  auto each_line = [](std::string_view rest, auto&& use) -> Status {
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (unicode::is_blank(line)) continue;
      DOVIZE_TRY(use(line));
    }
    return {};
  };
  std::unordered_map<std::string_view, size_t> known;
  if (before) {
    size_t n = 0;
    (void)each_line(before->text, [&](std::string_view line) -> Status {
      known.try_emplace(line, n++);
      return {};
    });
  }
  ReadLog out;
  DOVIZE_TRY(each_line(*text, [&](std::string_view line) -> Status {
    if (auto it = known.find(line); it != known.end() && it->second < before->episodes.size()) {
      out.episodes.push_back(before->episodes[it->second]);
      return {};
    }
    auto episode = json::from_text<StoredEpisode>(line);
    if (!episode) return std::move(episode).take_error();
    out.episodes.push_back(std::move(*episode));
    return {};
  }));
  out.text = std::move(*text);
  return out;
}

}  // namespace

Result<std::vector<StoredEpisode>> read_episode_log_file(const fs::path& path) {
  DOVIZE_TRY_ASSIGN(auto log, read_episode_log(path, nullptr));
  return std::move(log.episodes);
}

Result<EpisodeParts> load_episode_log_parts(const fs::path& data_dir) {
  const fs::path dir = episodes_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) return err(os_error_text(ec));
    return EpisodeParts{};
  }
  auto files = list_day_logs(dir);
  if (!files) return std::move(files).take_error();
  // Each log as last read, while its file's stamp holds; a log read again
  // parses only the lines that are new to it.
  struct Kept {
    FileStamp stamp;
    bool settled = false;
    std::shared_ptr<const ReadLog> log;
    std::shared_ptr<const std::vector<StoredEpisode>> episodes;
  };
  static std::unordered_map<std::string, Kept> kept;
  auto guard = episode_store_lock();
  EpisodeParts out;
  std::set<std::string> listed;
  for (const auto& f : *files) {
    const std::string key = f.string();
    listed.insert(key);
    const auto stamp = file_stamp(f);
    auto it = kept.find(key);
    if (stamp && it != kept.end() && it->second.settled && it->second.stamp == *stamp) {
      out.push_back(it->second.episodes);
      continue;
    }
    std::shared_ptr<const ReadLog> before;
    if (it != kept.end()) {
      before = std::move(it->second.log);
      kept.erase(it);
    }
    auto read = read_episode_log(f, before.get());
    if (!read) return std::move(read).take_error();
    auto log = std::make_shared<const ReadLog>(std::move(*read));
    // The episodes share the reading's life.
    std::shared_ptr<const std::vector<StoredEpisode>> episodes(log, &log->episodes);
    out.push_back(episodes);
    if (stamp) kept[key] = Kept{*stamp, file_stamp_settled(*stamp), std::move(log), std::move(episodes)};
  }
  std::erase_if(kept, [&](const auto& entry) {
    return fs::path(entry.first).parent_path() == dir && !listed.count(entry.first);
  });
  return out;
}

Result<std::vector<StoredEpisode>> load_episode_logs(const fs::path& data_dir) {
  DOVIZE_TRY_ASSIGN(auto parts, load_episode_log_parts(data_dir));
  std::vector<StoredEpisode> out;
  for (const auto& part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Status upsert_episode(const fs::path& data_dir, const StoredEpisode& episode) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  const fs::path path = episodes_dir(data_dir) / (local_day_of_ms(episode.start_ms) + ".jsonl");
  auto entries = read_episode_log_file(path);
  if (!entries) return std::move(entries).take_error();
  auto it = std::find_if(entries->begin(), entries->end(), [&](const StoredEpisode& e) { return e.id == episode.id; });
  if (it != entries->end())
    *it = episode;
  else
    entries->push_back(episode);
  return write_day_log(path, std::move(*entries));
}

Status write_current_episode(const fs::path& data_dir, const StoredEpisode& episode) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  return write_file_atomic(current_episode_path(data_dir), json::to_text(episode));
}

Status clear_current_episode(const fs::path& data_dir) {
  auto guard = episode_store_lock();
  std::error_code ec;
  fs::remove(current_episode_path(data_dir), ec);
  if (ec) return err(os_error_text(ec));
  return {};
}

Status sync_current_episode(const fs::path& data_dir, const std::vector<StoredEpisode>& episodes) {
  auto guard = episode_store_lock();
  if (const StoredEpisode* open = latest_open(episodes)) return write_current_episode(data_dir, *open);
  return clear_current_episode(data_dir);
}

Status rewrite_episode_logs(const fs::path& data_dir, const std::vector<StoredEpisode>& episodes) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  const fs::path dir = episodes_dir(data_dir);
  auto files = list_day_logs(dir);
  if (!files) return std::move(files).take_error();
  for (const auto& f : *files) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) return err(os_error_text(ec));
  }
  // Groups in order of first appearance; each day's order is its list order
  // until the stable sort by start.
  std::map<std::string, std::vector<StoredEpisode>> days;
  for (const auto& e : episodes) days[local_day_of_ms(e.start_ms)].push_back(e);
  for (auto& [day, entries] : days) DOVIZE_TRY(write_day_log(dir / (day + ".jsonl"), std::move(entries)));
  return sync_current_episode(data_dir, episodes);
}

Result<RecordedEpisodeEvent> record_episode_event(const fs::path& data_dir, const VezizAvovazEvent& event) {
  auto guard = episode_store_lock();
  auto episodes = load_episode_logs(data_dir);
  if (!episodes) return std::move(episodes).take_error();
  const std::string key = activity_key_of_event(event);

  auto from_file = read_current(data_dir);
  if (!from_file) return std::move(from_file).take_error();
  std::optional<StoredEpisode> current = std::move(*from_file);
  if (!current)
    if (const StoredEpisode* open = latest_open(*episodes)) current = *open;

  std::optional<ClosedEpisode> closed;
  if (current) {
    const int64_t gap = saturating_sub(event.timestamp_ms, current->end_ms);
    const bool boundary = key != current->activity_key || gap > kBoundaryGapMs ||
                          (event.trigger == VezizAvovazTrigger::window_focus && gap >= kFocusGapMs);
    if (boundary) {
      current->status = "closed";
      current->closed_reason = "boundary";
      DOVIZE_TRY(upsert_episode(data_dir, *current));
      DOVIZE_TRY(clear_current_episode(data_dir));
      closed = ClosedEpisode{current->id, "closed", std::string("boundary"), current->end_ms};
      current.reset();
    }
  }
  if (!current) {
    StoredEpisode fresh;
    fresh.id = key + ":" + std::to_string(event.timestamp_ms);
    fresh.activity_key = key;
    fresh.app = event.app;
    fresh.start_ms = event.timestamp_ms;
    fresh.end_ms = event.timestamp_ms;
    fresh.status = "open";
    current = std::move(fresh);
  }
  if (std::find(current->event_ids.begin(), current->event_ids.end(), event.id) == current->event_ids.end())
    current->event_ids.push_back(event.id);
  current->end_ms = event.timestamp_ms;

  DOVIZE_TRY(upsert_episode(data_dir, *current));
  DOVIZE_TRY(write_current_episode(data_dir, *current));
  return RecordedEpisodeEvent{event, std::move(*current), std::move(closed)};
}

Status close_episode(const fs::path& data_dir, std::string_view episode_id, std::string_view reason) {
  return change_episode(data_dir, episode_id, [&](StoredEpisode& e) {
    if (e.status == "open") e.status = "closed";
    e.closed_reason = std::string(reason);
  });
}

Status set_episode_learning_state(const fs::path& data_dir, std::string_view episode_id, std::string_view status,
                                  const std::optional<std::string>& run_id,
                                  const std::optional<std::string>& summary_uri) {
  return change_episode(data_dir, episode_id, [&](StoredEpisode& e) {
    e.status = std::string(status);
    if (run_id) e.run_id = run_id;
    if (summary_uri) e.summary_uri = summary_uri;
  });
}

std::string episode_event_update_json(const RecordedEpisodeEvent& recorded) {
  const StoredEpisode& e = recorded.episode;
  nlohmann::ordered_json out;
  out["kind"] = "event";
  out["episode_id"] = e.id;
  out["activity_key"] = e.activity_key;
  out["app"] = e.app;
  out["start_ms"] = e.start_ms;
  out["end_ms"] = e.end_ms;
  out["event_ids"] = e.event_ids;
  out["status"] = e.status;
  if (e.closed_reason) out["closed_reason"] = *e.closed_reason;
  if (e.run_id) out["run_id"] = *e.run_id;
  if (e.summary_uri) out["summary_uri"] = *e.summary_uri;
  out["event"] = parse_ordered(veziz_avovaz_event_to_json(recorded.event));
  if (const auto& c = recorded.closed_episode) {
    nlohmann::ordered_json closed;
    closed["id"] = c->id;
    closed["status"] = c->status;
    if (c->closed_reason) closed["closed_reason"] = *c->closed_reason;
    closed["end_ms"] = c->end_ms;
    out["closed_episode"] = std::move(closed);
  }
  return out.dump();
}

}  // namespace dovize::veziz_avovaz
