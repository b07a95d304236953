#include "commands/small_commands.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "core/edition.hpp"
#include "net/shared_clients.hpp"

namespace dovize::commands {

bool started_with_autostart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip the program itself
  while (start != std::string::npos && start + 1 < all.size()) {
    auto end = all.find('\0', start + 1);
    if (all.compare(start + 1, (end == std::string::npos ? all.size() : end) - start - 1, "--autostart") == 0)
      return true;
    start = end;
  }
  return false;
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
    must(t.add(name, RunMode::task, {}, [answer](CommandContext&) -> Result<Json> { return answer; }));
  };
  fixed("check_accessibility_permission", true);
  fixed("request_accessibility_permission", true);
  fixed("open_accessibility_settings", nullptr);
  fixed("get_microphone_permission_status", "authorized");
  fixed("open_microphone_settings", nullptr);
  fixed("check_screen_recording_permission", true);
  fixed("request_screen_recording_permission", nullptr);
  fixed("trigger_screenshot_permission_request", true);
}

}  // namespace dovize::commands
