// The application manifest: identity, the windows the shell creates at start,
// page and security settings, icons and plugin settings. Read-only data
// embedded in the program (src/webui/data/manifest.json).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::webui {

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
Result<SemVer> parse_semver(std::string_view text);

// One window record; sizes in logical pixels (the shell scales them).
struct WindowConfig {
  std::string label;
  std::string url;  // page file name, relative to the pages root: "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool hidden_title = false;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<std::array<std::uint8_t, 4>> background_color;  // red, green, blue, alpha
};

struct PackageInfo {
  std::string name, version, description, package_name;
  std::vector<std::string> authors;
};

struct Manifest {
  std::string identifier;        // "app.dovize.desktop", also the deep-link scheme
  std::string product_name;      // "Dovize"
  std::string main_binary_name;  // "dovize"
  std::string version_text;      // "0.7.6"
  SemVer version;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // in creation order
  std::optional<std::string> csp;     // header policy; the pages carry their own
  bool freeze_prototype = false;
  bool with_global_api = false;
  std::string dev_url;        // development builds only
  std::string frontend_dist;  // relative to the manifest folder
  std::vector<std::string> icons;
  nlohmann::ordered_json plugins;  // plugin name -> settings

  const WindowConfig* window(std::string_view label) const;
  // The plugin's own settings, or null when it has none.
  nlohmann::ordered_json plugin_config(std::string_view plugin) const;
};

Result<Manifest> parse_manifest(std::string_view json_text);

// The manifest embedded in the program, parsed on first use.
const Manifest& manifest();
std::string_view manifest_json();

// The default window icon: 32 x 32 pixels, 4 bytes each (RGBA), 4,096 bytes.
inline constexpr int kWindowIconSize = 32;
const std::vector<std::uint8_t>& default_window_icon();

}  // namespace dovize::webui
