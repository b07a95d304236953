#include "veziz_avovaz/episodes/episode_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_lines.hpp"
#include "core/json/record.hpp"
#include "core/local_date.hpp"
#include "core/os_error.hpp"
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

void sort_by_start(std::vector<StoredEpisode>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StoredEpisode& a, const StoredEpisode& b) { return a.start_ms < b.start_ms; });
}

// A day log's text: its entries as sorted, one line each.
std::string day_log_text(const std::vector<StoredEpisode>& sorted) {
  std::string text;
  for (const auto& e : sorted) {
    text += json::to_text(e);
    text += '\n';
  }
  return text;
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

std::string local_day_of_ms(int64_t ms) { return local_date_text(ms); }

namespace {

// A day log's episodes and the text they were read from.
struct ReadLog {
  std::vector<StoredEpisode> episodes;
  std::string text;
  bool skipped_lines = false;  // a line that is not blank held no episode
};

// Reads a day log for a writer, each line on its own: a line that holds no
// episode is skipped with a warning, and the others are still read.
Result<ReadLog> read_episode_log(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return err(os_error_text(ec));
    return ReadLog{};
  }
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  ReadLog out;
  for (std::string_view line : json_lines_of(*text)) {
    std::optional<std::string> fault;
    if (auto why = unparsed_line_fault(line)) {
      if (*why == kBlankLine) continue;
      fault = std::string(*why);
    } else if (auto episode = json::from_text<StoredEpisode>(line)) {
      out.episodes.push_back(std::move(*episode));
      continue;
    } else {
      fault = std::move(episode).error();
    }
    out.skipped_lines = true;
    warn_skipped_line(path, *fault);
  }
  out.text = std::move(*text);
  return out;
}

// A day log that held lines that are no episode is kept beside the store,
// under its name and ".broken-" and the time, before it is replaced or
// removed: what the lines held is never lost to a rewrite. The name does not
// end in ".jsonl", so no reader takes it for a day log.
Status keep_damaged_log_aside(const fs::path& path, const ReadLog& log) {
  if (!log.skipped_lines) return {};
  const std::string base =
      path.filename().string() + ".broken-" + std::to_string(SystemClock::instance().unix_millis());
  for (int n = 0;; ++n) {
    const fs::path aside = path.parent_path() / (n ? base + "-" + std::to_string(n) : base);
    if (::link(path.c_str(), aside.c_str()) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return {};
    // A file system without hard links: a copy of what was read.
    AtomicWriteOptions once;
    once.no_replace = true;
    auto copied = write_file_atomic(aside, log.text, once);
    if (copied) return {};
    return err("Failed to keep damaged episode log aside: " + copied.error());
  }
}

// Replaces a day log with the sorted entries; one that held lines that are
// no episode is kept aside first.
Status replace_day_log(const fs::path& path, const ReadLog& old, const std::vector<StoredEpisode>& sorted) {
  DOVIZE_TRY(keep_damaged_log_aside(path, old));
  return write_file_atomic(path, day_log_text(sorted));
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::vector<StoredEpisode>> read_episode_log_file(const fs::path& path) {
  DOVIZE_TRY_ASSIGN(auto log, read_episode_log(path));
  return std::move(log.episodes);
}

Result<std::vector<StoredEpisode>> load_episode_logs(const fs::path& data_dir) {
  DOVIZE_TRY_ASSIGN(auto parts, load_episode_log_parts(data_dir, kUnlimitedRead));
  std::vector<StoredEpisode> out;
  for (const auto& part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Status upsert_episode(const fs::path& data_dir, const StoredEpisode& episode) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  const fs::path path = episodes_dir(data_dir) / (local_day_of_ms(episode.start_ms) + ".jsonl");
  DOVIZE_TRY_ASSIGN(auto log, read_episode_log(path));
  std::vector<StoredEpisode> entries = log.episodes;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const StoredEpisode& e) { return e.id == episode.id; });
  if (it != entries.end())
    *it = episode;
  else
    entries.push_back(episode);
  sort_by_start(entries);
  return replace_day_log(path, log, entries);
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

Result<EpisodeLogsChange> EpisodeLogsChange::stage(const fs::path& data_dir, const std::vector<StoredEpisode>& episodes,
                                                   const CancelToken* stop) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  const fs::path dir = episodes_dir(data_dir);
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  // What a change left staged when the process ended before its commit:
  // taken again where this change would write it byte for byte, removed
  // otherwise.
  std::set<fs::path> left;
  {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.ends_with(kStagedSuffix)) left.insert(it->path());
    }
  }
  const auto remove_left = [&] {
    for (const auto& p : left) {
      std::error_code gone;
      fs::remove(p, gone);
    }
  };
  // Grouped by start day, each day sorted by start (list order between
  // equal starts).
  std::map<std::string, std::vector<StoredEpisode>> days;
  for (const auto& e : episodes) days[local_day_of_ms(e.start_ms)].push_back(e);
  EpisodeLogsChange change;
  change.data_dir_ = data_dir;
  change.episodes_ = episodes;
  std::set<fs::path> targets;
  for (auto& [day, entries] : days) {
    if (stop && stop->is_cancelled()) {
      // What is staged stays for the change that goes on from here.
      change.staged_.clear();
      return err(std::string(kChangeStopped));
    }
    sort_by_start(entries);
    const fs::path target = dir / (day + ".jsonl");
    targets.insert(target);
    DOVIZE_TRY_ASSIGN(auto old, read_episode_log(target));
    // A day whose log already holds these episodes in this order is left as
    // it is.
    if (old.episodes == entries) continue;
    DOVIZE_TRY(keep_damaged_log_aside(target, old));
    const fs::path staged = dir / ("." + day + ".jsonl" + std::string(kStagedSuffix));
    const std::string text = day_log_text(entries);
    if (left.erase(staged)) {
      auto before = read_file(staged);
      if (before && *before == text) {
        change.staged_.push_back({staged, target});
        continue;
      }
    }
    if (auto written = write_file_atomic(staged, text); !written) {
      change.discard();
      remove_left();
      return std::move(written).take_error();
    }
    change.staged_.push_back({staged, target});
  }
  remove_left();
  for (const auto& f : files) {
    if (targets.count(f)) continue;
    DOVIZE_TRY_ASSIGN(auto old, read_episode_log(f));
    DOVIZE_TRY(keep_damaged_log_aside(f, old));
    change.obsolete_.push_back(f);
  }
  return change;
}

Status EpisodeLogsChange::commit() {
  auto guard = episode_store_lock();
  const fs::path dir = episodes_dir(data_dir_);
  while (!staged_.empty()) {
    const auto& [staged, target] = staged_.front();
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      Status failed = err(last_os_error_text());
      discard();
      return failed;
    }
    staged_.erase(staged_.begin());
  }
  sync_folder(dir);
  // Only now that every replacement is in place do logs go.
  for (const auto& f : obsolete_) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) return err(os_error_text(ec));
  }
  obsolete_.clear();
  sync_folder(dir);
  return sync_current_episode(data_dir_, episodes_);
}

void EpisodeLogsChange::discard() {
  for (const auto& s : staged_) {
    std::error_code ec;
    fs::remove(s.staged, ec);
  }
  staged_.clear();
  obsolete_.clear();
}

EpisodeLogsChange::~EpisodeLogsChange() { discard(); }

Status rewrite_episode_logs(const fs::path& data_dir, const std::vector<StoredEpisode>& episodes,
                            const CancelToken* stop) {
  auto guard = episode_store_lock();
  DOVIZE_TRY_ASSIGN(auto change, EpisodeLogsChange::stage(data_dir, episodes, stop));
  return change.commit();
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
