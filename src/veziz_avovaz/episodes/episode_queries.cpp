/*
 * Joins stored episodes with their captured events to answer listings and lookups, builds episodes
 * from older data once, and deletes episodes. A read first looks for the marker file: with it,
 * only the wanted episodes are taken from the day logs; without it, load_episode_parts takes them
 * all and migrates. The chosen episodes then go through an EventLookup, which yields either view
 * values or ready JSON text, and both forms follow the same rules. The store's lock is recursive
 * and is held across migration and deletion, so their nested steps see one state of the folder.
 */
#include "veziz_avovaz/episodes/episode_queries.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/read_budget.hpp"
#include "core/atomic_file.hpp"
#include "core/json/record.hpp"
#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/keys.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

// Only the presence of this file is tested; its text is not read back here.
constexpr std::string_view kMarkerFile = ".legacy-migrated.json";
constexpr std::string_view kMarkerText = "{\"version\":1}\n";

// What the migration reads of a stored learning run.
struct RunInputStatsSnapshot {
  // Zero, which is also the default, puts no limit on the events a summary may claim.
  uint64_t events_total = 0;
};
const json::Record<RunInputStatsSnapshot>& describe_json(json::Tag<RunInputStatsSnapshot>) {
  static const json::Record<RunInputStatsSnapshot> record{
      "RunInputStats", json::field("events_total", &RunInputStatsSnapshot::events_total, json::kOrDefault)};
  return record;
}

// What a run leaves out is filled in by build_legacy_episodes; a missing status, for example,
// becomes "completed".
struct RunSnapshot {
  std::optional<std::string> run_id;
  std::optional<std::string> status;
  std::optional<std::string> summary_uri;
  std::optional<RunInputStatsSnapshot> input_stats;
};
const json::Record<RunSnapshot>& describe_json(json::Tag<RunSnapshot>) {
  using R = RunSnapshot;
  static const json::Record<R> record{"RunSnapshot", json::field("run_id", &R::run_id, json::kOrDefault),
                                      json::field("status", &R::status, json::kOrDefault),
                                      json::field("summary_uri", &R::summary_uri, json::kOrDefault),
                                      json::field("input_stats", &R::input_stats, json::kOrDefault)};
  return record;
}

// The stem is the file name without its extension; it also names the run's JSON file and the
// default summary_uri. start_ms is the number after the last colon of episode_id.
struct LegacySummary {
  std::string episode_id;
  std::string stem;
  int64_t start_ms = 0;
};

fs::path agent_dir(const fs::path& data_dir) { return veziz_avovaz_dir(data_dir) / "agent"; }

// False means either absent or unknown, so a caller must look at `error` before it takes the path
// as missing. A path that does not exist is no error.
bool exists_or_error(const fs::path& p, Status& error) {
  std::error_code ec;
  const bool found = fs::exists(p, ec);
  if (ec) error = err(os_error_text(ec));
  return found;
}

