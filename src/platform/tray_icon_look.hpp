// What a tray host shows of an icon besides its tooltip: the image, the
// title and whether it is shown at all. Tray icons that a host can change
// this way implement it beside TrayIcon.
#pragma once

#include "core/result.hpp"
#include "platform/rgba_image.hpp"

#include <optional>
#include <string>

namespace dovize::platform {

class TrayIconLook {
 public:
  virtual ~TrayIconLook() = default;
  // A new image; an empty one leaves the icon without an image.
  virtual Status set_image(const RgbaImage& image) = 0;
  // The icon's title (the name a host may show beside or for the icon);
  // none: the tooltip serves as the title.
  virtual Status set_title(const std::optional<std::string>& title) = 0;
  // A hidden icon stays registered with its host, which leaves it out until
  // it is shown again.
  virtual Status set_visible(bool visible) = 0;
};

}  // namespace dovize::platform
