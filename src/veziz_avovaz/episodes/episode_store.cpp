#include "veziz_avovaz/episodes/episode_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/at_hand.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/edition.hpp"
#include "core/json_lines.hpp"
#include "core/file_stamp.hpp"
#include "core/json/record.hpp"
#include "core/local_date.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/day_log_source.hpp"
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

namespace {
std::recursive_mutex& episode_store_mutex() {
  static std::recursive_mutex mu;
  return mu;
}
}  // namespace

std::unique_lock<std::recursive_mutex> episode_store_lock() { return std::unique_lock(episode_store_mutex()); }

std::unique_lock<std::recursive_mutex> episode_store_read_lock() { return lock_unless_busy(episode_store_mutex()); }

fs::path episodes_dir(const fs::path& data_dir) { return veziz_avovaz_dir(data_dir) / "episodes"; }

std::string local_day_of_ms(int64_t ms) { return local_date_text(ms); }

namespace {

// A day log's episodes and the text they were read from.
struct ReadLog {
  std::vector<StoredEpisode> episodes;
  std::string text;
  // Per line of the text (json_lines_of), the index of its episode, or
  // kNoEpisode for a blank line and one that holds no episode.
  std::vector<size_t> line_episodes;
  bool skipped_lines = false;  // a line that is not blank held no episode
};
constexpr size_t kNoEpisode = SIZE_MAX;

// Reads a day log, each line on its own: a line that holds no episode is
// skipped with a warning, and the others are still read. A line also found
// in `before` (a reading of an earlier version of the file) takes that
// reading's episode instead of being parsed again.
Result<ReadLog> read_episode_log(const fs::path& path, const ReadLog* before) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return err(os_error_text(ec));
    return ReadLog{};
  }
  auto text = read_file(path);
  if (!text) return std::move(text).take_error();
  std::unordered_map<std::string_view, size_t> known;
  if (before) {
    const auto lines = json_lines_of(before->text);
    for (size_t i = 0; i < lines.size() && i < before->line_episodes.size(); ++i)
      if (before->line_episodes[i] != kNoEpisode) known.try_emplace(lines[i], before->line_episodes[i]);
  }
  ReadLog out;
  for (std::string_view line : json_lines_of(*text)) {
    if (auto it = known.find(line); it != known.end()) {
      out.line_episodes.push_back(out.episodes.size());
      out.episodes.push_back(before->episodes[it->second]);
      continue;
    }
    out.line_episodes.push_back(kNoEpisode);
    std::optional<std::string> fault;
    if (auto why = unparsed_line_fault(line)) {
      if (*why == kBlankLine) continue;
      fault = std::string(*why);
    } else if (auto episode = json::from_text<StoredEpisode>(line)) {
      out.line_episodes.back() = out.episodes.size();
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

namespace {

// Each log as last read, while its file's stamp holds.
struct Kept {
  FileStamp stamp;
  bool settled = false;
  std::shared_ptr<const ReadLog> log;
  std::shared_ptr<const std::vector<StoredEpisode>> episodes;
};

std::unordered_map<std::string, Kept>& kept_logs() {
  static std::unordered_map<std::string, Kept> kept;
  return kept;
}

bool kept_as_it_stands(const fs::path& f);

// Whether every listed log is kept as its file stands.
bool kept_parts_stand(const std::vector<fs::path>& files) {
  return std::all_of(files.begin(), files.end(), [](const fs::path& f) { return kept_as_it_stands(f); });
}

}  // namespace

Result<std::vector<StoredEpisode>> read_episode_log_file(const fs::path& path) {
  DOVIZE_TRY_ASSIGN(auto log, read_episode_log(path, nullptr));
  return std::move(log.episodes);
}

namespace {

// A log as kept, read (again) when its file changed: a log read again parses
// only the lines that are new to it. Under the store's lock.
Result<std::shared_ptr<const std::vector<StoredEpisode>>> kept_part(const fs::path& f) {
  auto& kept = kept_logs();
  const std::string key = f.string();
  const auto stamp = file_stamp(f);
  auto it = kept.find(key);
  if (stamp && it != kept.end() && it->second.settled && it->second.stamp == *stamp) return it->second.episodes;
  // A log never read in this launch is parsed whole: not what a read of
  // what is at hand does.
  if (it == kept.end() && at_hand_only()) return err(not_at_hand());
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
  if (stamp) kept[key] = Kept{*stamp, file_stamp_settled(*stamp), std::move(log), episodes};
  return episodes;
}

// Whether a log is kept as its file stands.
bool kept_as_it_stands(const fs::path& f) {
  const auto& kept = kept_logs();
  auto it = kept.find(f.string());
  if (it == kept.end() || !it->second.settled) return false;
  const auto stamp = file_stamp(f);
  return stamp && it->second.stamp == *stamp;
}

}  // namespace

Result<EpisodeParts> load_episode_log_parts(const fs::path& data_dir) {
  const fs::path dir = episodes_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) return err(os_error_text(ec));
    return EpisodeParts{};
  }
  auto files = list_day_logs(dir);
  if (!files) return std::move(files).take_error();
  auto& kept = kept_logs();
  const auto guard = episode_store_read_lock();
  if (!guard) return err(not_at_hand());
  EpisodeParts out;
  std::set<std::string> listed;
  for (const auto& f : *files) {
    listed.insert(f.string());
    DOVIZE_TRY_ASSIGN(auto part, kept_part(f));
    out.push_back(std::move(part));
  }
  std::erase_if(kept, [&](const auto& entry) {
    return fs::path(entry.first).parent_path() == dir && !listed.count(entry.first);
  });
  return out;
}