// The episode id of a summary's front matter, none when it has no usable one.
std::optional<std::string> front_matter_episode_id(std::string_view text) {
  bool inside = false;
  while (true) {
    const size_t nl = text.find('\n');
    // With no newline left, nl is npos and the line is the whole remainder, so a last line without
    // a line end is still examined before the loop gives up.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    if (line == "---") {
      // The second "---" closes the front matter, so an episode_id in the body of the summary is
      // not picked up.
      if (inside) return std::nullopt;
      inside = true;
    } else if (inside && line.starts_with("episode_id:")) {
      // The prefix "episode_id:" is 11 characters long. Quotes are stripped from both ends, so
      // `episode_id: "mail:5"` gives mail:5.
      std::string_view id = unicode::trim(line.substr(11));
      while (!id.empty() && id.front() == '"') id.remove_prefix(1);
      while (!id.empty() && id.back() == '"') id.remove_suffix(1);
      return std::string(id);
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

// Takes the whole text or nothing: "+12" gives 12, while "", "12a" and a number beyond 64 bits
// give none. The plus is removed by hand because from_chars does not accept it.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing folder gives an empty list and a file without a usable id is skipped, but a folder or
// summary that cannot be read fails the whole call, so the migration does not go on with part of
// the summaries.
Result<std::vector<LegacySummary>> legacy_summaries(const fs::path& data_dir) {
  std::vector<LegacySummary> out;
  const fs::path dir = agent_dir(data_dir) / "summaries";
  Status error;
  if (!exists_or_error(dir, error)) {
    if (!error) return std::move(error).take_error();
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec));
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    const std::string stem = p.stem().string();
    // The stem becomes part of the stored summary_uri, which is written as JSON text and so has to
    // be valid UTF-8.
    if (!unicode::is_valid_utf8(stem)) continue;
    auto text = read_file(p);
    if (!text) return std::move(text).take_error();
    auto id = front_matter_episode_id(*text);
    if (!id) continue;
    // The last colon is the one that counts, since the key may hold colons itself:
    // "mail:inbox:1700" has the key "mail:inbox" and the start 1700.
    const size_t colon = id->rfind(':');
    if (colon == std::string::npos) continue;
    auto start = parse_i64(std::string_view(*id).substr(colon + 1));
    if (!start) continue;
    out.push_back({std::move(*id), stem, *start});
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; without
  // this test a listing cut short would pass as complete.
  if (ec) return err(os_error_text(ec));
  // Directory order is unspecified, and the earlier summary gets first pick of the events, so the
  // order is fixed here by start and then by id.
  std::sort(out.begin(), out.end(), [](const LegacySummary& a, const LegacySummary& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.episode_id < b.episode_id;
  });
  return out;
}

// The run file only adds detail: when it is absent or does not parse, the summary still makes an
// episode with default values.
std::optional<RunSnapshot> read_run_snapshot(const fs::path& data_dir, const std::string& stem) {
  auto text = read_file(agent_dir(data_dir) / "runs" / (stem + ".json"));
  if (!text) return std::nullopt;
  auto snapshot = json::from_text<RunSnapshot>(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

// The stored events an episode names, in time order (then by id).
std::vector<KeptEvent> view_events(const StoredEpisode& episode, const EventLookup& find) {
  std::vector<KeptEvent> out;
  for (const auto& id : episode.event_ids)
    if (auto kept = find(id)) out.push_back(*kept);
  std::stable_sort(out.begin(), out.end(), [](const KeptEvent& a, const KeptEvent& b) {
    return a.timestamp_ms != b.timestamp_ms ? a.timestamp_ms < b.timestamp_ms : a.id < b.id;
  });
  return out;
}

// episode_view with the events as kept.
EpisodeView view_with(const StoredEpisode& episode, const std::vector<KeptEvent>& events) {
  EpisodeView v;
  v.id = episode.id;
  v.activity_key = episode.activity_key;
  v.app = episode.app;
  v.start_ms = episode.start_ms;
  v.end_ms = episode.end_ms;
  v.event_ids = episode.event_ids;
  v.status = episode.status;
  v.closed_reason = episode.closed_reason;
  v.run_id = episode.run_id;
  v.summary_uri = episode.summary_uri;
  // Needs a lookup that fills in `event`, as LookupParts::events asks for; the events are copied,
  // so the view outlives the lookup.
  for (const auto& k : events) v.events.push_back(*k.event);
  if (!v.events.empty()) {
    v.event_ids.clear();
    for (const auto& e : v.events) v.event_ids.push_back(e.id);
    // front and back are the earliest and the latest event only because view_events has sorted
    // them.
    v.start_ms = std::min(v.events.front().timestamp_ms, episode.start_ms);
    v.end_ms = std::max(v.events.back().timestamp_ms, episode.end_ms);
  }
  return v;
}

// Writes the comma first, so it cannot start an object. The key goes out unescaped and must need
// no escaping; the value is escaped.
void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out.append(key);
  out += "\":";
  json::append_escaped(out, value);
}

// episode_view_json of the view of `episode`, written from the kept texts.
void append_view_text(std::string& out, const StoredEpisode& episode, const std::vector<KeptEvent>& events) {
  int64_t start = episode.start_ms, end = episode.end_ms;
  if (!events.empty()) {
    start = std::min(events.front().timestamp_ms, start);
    end = std::max(events.back().timestamp_ms, end);
  }
  out += "{\"id\":";
  json::append_escaped(out, episode.id);
  append_text_member(out, "activity_key", episode.activity_key);
  append_text_member(out, "app", episode.app);
  out += ",\"start_ms\":" + std::to_string(start) + ",\"end_ms\":" + std::to_string(end) + ",\"event_ids\":[";
  // As in view_with, the stored ids stand in only when no event was found.
  if (events.empty()) {
    for (size_t i = 0; i < episode.event_ids.size(); ++i) {
      if (i) out += ',';
      json::append_escaped(out, episode.event_ids[i]);
    }
  } else {
    for (size_t i = 0; i < events.size(); ++i) {
      if (i) out += ',';
      json::append_escaped(out, events[i].id);
    }
  }
  out += "],\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    // The kept text goes in as it is, so it must be a complete JSON value, and the lookup must
    // have been made with LookupParts::texts.
    out += *events[i].text;
  }
  out += ']';
  append_text_member(out, "status", episode.status);
  // Members without a value are left out, not written as null.
  if (episode.closed_reason) append_text_member(out, "closed_reason", *episode.closed_reason);
  if (episode.run_id) append_text_member(out, "run_id", *episode.run_id);
  if (episode.summary_uri) append_text_member(out, "summary_uri", *episode.summary_uri);
  out += '}';
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. Each event takes its log form by being written to JSON and parsed back.
nlohmann::ordered_json view_value(const EpisodeView& v) {
  nlohmann::ordered_json out;
  out["id"] = v.id;
  out["activity_key"] = v.activity_key;
  out["app"] = v.app;
  out["start_ms"] = v.start_ms;
  out["end_ms"] = v.end_ms;
  out["event_ids"] = v.event_ids;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : v.events) events.push_back(nlohmann::ordered_json::parse(veziz_avovaz_event_to_json(e)));
  out["events"] = std::move(events);
  out["status"] = v.status;
  if (v.closed_reason) out["closed_reason"] = *v.closed_reason;
  if (v.run_id) out["run_id"] = *v.run_id;
  if (v.summary_uri) out["summary_uri"] = *v.summary_uri;
  return out;
}

}  // namespace

