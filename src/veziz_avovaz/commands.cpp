#include "veziz_avovaz/commands.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "core/json/record.hpp"
#include "core/local_date.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "veziz_avovaz/app_catalog.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/app_icons.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/usage_totals.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
using commands::arg::optional;
using commands::arg::required;

const json::Record<VezizAvovazStats>& describe_json(json::Tag<VezizAvovazStats>) {
  using S = VezizAvovazStats;
  static const json::Record<S> record{"VezizAvovazStats",
                                      json::field("total_events", &S::total_events),
                                      json::field("today_events", &S::today_events),
                                      json::field("total_bytes", &S::total_bytes),
                                      json::field("learning_input_tokens", &S::learning_input_tokens),
                                      json::field("learning_output_tokens", &S::learning_output_tokens),
                                      json::field("learning_total_tokens", &S::learning_total_tokens)};
  return record;
}

namespace {

constexpr uint64_t kDefaultListLimit = 200;

Result<Json> open_folder(const CommandContext& c, const fs::path& folder, std::string_view failure) {
  if (auto opened = c.app().shell().open_path(folder.string()); !opened.ok())
    return err(std::string(failure) + opened.error());
  return Json(nullptr);
}

}  // namespace

Result<VezizAvovazStats> read_veziz_avovaz_stats(const fs::path& data_dir, ReadBudget* budget) {
  VezizAvovazStats stats;
  // An unreadable learning store counts as empty; an unreadable event log
  // is the answer.
  if (auto learning = learning_usage_totals(data_dir)) {
    stats.learning_input_tokens = learning->input_tokens;
    stats.learning_output_tokens = learning->output_tokens;
    stats.learning_total_tokens = learning->total_tokens;
  }
  const std::string today = local_date_text(SystemClock::instance().unix_millis());
  DOVIZE_TRY_ASSIGN(auto totals, count_events(data_dir, today, budget));
  stats.total_events = totals.events;
  stats.today_events = totals.on_day;
  stats.total_bytes = totals.bytes;
  return stats;
}

VezizAvovazStats compute_veziz_avovaz_stats(const fs::path& data_dir) {
  auto stats = read_veziz_avovaz_stats(data_dir, kUnlimitedRead);
  if (stats) return *stats;
  log::warn("[VezizAvovaz] could not read the event log for the statistics: {}", stats.error());
  return {};
}

std::string stats_json(const VezizAvovazStats& stats) { return json::to_text(stats); }

Result<fs::path> open_memory_dir_target(const fs::path& data_dir, const std::optional<std::string>& target) {
  const std::string wanted(unicode::trim(target.value_or("root")));
  fs::path folder;
  if (wanted.empty() || wanted == "root" || wanted == "memory")
    folder = data_dir / "memory";
  else if (wanted == "topics" || wanted == "knowledge")
    folder = data_dir / "memory" / "knowledge";
  else
    return err("Unknown memory directory target: " + wanted);
  std::error_code ec;
  create_private_dir(folder, ec);
  if (ec) return err("Failed to create memory directory: " + os_error_text(ec));
  return folder;
}

namespace {
std::atomic<void (*)()> g_events_cleared{nullptr};
}  // namespace

void set_events_cleared_hook(void (*hook)()) { g_events_cleared.store(hook); }