namespace {

// The end of a line in the form the store writes ({"id":"…", …
// "start_ms":N,"end_ms":N,"event_ids":…), none for another form.
std::optional<int64_t> written_end(std::string_view line) {
  if (!line.starts_with("{\"id\":\"") || line.size() > kLongestJsonLine) return std::nullopt;
  constexpr std::string_view kKey = ",\"end_ms\":";
  const size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = line.data() + at + kKey.size();
  const char* end = line.data() + line.size();
  int64_t v = 0;
  auto [next, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || next == end || *next != ',') return std::nullopt;
  return v;
}

// A log's lines that hold an episode, with their ends, as last scanned. One
// the index describes has no text: its lines' texts are read where they lie
// when they are chosen.
struct ScannedLog {
  FileStamp stamp;
  bool settled = false;
  std::string text;
  std::vector<std::pair<int64_t, std::string_view>> lines;
  bool written_form = true;                // every episode line shows the store's form
  const IndexedLines* indexed = nullptr;   // the places of `lines`, from the index (kept with it)
  std::shared_ptr<const void> index_life;  // keeps `indexed`
  std::map<size_t, std::string> fetched;   // texts of indexed lines read so far
};

bool kept_parts_stand(const std::vector<fs::path>& files);

// What the episode logs' index learns of each episode line.
void index_episode_lines(const fs::path&, std::string_view text, size_t from,
                         const std::function<void(const LineFacts&)>& take) {
  if (from > text.size()) return;
  const std::string_view part = text.substr(from);
  for (std::string_view line : json_lines_of(part)) {
    if (unparsed_line_fault(line)) continue;
    auto episode = json::from_text<StoredEpisode>(line);
    if (!episode) continue;
    take({episode->id, episode->end_ms, 0, from + static_cast<size_t>(line.data() - part.data()), line.size(), false});
  }
}

// The form of the episode logs' index: that of its index of a sample
// episode's log.
const derived::Form& index_form() {
  static const derived::Form form = [] {
    StoredEpisode sample;
    sample.id = "sample";
    sample.start_ms = 1;
    sample.end_ms = 2;
    return line_index_form("episodes.day-logs.index", day_log_text({sample}), index_episode_lines);
  }();
  return form;
}

// The episode folder's index as last opened, while its file's stamp holds.
// Under the store's lock.
struct OpenedIndex {
  fs::path dir;
  std::optional<FileStamp> stamp;
  std::shared_ptr<const LineIndex> index;
  bool opened = false;
};

OpenedIndex& opened_index() {
  static OpenedIndex opened;
  return opened;
}

std::unordered_map<std::string, ScannedLog>& scanned_logs() {
  static std::unordered_map<std::string, ScannedLog> scanned;
  return scanned;
}

// The folder's index (null without one to trust). Opening it reads and
// checks the whole file: a read of what is at hand refuses instead (the
// failure).
Result<std::shared_ptr<const LineIndex>> episode_index(const fs::path& dir) {
  OpenedIndex& o = opened_index();
  const auto stamp = plain_file_stamp(dir / kLineIndexName);
  if (!o.opened || o.dir != dir || o.stamp != stamp) {
    if (stamp && at_hand_only()) return err(not_at_hand());
    o.index.reset();
    if (stamp) o.index = LineIndex::open(dir, index_form());
    o.dir = dir;
    o.stamp = stamp;
    o.opened = true;
  }
  return o.index;
}

// The index's entry of a log it describes as the file stands.
const IndexedLog* indexed_log(const LineIndex* index, const fs::path& file) {
  const IndexedLog* entry = index ? index->find(file.filename().string()) : nullptr;
  if (!entry) return nullptr;
  const auto stamp = plain_file_stamp(file);
  if (!stamp || !(*stamp == entry->stamp) || !file_stamp_settled(*stamp)) return nullptr;
  return entry;
}

// The texts of an indexed log's lines `at`, read while the file has the
// stamp the index described; false when it has another, or when a read of
// what is at hand may not take that many pieces (the scope refused).
bool fetch_lines(const fs::path& file, ScannedLog& log, const std::vector<size_t>& at) {
  std::vector<size_t> missing;
  std::vector<std::pair<uint64_t, uint64_t>> places;
  for (size_t i : at)
    if (!log.fetched.count(i)) {
      missing.push_back(i);
      places.emplace_back(log.indexed->lines[i].offset, log.indexed->lines[i].length);
    }
  if (missing.empty()) return true;
  if (!take_pieces(missing.size())) return false;
  auto texts = read_lines_at(file, log.stamp, places);
  if (!texts) return false;
  for (size_t k = 0; k < missing.size(); ++k) log.fetched[missing[k]] = std::move((*texts)[k]);
  return true;
}

}  // namespace

