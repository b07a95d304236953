#include "veziz_avovaz/skip_stats.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kFlushCount = 25;
constexpr uint64_t kSummaryCount = 24;
constexpr auto kInterval = std::chrono::seconds(60);

std::mutex& stats_mutex() {
  static std::mutex mu;
  return mu;
}

// Rank of each trigger in the day file, by trigger value.
constexpr std::array<int, kTriggerCount> kRank = {
    /*app_switch*/ 0,
    /*window_focus*/ 1,
    /*click*/ 7,
    /*typing_pause*/ 5,
    /*scroll_stop*/ 6,
    /*enter_send*/ 2,
    /*voice_input_paste*/ 4,
    /*voice_assistant_paste*/ 3,
    /*visual_change*/ 8,
    /*idle*/ 9,
    /*manual*/ 10};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

bool whole_interval_passed(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kInterval;
}

fs::path stats_path(const fs::path& data_dir, const std::string& day) {
  return veziz_avovaz_dir(data_dir) / "skip-stats" / (day + ".json");
}

}  // namespace

const json::Record<VezizAvovazSkipStatEntry>& describe_json(json::Tag<VezizAvovazSkipStatEntry>) {
  using E = VezizAvovazSkipStatEntry;
  static const json::Record<E> record{"VezizAvovazSkipStatEntry", json::field("trigger", &E::trigger),
                                      json::field("reason", &E::reason), json::field("count", &E::count)};
  return record;
}

const json::Record<VezizAvovazSkipStats>& describe_json(json::Tag<VezizAvovazSkipStats>) {
  using S = VezizAvovazSkipStats;
  static const json::Record<S> record{"VezizAvovazSkipStats", json::field("date", &S::date),
                                      json::field("entries", &S::entries)};
  return record;
}

Result<VezizAvovazSkipStats> read_skip_stats(const fs::path& data_dir, const std::string& day) {
  const fs::path path = stats_path(data_dir, day);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) return VezizAvovazSkipStats{day, {}};
  auto text = read_utf8_file(path);
  if (!text) return std::move(text).take_error();
  return json::from_text<VezizAvovazSkipStats>(*text);
}

Status write_skip_stats(const fs::path& data_dir, int64_t timestamp_ms,
                        const std::vector<VezizAvovazSkipStatEntry>& entries) {
  if (entries.empty()) return {};
  std::lock_guard lock(stats_mutex());
  const std::string day = day_key_for_timestamp(timestamp_ms);
  DOVIZE_TRY_ASSIGN(auto record, read_skip_stats(data_dir, day));
  record.date = day;
  for (const auto& e : entries) {
    if (e.count == 0) continue;
    const std::string reason(unicode::trim(e.reason));
    if (reason.empty()) continue;
    auto it = std::find_if(record.entries.begin(), record.entries.end(), [&](const VezizAvovazSkipStatEntry& x) {
      return x.trigger == e.trigger && x.reason == reason;
    });
    if (it != record.entries.end())
      it->count = saturating_add(it->count, e.count);
    else
      record.entries.push_back({e.trigger, reason, e.count});
  }
  std::stable_sort(record.entries.begin(), record.entries.end(),
                   [](const VezizAvovazSkipStatEntry& a, const VezizAvovazSkipStatEntry& b) {
                     const int ra = kRank[static_cast<size_t>(a.trigger)], rb = kRank[static_cast<size_t>(b.trigger)];
                     if (ra != rb) return ra < rb;
                     return a.reason < b.reason;
                   });
  const fs::path path = stats_path(data_dir, day);
  DOVIZE_TRY(create_activity_dir(path.parent_path()));
  return write_file_atomic(path, json::to_text(record, json::Style::kPretty));
}

void requeue_skip_entries(CaptureSkipCounters& counters, const std::vector<VezizAvovazSkipStatEntry>& entries) {
  for (const auto& e : entries) {
    auto reason = skip_reason_from_wire(e.reason);
    if (!reason) continue;
    auto& slot = counters.pending[{e.trigger, *reason}];
    slot = saturating_add(slot, e.count);
    counters.pending_count = saturating_add(counters.pending_count, e.count);
  }
}

void flush_skip_stats(CaptureSkipCounters& c, VezizAvovazTrigger trigger, CaptureSkipReason reason,
                      const DataDirResolver& data_dir, const Clock& clock) {
  ++c.summary[{trigger, reason}];
  ++c.pending[{trigger, reason}];
  ++c.summary_count;
  ++c.pending_count;
  const auto now = clock.now();
  if (!c.pending_since) c.pending_since = now;

  if (c.summary_count > kSummaryCount || !c.summary_logged_at || whole_interval_passed(*c.summary_logged_at, now)) {
    c.summary_logged_at = now;
    c.summary_count = 0;
    std::string parts;
    for (const auto& [key, count] : c.summary) {
      if (!parts.empty()) parts += ", ";
      parts +=
          std::string(log_form(key.first)) + "/" + std::string(wire_name(key.second)) + "=" + std::to_string(count);
    }
    log::debug("[VezizAvovaz] capture skip stats after {}: {}", log_form(trigger), parts);
  }

  if (c.pending.empty() || !(c.pending_count >= kFlushCount || whole_interval_passed(*c.pending_since, now))) return;
  c.pending_count = 0;
  c.pending_since = now;
  std::vector<VezizAvovazSkipStatEntry> entries;
  for (const auto& [key, count] : c.pending) entries.push_back({key.first, std::string(wire_name(key.second)), count});
  c.pending.clear();

  auto dir = data_dir();
  if (!dir) {
    log::warn("[VezizAvovaz] failed to flush skip stats: {}", dir.error());
    requeue_skip_entries(c, entries);
    return;
  }
  if (auto s = write_skip_stats(*dir, clock.unix_millis(), entries); !s) {
    log::warn("[VezizAvovaz] failed to write skip stats: {}", s.error());
    requeue_skip_entries(c, entries);
  }
}

}  // namespace dovize::veziz_avovaz
