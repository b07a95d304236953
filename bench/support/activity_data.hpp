// A heavy user's activity capture, for the benchmarks: events in day logs
// in the form the capture's writer leaves them (about two thousand a day, the
// application changing every forty captures, most with a comparison score),
// ending now.
#pragma once

#include "core/clock.hpp"
#include "veziz_avovaz/event_log.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace bench {

inline const char* kActivityApps[] = {"Code", "Firefox", "Lark", "Terminal", "Slack", "Files"};
inline constexpr std::int64_t kDayMs = 86'400'000;
inline int g_next_event_id = 0;

inline dovize::veziz_avovaz::VezizAvovazEvent capture(std::mt19937& rng, std::int64_t at, int i) {
  dovize::veziz_avovaz::VezizAvovazEvent e;
  e.id = "evt_" + std::to_string(at) + "_" + std::to_string(g_next_event_id++);
  e.timestamp_ms = at;
  using dovize::veziz_avovaz::VezizAvovazTrigger;
  e.trigger = i % 7 == 0 ? VezizAvovazTrigger::app_switch : VezizAvovazTrigger::click;
  e.app = kActivityApps[(i / 40) % std::size(kActivityApps)];
  e.window = std::string(e.app) + " — document " + std::to_string(i / 40);
  if (i % 3 == 0) e.conversation_key = "conv-" + std::to_string(i / 120);
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".webp";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".webp";
  e.width = 1920;
  e.height = 1080;
  e.file_size = 80'000 + rng() % 60'000;
  if (i % 5) e.diff_score = static_cast<double>(rng() % 100000) / 100000.0;
  e.frame_hash = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  return e;
}

// `n` events ending now, about two thousand a day: each day log written
// whole, one line per event in capture order, as the capture's appends
// leave it.
inline void build_activity(const std::filesystem::path& data, int n) {
  std::mt19937 rng(7);
  const std::int64_t now = dovize::SystemClock::instance().unix_millis();
  const std::int64_t step = kDayMs / 2000;
  std::map<std::filesystem::path, std::string> logs;
  for (int i = 0; i < n; ++i) {
    const std::int64_t at = now - static_cast<std::int64_t>(n - i) * step;
    std::string& log = logs[dovize::veziz_avovaz::day_events_path(data, at)];
    log += dovize::veziz_avovaz::veziz_avovaz_event_to_json(capture(rng, at, i));
    log += '\n';
  }
  for (const auto& [path, text] : logs) {
    if (auto made = dovize::veziz_avovaz::create_activity_dir(path.parent_path()); !made) {
      std::fprintf(stderr, "could not create the day log folder: %s\n", made.error().c_str());
      std::exit(2);
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      std::exit(2);
    }
  }
}

}  // namespace bench