namespace {

// The day logs of the episode folder; none when it is missing or cannot be
// listed (a caller reading by the index then leaves it to the whole load).
std::optional<std::vector<fs::path>> listed_episode_logs(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::nullopt;
  auto files = list_day_logs(dir);
  if (!files) return std::nullopt;
  return std::move(*files);
}

// A line of the scan in its ranking: latest end first, then listing and
// line order, as a stable sort of every log's episodes gives them.
struct ScanRanked {
  int64_t end;
  size_t listing;
  size_t line;
  std::string_view text;
  ScannedLog* log;
};

bool scan_ranks_before(const ScanRanked& a, const ScanRanked& b) {
  if (a.end != b.end) return a.end > b.end;
  return a.listing != b.listing ? a.listing < b.listing : a.line < b.line;
}

// A log scanned from its whole text: each line's end read from the form the
// store writes; text checks wait for the lines chosen.
void scan_log_text(ScannedLog& log, const FileStamp& stamp, std::string text) {
  log = ScannedLog{};
  log.stamp = stamp;
  log.settled = file_stamp_settled(stamp);
  log.text = std::move(text);
  for (std::string_view line : json_lines_of(log.text)) {
    if (auto end = written_end(line)) {
      log.lines.emplace_back(*end, line);
      continue;
    }
    if (unparsed_line_fault(line)) continue;
    // Another form that still reads as an episode: its end is known only
    // to the parser.
    if (json::from_text<StoredEpisode>(line)) log.written_form = false;
  }
}

// A log scanned from the index's lines of it: their texts are read where
// they lie when they are chosen.
void scan_log_of_entry(ScannedLog& log, const IndexedLog& entry, const IndexedLines* lines,
                       std::shared_ptr<const LineIndex> index) {
  log = ScannedLog{};
  log.stamp = entry.stamp;
  log.settled = true;
  for (const auto& line : lines->lines) log.lines.emplace_back(line.time_ms, std::string_view{});
  log.indexed = lines;
  log.index_life = std::move(index);
}

// The listed logs by the source each is taken from (day_log_source.hpp): a
// scan grows no log and keeps no entry pending, so a log is scanned as it
// stands (held), taken from the index entry that describes it (deferred:
// its lines are taken only while they can hold one of the latest ends), or
// read whole, which a read at hand refuses.
struct ScanSources {
  struct Held {
    size_t listing;
    int64_t last_end;
    ScannedLog* log;
  };
  struct Deferred {
    size_t listing;
    const IndexedLog* entry;
  };
  std::vector<Held> held;
  std::vector<Deferred> deferred;
  std::shared_ptr<const LineIndex> index;  // of the deferred entries
};

// None when a log cannot be read, or holds an episode in another form.
Result<std::optional<ScanSources>> scan_sources(const fs::path& dir, const std::vector<fs::path>& files) {
  auto& scanned = scanned_logs();
  ScanSources out;
  // Opened once a log not scanned as it stands needs it.
  std::optional<std::shared_ptr<const LineIndex>> opened;
  for (size_t l = 0; l < files.size(); ++l) {
    const fs::path& f = files[l];
    const auto stamp = file_stamp(f);
    auto it = scanned.find(f.string());
    DayLogFacts facts;
    const IndexedLog* entry = nullptr;
    if (stamp && it != scanned.end() && it->second.settled && it->second.stamp == *stamp) {
      facts.kept = KeptLogState::stands;
    } else {
      if (!opened) {
        DOVIZE_TRY_ASSIGN(opened, episode_index(dir));
      }
      entry = stamp ? indexed_log(opened->get(), f) : nullptr;
      if (entry) facts.entry = IndexEntryState::describes;
    }
    const DayLogSource source = day_log_source(facts);
    if (source == DayLogSource::index_lines) {
      out.deferred.push_back({l, entry});
      continue;
    }
    if (source == DayLogSource::whole_log) {
      if (at_hand_only()) return err(not_at_hand());
      // A log that cannot be read is answered as the whole load answers it.
      auto text = read_file(f);
      if (!text || !stamp) return std::optional<ScanSources>{};
      scan_log_text(scanned[f.string()], *stamp, std::move(*text));
      it = scanned.find(f.string());
    }
    if (!it->second.written_form) return std::optional<ScanSources>{};
    int64_t last_end = INT64_MIN;
    for (const auto& line : it->second.lines) last_end = std::max(last_end, line.first);
    out.held.push_back({l, last_end, &it->second});
  }
  if (opened) out.index = *opened;
  return std::optional<ScanSources>(std::move(out));
}

// The lines of the logs that can hold one of the `limit` latest ends, logs
// with the latest ends first, held before deferred; `skipped` tells whether
// a log was passed over. None when the index does not hold a deferred log's
// lines as its head says.
std::optional<std::vector<ScanRanked>> scan_candidates(ScanSources& sources, const std::vector<fs::path>& files,
                                                       size_t limit, bool& skipped) {
  using Held = ScanSources::Held;
  using Deferred = ScanSources::Deferred;
  std::stable_sort(sources.held.begin(), sources.held.end(),
                   [](const Held& a, const Held& b) { return a.last_end > b.last_end; });
  std::stable_sort(sources.deferred.begin(), sources.deferred.end(),
                   [](const Deferred& a, const Deferred& b) { return a.entry->last_ms > b.entry->last_ms; });
  std::vector<ScanRanked> all;
  std::vector<int64_t> ends;
  // Whether no line of a log whose latest end is `last_end` (none without
  // lines) can be among the `limit` latest ends taken so far.
  const auto passed_over = [&](bool empty, int64_t last_end) {
    if (all.size() < limit) return false;
    ends.clear();
    for (const auto& r : all) ends.push_back(r.end);
    std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(limit - 1), ends.end(), std::greater<>());
    return empty || last_end < ends[limit - 1];
  };
  skipped = false;
  for (const auto& h : sources.held) {
    if (passed_over(h.log->lines.empty(), h.last_end)) {
      skipped = true;
      continue;
    }
    for (size_t i = 0; i < h.log->lines.size(); ++i)
      all.push_back({h.log->lines[i].first, h.listing, i, h.log->lines[i].second, h.log});
  }
  auto& scanned = scanned_logs();
  for (const auto& d : sources.deferred) {
    if (passed_over(d.entry->count == 0, d.entry->last_ms)) {
      skipped = true;
      continue;
    }
    const IndexedLines* lines = sources.index->lines(*d.entry);
    if (!lines) return std::nullopt;
    ScannedLog& log = scanned[files[d.listing].string()];
    scan_log_of_entry(log, *d.entry, lines, sources.index);
    for (size_t i = 0; i < log.lines.size(); ++i) all.push_back({log.lines[i].first, d.listing, i, {}, &log});
  }
  return all;
}