// Works in two passes: each older summary claims the events of its key from its start on, then the
// events left over are cut into activity segments. `known` is taken by value because it grows on
// the way, so that an event claimed by one episode is passed over by the later ones.
Result<std::vector<StoredEpisode>> build_legacy_episodes(const fs::path& data_dir, std::set<std::string> known,
                                                         const std::set<std::string>& stored_ids) {
  auto listed = list_recent_events(data_dir, 0, kUnlimitedRead);
  if (!listed) return std::move(listed).take_error();
  std::vector<StoredEpisode> out;
  if (listed->empty()) return out;
  // Oldest first, then by id: the order candidates are taken in.
  std::vector<VezizAvovazEvent> events = std::move(*listed);
  std::stable_sort(events.begin(), events.end(), [](const VezizAvovazEvent& a, const VezizAvovazEvent& b) {
    return a.timestamp_ms != b.timestamp_ms ? a.timestamp_ms < b.timestamp_ms : a.id < b.id;
  });

  auto summaries = legacy_summaries(data_dir);
  if (!summaries) return std::move(summaries).take_error();
  for (const auto& s : *summaries) {
    // An episode stored already (by a migration cut short after it put
    // some logs in place) keeps the captures it holds.
    if (stored_ids.count(s.episode_id)) continue;
    const auto snapshot = read_run_snapshot(data_dir, s.stem);
    // With events_total 3 the summary takes its three earliest matching events. Without a limit it
    // takes every later event of its key, and a later summary of the same key then finds none and
    // makes no episode.
    std::optional<uint64_t> limit;
    if (snapshot && snapshot->input_stats && snapshot->input_stats->events_total > 0)
      limit = snapshot->input_stats->events_total;
    // legacy_summaries lets through only ids with a colon, so rfind finds one here.
    const std::string key = s.episode_id.substr(0, s.episode_id.rfind(':'));
    // These point into `events`, which must not be changed while the summaries are worked through.
    std::vector<const VezizAvovazEvent*> picked;
    for (const auto& e : events) {
      if (limit && picked.size() >= *limit) break;
      if (e.timestamp_ms >= s.start_ms && activity_key_of_event(e) == key && !known.count(e.id)) picked.push_back(&e);
    }
    if (picked.empty()) continue;
    StoredEpisode ep;
    ep.id = s.episode_id;
    ep.activity_key = key;
    ep.app = picked.front()->app;
    ep.start_ms = s.start_ms;
    // The events were gathered in time order from start_ms on, so the last is the latest and the
    // end is not before the start.
    ep.end_ms = picked.back()->timestamp_ms;
    for (const auto* e : picked) {
      ep.event_ids.push_back(e->id);
      known.insert(e->id);
    }
    // What the run recorded wins; the defaults apply only where it is absent or silent.
    ep.status = snapshot && snapshot->status ? *snapshot->status : "completed";
    ep.closed_reason = "legacy_learning_artifact";
    if (snapshot) ep.run_id = snapshot->run_id;
    ep.summary_uri = snapshot && snapshot->summary_uri ? *snapshot->summary_uri : "recall://summary/" + s.stem + ".md";
    out.push_back(std::move(ep));
  }

  // Events are copied here, not moved, and only those that neither a stored episode nor a summary
  // has claimed.
  std::vector<VezizAvovazEvent> rest;
  for (const auto& e : events)
    if (!known.count(e.id)) rest.push_back(e);
  for (auto& seg : episode_activity_segments(std::move(rest))) {
    if (seg.events.empty()) continue;
    StoredEpisode ep;
    ep.id = seg.id;
    ep.activity_key = seg.activity_key;
    ep.app = seg.app;
    ep.start_ms = seg.start_ms;
    ep.end_ms = seg.end_ms;
    for (const auto& e : seg.events) {
      ep.event_ids.push_back(e.id);
      known.insert(e.id);
    }
    ep.status = "closed";
    ep.closed_reason = "legacy_backfill";
    out.push_back(std::move(ep));
  }
  // Summary episodes were added first, and the stable sort keeps them ahead of backfilled ones
  // with the same start.
  std::stable_sort(out.begin(), out.end(),
                   [](const StoredEpisode& a, const StoredEpisode& b) { return a.start_ms < b.start_ms; });
  return out;
}

