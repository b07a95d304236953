#include "platform/default_handlers.hpp"

#include <algorithm>
#include <gio/gio.h>
#include <string>

namespace dovize::platform {

std::vector<std::filesystem::path> default_handler_programs() {
  std::vector<std::filesystem::path> programs;
  const auto add = [&programs](GAppInfo* info) {
    if (info == nullptr) return;
    if (const char* exe = g_app_info_get_executable(info); exe && *exe) {
      std::filesystem::path found;
      if (exe[0] == '/') {
        found = exe;
      } else if (gchar* on_path = g_find_program_in_path(exe)) {
        found = on_path;
        g_free(on_path);
      }
      if (!found.empty() && std::find(programs.begin(), programs.end(), found) == programs.end())
        programs.push_back(std::move(found));
    }
    g_object_unref(info);
  };
  for (const char* scheme : {"https", "http"}) add(g_app_info_get_default_for_uri_scheme(scheme));
  add(g_app_info_get_default_for_type("inode/directory", FALSE));
  return programs;
}

}  // namespace dovize::platform