// The `limit` latest episodes of the candidates, their first `keep` ranked
// already: the chosen lines of indexed logs are read log by log, then each
// line parsed in rank order. None where only the whole load knows the
// answer.
Result<std::optional<std::vector<StoredEpisode>>> chosen_episodes(std::vector<ScanRanked>& all, size_t keep,
                                                                  bool skipped, const std::vector<fs::path>& files,
                                                                  size_t limit) {
  using Answer = std::optional<std::vector<StoredEpisode>>;
  // Chosen lines not read: the refusal of a read at hand, or none (the
  // whole load answers).
  const auto unread_lines = []() -> Result<Answer> {
    if (at_hand_refused()) return err(not_at_hand());
    return Answer{};
  };
  {
    std::map<size_t, std::pair<ScannedLog*, std::vector<size_t>>> wanted;
    for (size_t i = 0; i < keep; ++i)
      if (all[i].log->indexed) {
        auto& [log, at] = wanted[all[i].listing];
        log = all[i].log;
        at.push_back(all[i].line);
      }
    for (auto& [l, want] : wanted)
      if (!fetch_lines(files[l], *want.first, want.second)) return unread_lines();
  }
  std::vector<StoredEpisode> out;
  out.reserve(keep);
  bool rest_sorted = false;
  for (size_t i = 0; i < all.size() && out.size() < limit; ++i) {
    if (i == keep && !rest_sorted) {
      // A chosen line was refused: the next ones in rank order take its
      // place, and only the whole load knows them when logs were passed over.
      if (skipped) return Answer{};
      std::sort(all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), scan_ranks_before);
      rest_sorted = true;
    }
    if (all[i].log->indexed) {
      if (!fetch_lines(files[all[i].listing], *all[i].log, {all[i].line})) return unread_lines();
      all[i].text = all[i].log->fetched[all[i].line];
    }
    if (unparsed_line_fault(all[i].text)) continue;
    auto episode = json::from_text<StoredEpisode>(all[i].text);
    // A line the parser refuses is no episode to the whole load either; one
    // it reads otherwise changes the ranking, and the whole load decides.
    if (!episode) continue;
    if (episode->end_ms != all[i].end) return Answer{};
    out.push_back(std::move(*episode));
  }
  return Answer(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<StoredEpisode>>> scan_latest_episodes(const fs::path& data_dir, size_t limit) {
  using Answer = std::optional<std::vector<StoredEpisode>>;
  if (limit == 0) return Answer{};
  const fs::path dir = episodes_dir(data_dir);
  const auto files = listed_episode_logs(dir);
  if (!files) return Answer{};
  const auto guard = episode_store_read_lock();
  if (!guard) return err(not_at_hand());
  if (kept_parts_stand(*files)) return Answer{};
  DOVIZE_TRY_ASSIGN(auto sources, scan_sources(dir, *files));
  if (!sources) return Answer{};
  bool skipped = false;
  auto all = scan_candidates(*sources, *files, limit, skipped);
  if (!all) return Answer{};
  const std::set<std::string> listed = [&] {
    std::set<std::string> names;
    for (const auto& f : *files) names.insert(f.string());
    return names;
  }();
  std::erase_if(scanned_logs(), [&](const auto& entry) {
    return fs::path(entry.first).parent_path() == dir && !listed.count(entry.first);
  });
  const size_t keep = std::min(limit, all->size());
  std::partial_sort(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(keep), all->end(), scan_ranks_before);
  return chosen_episodes(*all, keep, skipped, *files, limit);
}

Result<StoredEpisodeLookup> find_stored_episode(const fs::path& data_dir, std::string_view id) {
  using Answer = StoredEpisodeLookup;
  const fs::path dir = episodes_dir(data_dir);
  const auto files = listed_episode_logs(dir);
  if (!files) return Answer{};
  const auto guard = episode_store_read_lock();
  if (!guard) return err(not_at_hand());
  // Opened once a log not kept as it stands needs it.
  std::optional<std::shared_ptr<const LineIndex>> opened;
  for (const auto& f : *files) {
    if (!kept_as_it_stands(f)) {
      if (!opened) {
        DOVIZE_TRY_ASSIGN(opened, episode_index(dir));
      }
      const auto& index = *opened;
      if (const IndexedLog* entry = indexed_log(index.get(), f)) {
        const LineLookup found = index->find_line(*entry, id);
        if (found.section_damaged) return Answer{};
        if (!found.line) continue;
        const IndexedLine* line = &*found.line;
        if (!take_pieces(1)) return err(not_at_hand());
        auto text = read_lines_at(f, entry->stamp, {{line->offset, line->length}});
        if (!text || unparsed_line_fault(text->front())) return Answer{};
        auto episode = json::from_text<StoredEpisode>(text->front());
        if (!episode || episode->id != id || episode->end_ms != line->time_ms) return Answer{};
        return Answer{.answered = true, .episode = std::move(*episode)};
      }
    }
    // A log neither indexed nor kept as it stands is read (and kept).
    auto part = kept_part(f);
    if (!part) return Answer{};
    for (const auto& e : **part)
      if (e.id == id) return Answer{.answered = true, .episode = e};
  }
  return Answer{.answered = true};
}

void forget_kept_episode_logs() {
  auto guard = episode_store_lock();
  kept_logs().clear();
  scanned_logs().clear();
  opened_index() = OpenedIndex{};
}

Status refresh_episode_index(const fs::path& data_dir) {
  return refresh_line_index(episodes_dir(data_dir), index_form(), index_episode_lines);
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
  DOVIZE_TRY_ASSIGN(auto log, read_episode_log(path, nullptr));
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

Result<EpisodeLogsChange> EpisodeLogsChange::stage(const fs::path& data_dir,
                                                   const std::vector<StoredEpisode>& episodes) {
  auto guard = episode_store_lock();
  DOVIZE_TRY(make_episodes_dir(data_dir));
  const fs::path dir = episodes_dir(data_dir);
  DOVIZE_TRY_ASSIGN(auto files, list_day_logs(dir));
  // What a change left staged when the process ended before its commit.
  {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code gone;
      if (name.starts_with(".") && name.ends_with(kStagedSuffix)) fs::remove(it->path(), gone);
    }
  }
  // Grouped by start day, each day sorted by start (list order between
  // equal starts).
  std::map<std::string, std::vector<StoredEpisode>> days;
  for (const auto& e : episodes) days[local_day_of_ms(e.start_ms)].push_back(e);
  EpisodeLogsChange change;
  change.data_dir_ = data_dir;
  change.episodes_ = episodes;
  std::set<fs::path> targets;
  for (auto& [day, entries] : days) {
    sort_by_start(entries);
    const fs::path target = dir / (day + ".jsonl");
    targets.insert(target);
    DOVIZE_TRY_ASSIGN(auto old, read_episode_log(target, nullptr));
    // A day whose log already holds these episodes in this order is left as
    // it is.
    if (old.episodes == entries) continue;
    DOVIZE_TRY(keep_damaged_log_aside(target, old));
    const fs::path staged = dir / ("." + day + ".jsonl" + std::string(kStagedSuffix));
    if (auto written = write_file_atomic(staged, day_log_text(entries)); !written) {
      change.discard();
      return std::move(written).take_error();
    }
    change.staged_.push_back({staged, target});
  }
  for (const auto& f : files) {
    if (targets.count(f)) continue;
    DOVIZE_TRY_ASSIGN(auto old, read_episode_log(f, nullptr));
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

Status rewrite_episode_logs(const fs::path& data_dir, const std::vector<StoredEpisode>& episodes) {
  auto guard = episode_store_lock();
  DOVIZE_TRY_ASSIGN(auto change, EpisodeLogsChange::stage(data_dir, episodes));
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