namespace {

constexpr std::string_view kMigrationStopped = "the migration of older episodes was stopped";

// The stored episodes as kept, migrating older data the first time (a
// one-time rebuild that a read with a budget refuses). A `stop` asked for
// before the migration writes leaves it to a later load.
Result<EpisodeParts> load_episode_parts(const fs::path& data_dir, ReadBudget* budget,
                                        const CancelToken* stop = nullptr) {
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  auto loaded = load_episode_log_parts(data_dir, budget);
  if (!loaded) return std::move(loaded).take_error();
  const fs::path marker = episodes_dir(data_dir) / kMarkerFile;
  Status error;
  if (exists_or_error(marker, error)) return loaded;
  // A failed check must not count as a missing marker, or the migration would run over a store
  // already migrated.
  if (!error) return std::move(error).take_error();

  if (budget) return err(budget->refuse());
  std::vector<StoredEpisode> result;
  for (const auto& part : *loaded) result.insert(result.end(), part->begin(), part->end());
  std::set<std::string> known, stored_ids;
  for (const auto& e : result) {
    known.insert(e.event_ids.begin(), e.event_ids.end());
    stored_ids.insert(e.id);
  }
  // The captures are read log by log, so that a stop ends the reading soon.
  if (stop && !read_every_event_log(data_dir, *stop)) return err(std::string(kMigrationStopped));
  auto legacy = build_legacy_episodes(data_dir, std::move(known), stored_ids);
  if (!legacy) return std::move(legacy).take_error();
  if (stop && stop->is_cancelled()) return err(std::string(kMigrationStopped));
  if (!legacy->empty()) {
    std::set<std::string> ids;
    std::vector<StoredEpisode> merged;
    // Stored episodes come first, so when an older one has the same id, the stored one is kept and
    // the other dropped.
    for (auto* part : {&result, &*legacy})
      for (auto& e : *part)
        if (ids.insert(e.id).second) merged.push_back(std::move(e));
    result = std::move(merged);
  }
  // A folder that cannot be written (read-only, full) still answers what it
  // holds; the migration is stored by a later load that can write.
  Status stored;
  // The merge moved episodes out of `legacy` without shrinking it, so empty() still tells whether
  // there was anything to add.
  if (!legacy->empty()) stored = rewrite_episode_logs(data_dir, result, stop);
  // A stop is reported as an error, whereas any other failed write is only logged and the episodes
  // are still answered from memory.
  if (!stored && stop && stop->is_cancelled()) return err(std::string(kMigrationStopped));
  // Needed for the marker even when there was nothing to migrate and no log was written.
  if (stored) stored = create_activity_dir(episodes_dir(data_dir));
  // Written last: a migration cut short before this leaves no marker, and the next load takes it
  // up again, passing over the episodes already stored.
  if (stored) stored = write_file_atomic(marker, kMarkerText);
  if (!stored) log::warn("[VezizAvovaz] Could not store the episodes of older data: {}", stored.error());
  return EpisodeParts{std::make_shared<const std::vector<StoredEpisode>>(std::move(result))};
}

// The episodes the list shows: latest end first (equal ends in stored
// order), at most `limit` (0: all).
std::vector<const StoredEpisode*> latest_ends(const EpisodeParts& parts, size_t limit) {
  std::vector<std::pair<const StoredEpisode*, size_t>> all;
  for (const auto& part : parts)
    for (const auto& e : *part) all.emplace_back(&e, all.size());
  const size_t keep = limit == 0 ? all.size() : std::min(limit, all.size());
  std::partial_sort(
      all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), [](const auto& a, const auto& b) {
        return a.first->end_ms != b.first->end_ms ? a.first->end_ms > b.first->end_ms : a.second < b.second;
      });
  std::vector<const StoredEpisode*> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(all[i].first);
  return out;
}

