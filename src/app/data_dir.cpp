/*
 * Picks the per-user settings folder from the environment and creates it if it is absent, giving
 * one error text for an unset HOME and a failed creation alike.
 */
#include "app/data_dir.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace dovize::app {

namespace fs = std::filesystem;

Result<fs::path> resolve_data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err("Failed to get config directory");
    base = fs::path(home) / ".config";
  }
  auto dir = base / "Dovize";
  std::error_code ec;
  // A folder that already exists keeps its permissions.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to get config directory");
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace dovize::app
