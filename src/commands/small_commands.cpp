/*
 * Fills the caller's command table with handlers that ignore their context. The first three work
 * out an answer when called; the rest return a value fixed at registration through the local
 * `fixed` helper. The result of each `add` goes through `must`.
 */
#include "commands/small_commands.hpp"

#include <algorithm>
#include <string>

#include "core/edition.hpp"
#include "core/process_args.hpp"
#include "net/shared_clients.hpp"

namespace dovize::commands {

bool started_with_autostart() {
  const auto args = process_arguments();
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

void register_small_commands(CommandTable& t) {
  must(t.add("get_edition_info", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<Json> { return edition_info(build_flavor()); }));
  must(t.add("is_autostart", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<Json> { return Json(started_with_autostart()); }));
  must(t.add("refresh_http_client", RunMode::inline_mode, {}, [](CommandContext&) -> Result<Json> {
    return Json(net::http_clients().refresh_all_http_clients(false, "requested"));
  }));

  // No desktop permission exists for these on this platform: fixed answers.
  auto fixed = [&](const char* name, Json answer) {
    // `answer` is captured by value because the stored handler outlives this parameter; a
    // reference would dangle once `fixed` returns. Calls return copies, so the kept value stays
    // unchanged.
    must(t.add(name, RunMode::task, {}, [answer](CommandContext&) -> Result<Json> { return answer; }));
  };
  fixed("check_accessibility_permission", true);
  fixed("request_accessibility_permission", true);
  // `nullptr` turns into JSON null, so the command succeeds without a value.
  fixed("open_accessibility_settings", nullptr);
  fixed("get_microphone_permission_status", "authorized");
  fixed("open_microphone_settings", nullptr);
  fixed("check_screen_recording_permission", true);
  fixed("request_screen_recording_permission", nullptr);
  fixed("trigger_screenshot_permission_request", true);
}

}  // namespace dovize::commands