// The event ids the episodes name and the local days from each one's start
// to its end, where the capture logged them; every day when the episodes
// span more than a year of days.
struct NamedEvents {
  // Views of the episodes' own strings, so the episodes must stay in place while these are used.
  std::vector<std::string_view> ids;
  std::set<std::string> days;
};

NamedEvents named_events(const std::vector<const StoredEpisode*>& episodes) {
  constexpr size_t kMostDays = 400;
  constexpr int64_t kStepMs = 72'000'000;  // 20 hours: no day is stepped over
  NamedEvents out;
  for (const auto* e : episodes) {
    out.ids.insert(out.ids.end(), e->event_ids.begin(), e->event_ids.end());
    // The two ends are put in order first, so an episode whose end lies before its start still
    // gives a forward walk.
    const int64_t from = std::min(e->start_ms, e->end_ms), to = std::max(e->start_ms, e->end_ms);
    const std::string last = local_day_of_ms(to);
    // Steps are cut off at `to`, so the last day is visited too: a span of 50 hours is looked at
    // after 0, 20, 40 and 50 hours.
    for (int64_t at = from;; at = at > to - kStepMs ? to : at + kStepMs) {
      out.days.insert(local_day_of_ms(at));
      if (out.days.size() > kMostDays) {
        out.days.clear();
        return out;
      }
      if (at >= to) break;
    }
    out.days.insert(last);
  }
  return out;
}

// with_event_lookup_of for the shown episodes.
Status with_events_of(const fs::path& data_dir, const std::vector<const StoredEpisode*>& shown, LookupParts parts,
                      const std::function<void(const EventLookup&)>& use, ReadBudget* budget) {
  const NamedEvents named = named_events(shown);
  // Every episode adds at least one day, so ids without days mean that the limit in named_events
  // cleared them; the lookup is then not bound to days.
  if (named.days.empty() && !named.ids.empty()) return with_event_lookup(data_dir, named.ids, parts, use, budget);
  return with_event_lookup_of(data_dir, named.days, named.ids, parts, use, budget);
}

}  // namespace

// A failed check counts as not done. Callers then go to load_episode_parts, which checks again and
// reports the error.
bool episode_migration_done(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(episodes_dir(data_dir) / kMarkerFile, ec);
}

// Run for its effect on the store; the episodes loaded are dropped. A failed write is only logged,
// so success here does not show that the marker stands: episode_migration_done does.
Status migrate_older_episodes(const fs::path& data_dir, const CancelToken& stop) {
  DOVIZE_TRY(load_episode_parts(data_dir, kUnlimitedRead, &stop));
  return {};
}

