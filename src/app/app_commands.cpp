#include "app/app_commands.hpp"

#include "account/analytics.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <cstring>
#include <filesystem>

namespace dovize::app {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
namespace arg = commands::arg;

namespace {

using commands::must;

Result<Json> open_log_dir(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  auto dir = data_dir / "logs";
  log::info("Opening log directory: {}", dir.string());
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    create_private_dir(dir, ec);
    if (ec) return err("Failed to create log directory: " + ec.message());
  }
  if (auto st = c.app().shell().open_path(dir.string()); !st) return err("Failed to open log directory: " + st.error());
  return Json(nullptr);
}

}  // namespace

void register_commands(commands::CommandTable& t) {
  must(t.add("log_frontend_config_event", RunMode::task,
             {arg::required("source", ArgType::string), arg::required("event", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               log::warn("[FrontendConfig] source={} event={}", c.str("source"), c.str("event"));
               return Json(nullptr);
             }));
  must(t.add("open_log_dir", RunMode::task, {}, open_log_dir));
  must(t.add("send_analytics_event", RunMode::task,
             {arg::required("eventName", ArgType::string), arg::optional("extra", ArgType::any)},
             [](CommandContext& c) -> Result<Json> {
               account::track_analytics_event(c.app(), c.str("eventName"), c.opt_value("extra"));
               return Json(nullptr);
             }));
}

}  // namespace dovize::app