// The page commands that read what activity capture stored answer from the
// kept day logs and their index within a frame and run inline; a call that
// would first have to read logs or open the index (a launch's first), or
// read more than a few lines where they lie, runs as a task. Those whose cost grows with what is stored or
// written (deleting, clearing, pictures up to 16 MiB as byte lists) always
// run as tasks, off the window's thread.
void register_commands(commands::CommandTable& t) {
  using commands::must;
  must(t.add(
      "get_veziz_avovaz_stats", RunMode::inline_mode, {},
      [](CommandContext& c) -> Result<Json> {
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        DOVIZE_TRY_ASSIGN(auto stats, read_veziz_avovaz_stats(data_dir, c.budget()));
        return Json::parse(stats_json(stats));
      },
      commands::InlineReads::stored));

  must(t.add_text(
      "list_veziz_avovaz_events", RunMode::inline_mode, {optional("limit", ArgType::u64)},
      [](CommandContext& c) -> Result<std::shared_ptr<const std::string>> {
        DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
        const uint64_t limit = c.opt_u64("limit").value_or(kDefaultListLimit);
        DOVIZE_TRY_ASSIGN(auto text, recent_events_answer_text(data_dir, static_cast<size_t>(limit), c.budget()));
        return std::make_shared<const std::string>(std::move(text));
      },
      commands::InlineReads::stored));

  must(t.add("delete_veziz_avovaz_segment", RunMode::task,
             {required("segmentId", ArgType::string), required("eventIds", ArgType::array)},
             [](CommandContext& c) -> Result<Json> {
               std::set<std::string> ids;
               for (const auto& v : c.value("eventIds")) {
                 if (!v.is_string()) return err(c.invalid_arg("eventIds", "invalid type: expected a string"));
                 ids.insert(v.get<std::string>());
               }
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY_ASSIGN(auto removed, delete_events_by_ids(data_dir, ids, c.str("segmentId")));
               return Json(removed);
             }));

  must(t.add("clear_veziz_avovaz_events", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    DOVIZE_TRY(clear_veziz_avovaz_dir(data_dir));
    if (auto hook = g_events_cleared.load()) hook();
    return Json(nullptr);
  }));

  must(t.add("get_veziz_avovaz_image", RunMode::task, {required("path", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY_ASSIGN(auto bytes, read_veziz_avovaz_file(data_dir, c.str("path"), kMaxActivityImageBytes));
               Json out = Json::array();
               auto& values = out.get_ref<Json::array_t&>();
               values.reserve(bytes.size());
               for (const char b : bytes) values.emplace_back(static_cast<uint8_t>(b));
               return out;
             }));

  must(t.add("open_screenshots_dir", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    const fs::path folder = data_dir / "screenshots";
    log::info("Opening screenshots directory: {}", folder.string());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      create_private_dir(folder, ec);
      if (ec) return err("Failed to create screenshots directory: " + os_error_text(ec));
    }
    return open_folder(c, folder, "Failed to open screenshots directory: ");
  }));

  must(t.add("open_memory_dir", RunMode::task, {optional("target", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
               DOVIZE_TRY_ASSIGN(auto folder, open_memory_dir_target(data_dir, c.opt_str("target")));
               log::info("Opening memory directory: {}", folder.string());
               return open_folder(c, folder, "Failed to open memory directory: ");
             }));

  must(t.add("open_veziz_avovaz_dir", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
    DOVIZE_TRY_ASSIGN(auto root, ensure_veziz_avovaz_dirs(data_dir));
    log::info("Opening Veziz Avovaz directory: {}", root.string());
    return open_folder(c, root, "Failed to open Veziz Avovaz directory: ");
  }));

  must(t.add("list_veziz_avovaz_installed_apps", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto rows, list_installed_apps());
    return Json::parse(installed_apps_json(rows));
  }));

  must(t.add("get_veziz_avovaz_app_icon_data_url", RunMode::task, {required("bundlePath", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto url, app_icon_data_url(c.str("bundlePath")));
               return url ? Json(*url) : Json(nullptr);
             }));

  must(t.add("get_veziz_avovaz_app_icon_data_url_from_sources", RunMode::task,
             {required("iconSources", ArgType::array)}, [](CommandContext& c) -> Result<Json> {
               std::vector<std::string> sources;
               for (const auto& v : c.value("iconSources")) {
                 if (!v.is_string()) return err(c.invalid_arg("iconSources", "invalid type: expected a string"));
                 sources.push_back(v.get<std::string>());
               }
               auto url = app_icon_data_url_from_sources(sources);
               return url ? Json(*url) : Json(nullptr);
             }));
}

}  // namespace dovize::veziz_avovaz