// Copies every episode out of the shared parts, so the caller may change or move them without
// touching the kept logs.
Result<std::vector<StoredEpisode>> load_episodes(const fs::path& data_dir) {
  DOVIZE_TRY_ASSIGN(auto parts, load_episode_parts(data_dir, kUnlimitedRead));
  std::vector<StoredEpisode> out;
  for (const auto& part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

EpisodeView episode_view(const StoredEpisode& episode, const EventIndex& index) {
  const EventLookup find = [&](std::string_view id) -> std::optional<KeptEvent> {
    auto it = index.find(std::string(id));
    if (it == index.end()) return std::nullopt;
    // The text pointer is null, so such an event suits view_with but not append_view_text.
    return KeptEvent{it->second.id, it->second.timestamp_ms, &it->second, nullptr};
  };
  return view_with(episode, view_events(episode, find));
}

namespace {

// The episodes a listing shows, with what holds them.
struct Shown {
  EpisodeParts parts;
  std::vector<StoredEpisode> latest;
  std::vector<const StoredEpisode*> episodes;
};

// Once older data is migrated, a listing reads the logs for the latest
// ends instead of taking every episode.
Result<Shown> shown_episodes(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  Shown out;
  // Covers both the marker check and the read that follows, so no holder of the lock can finish a
  // migration between the two.
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  if (episode_migration_done(data_dir)) {
    DOVIZE_TRY_ASSIGN(out.latest, latest_stored_episodes(data_dir, limit, budget));
    // Pointers are taken only once `latest` is complete; growing it afterwards could move its
    // elements.
    for (const auto& e : out.latest) out.episodes.push_back(&e);
    return out;
  }
  DOVIZE_TRY_ASSIGN(out.parts, load_episode_parts(data_dir, budget));
  out.episodes = latest_ends(out.parts, limit);
  return out;
}

}  // namespace

Result<std::vector<EpisodeView>> list_episodes(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  DOVIZE_TRY_ASSIGN(auto listed, shown_episodes(data_dir, limit, budget));
  const auto& shown = listed.episodes;
  std::vector<EpisodeView> out;
  out.reserve(shown.size());
  // The store's lock is no longer held by this call here. The episodes are a snapshot, and a
  // capture deleted meanwhile is simply not found and left out of its view.
  DOVIZE_TRY(with_events_of(
      data_dir, shown, LookupParts::events,
      [&](const EventLookup& find) {
        for (const auto* e : shown) out.push_back(view_with(*e, view_events(*e, find)));
      },
      budget));
  return out;
}

// Gives the list as JSON without building views or parsing events. Text gathered before a failed
// lookup is dropped, as the error is returned instead.
Result<std::string> list_episodes_answer_text(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  DOVIZE_TRY_ASSIGN(auto listed, shown_episodes(data_dir, limit, budget));
  const auto& shown = listed.episodes;
  std::string out = "[";
  DOVIZE_TRY(with_events_of(
      data_dir, shown, LookupParts::texts,
      [&](const EventLookup& find) {
        for (size_t i = 0; i < shown.size(); ++i) {
          if (i) out += ',';
          append_view_text(out, *shown[i], view_events(*shown[i], find));
        }
      },
      budget));
  out += ']';
  return out;
}

Result<std::optional<EpisodeView>> find_recall_episode(const fs::path& data_dir, std::string_view episode_id,
                                                       ReadBudget* budget) {
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  // Once older data is migrated, a lookup reads only the episode's line
  // from a log the index describes.
  std::optional<StoredEpisode> stored;
  // `stored` and `parts` own what `episode` points to, so they are declared out here to last until
  // the events are looked up.
  EpisodeParts parts;
  const StoredEpisode* episode = nullptr;
  if (episode_migration_done(data_dir)) {
    DOVIZE_TRY_ASSIGN(stored, first_stored_episode(data_dir, episode_id, budget));
    if (stored) episode = &*stored;
  } else {
    DOVIZE_TRY_ASSIGN(parts, load_episode_parts(data_dir, budget));
    for (const auto& part : parts) {
      for (const auto& e : *part)
        if (e.id == episode_id) {
          episode = &e;
          break;
        }
      // The inner break leaves only one log; this one ends the search, so the first match in
      // listing order wins, as in first_stored_episode.
      if (episode) break;
    }
  }
  std::optional<EpisodeView> found;
  // Looked up, as the listing does, first in the logs of the days the
  // episode spans; an unknown one still reads (and reports) the day logs.
  const auto view = [&](const EventLookup& find) {
    if (episode) found = view_with(*episode, view_events(*episode, find));
  };
  if (episode)
    DOVIZE_TRY(with_events_of(data_dir, {episode}, LookupParts::events, view, budget));
  else
    DOVIZE_TRY(with_event_lookup(data_dir, {}, LookupParts::events, view, budget));
  return found;
}

namespace {

// The stored episodes without the first with that id, and that one.
struct Removal {
  StoredEpisode removed;
  std::vector<StoredEpisode> rest;
};

// Loads every episode, migrating first where that is still due. Only the first match is taken out:
// a second episode with the same id stays in `rest`, and the order of the others is unchanged.
Result<std::optional<Removal>> removal_of(const fs::path& data_dir, std::string_view episode_id) {
  DOVIZE_TRY_ASSIGN(auto episodes, load_episodes(data_dir));
  auto it = std::find_if(episodes.begin(), episodes.end(), [&](const StoredEpisode& e) { return e.id == episode_id; });
  if (it == episodes.end()) return std::optional<Removal>{};
  // Moved out before the erase, which overwrites or destroys the element and makes `it` invalid.
  Removal out{std::move(*it), {}};
  episodes.erase(it);
  out.rest = std::move(episodes);
  return std::optional<Removal>(std::move(out));
}

}  // namespace

// Removes the episode from its logs and leaves its captures in place. An unknown id gives none and
// writes nothing.
Result<std::optional<StoredEpisode>> delete_episode(const fs::path& data_dir, std::string_view episode_id) {
  auto guard = episode_store_lock();
  DOVIZE_TRY_ASSIGN(auto removal, removal_of(data_dir, episode_id));
  if (!removal) return std::optional<StoredEpisode>{};
  DOVIZE_TRY(rewrite_episode_logs(data_dir, removal->rest));
  return std::optional<StoredEpisode>(std::move(removal->removed));
}

Status delete_episode_with_events(const fs::path& data_dir, std::string_view episode_id) {
  // Held across the lookup and both deletions, so that no capture joins the
  // episode between them.
  auto guard = episode_store_lock();
  // Takes the lock a second time on this thread, which the recursive mutex allows.
  auto view = find_recall_episode(data_dir, episode_id, kUnlimitedRead);
  if (!view) return std::move(view).take_error();
  if (!*view) return {};
  DOVIZE_TRY_ASSIGN(auto removal, removal_of(data_dir, episode_id));
  if (!removal) return {};
  // The episode's new logs are written first: a store that cannot take them
  // fails the deletion before any capture is touched.
  DOVIZE_TRY_ASSIGN(auto change, EpisodeLogsChange::stage(data_dir, removal->rest));
  // These are the ids of the captures the view found, or the stored ids when it found none.
  const std::set<std::string> ids((*view)->event_ids.begin(), (*view)->event_ids.end());
  // A failure here returns before the commit, so the staged logs without the episode are not put
  // in place.
  if (auto removed = delete_events_by_ids(data_dir, ids, (*view)->id); !removed) return std::move(removed).take_error();
  return change.commit();
}

std::string episode_view_json(const EpisodeView& view) { return view_value(view).dump(); }

// The "kind" member comes first in the text because ordered_json keeps insertion order.
std::string episode_snapshot_update_json(const EpisodeView& view) {
  nlohmann::ordered_json out;
  out["kind"] = "snapshot";
  out["episode"] = view_value(view);
  return out.dump();
}

// Uses plain json, which sorts its keys by name, so the order of the assignments does not show in
// the output.
nlohmann::json learning_event_values(const std::vector<VezizAvovazEvent>& events) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events) {
    nlohmann::json v;
    v["app"] = e.app;
    v["capture_role"] = e.capture_role;
    // An absent value is written as null here, unlike in view_value, so each element has the same
    // set of keys.
    v["conversation_key"] = e.conversation_key ? nlohmann::json(*e.conversation_key) : nlohmann::json(nullptr);
    v["draft_related"] = e.draft_related;
    v["id"] = e.id;
    v["timestamp_ms"] = e.timestamp_ms;
    v["trigger"] = std::string(log_form(e.trigger));
    v["window"] = e.window ? nlohmann::json(*e.window) : nlohmann::json(nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace dovize::veziz_avovaz
