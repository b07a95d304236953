// Application icons as PNG data URLs, drawn from the icon texts of the
// catalogue: image files (decoded by gdk-pixbuf, SVG at 32 px), desktop
// entries (their Icon key), icon names of the icon theme at 32 px, and the
// content-type icon of any other file. A path is read only when it lies in
// the icon theme's folders, is a desktop entry of the XDG application
// folders, or is the icon or program an installed entry names; any other
// path gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::veziz_avovaz {

inline constexpr uint64_t kMaxIconFileBytes = 10ull << 20;
inline constexpr int kMaxIconSide = 4096;
inline constexpr int kIconSize = 32;

struct IconLocation {
  std::string path;
  int32_t index = 0;
  bool operator==(const IconLocation&) const = default;
};
// A path, optionally quoted, optionally followed by a comma and an index.
IconLocation split_icon_location(std::string_view text);
// %NAME% references replaced from the environment, left to right; unknown
// ones stay as written.
std::string expand_env_references(std::string_view text);

// A data URL, nothing (no icon), or an error text.
Result<std::optional<std::string>> app_icon_data_url(std::string_view source);
// The first source that gives an icon; errors of single sources are dropped.
std::optional<std::string> app_icon_data_url_from_sources(const std::vector<std::string>& sources);

}  // namespace dovize::veziz_avovaz
