// The notification area: icons with an image, a tooltip and an event
// callback. No native menus: the application shows its own menu window.
//
// Implementations: the Linux tray (platform/linux/linux_tray: a
// StatusNotifierItem over D-Bus, with an XEmbed system-tray icon as
// fallback) and the fake tray (platform/fake/fake_tray) driven by tests.
// Events reach the callback on the shell's UI thread.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rgba_image.hpp"

namespace dovize::platform {

enum class TrayEventKind { click, double_click, enter, move, leave };
enum class TrayButton { left, right, middle };
enum class TrayButtonState { pressed, released };

struct TrayEvent {
  std::string id;  // the icon's id
  TrayEventKind kind = TrayEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::released;
  // Pointer position in physical screen pixels.
  double x = 0;
  double y = 0;
};

using TrayEventHandler = std::function<void(const TrayEvent&)>;

struct TrayIconSpec {
  std::string id;
  RgbaImage image;
  std::string tooltip;
  TrayEventHandler on_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds and registers an icon. An icon can be added while no host shows
  // icons; it appears when one starts.
  virtual Result<std::shared_ptr<TrayIcon>> add_icon(TrayIconSpec spec) = 0;
  // True while a notification-area host shows this process's icons (or
  // would show one when it is added).
  virtual bool has_host() const = 0;
  // Why there is no host ("no tray host: ..."), for the log; empty with one.
  virtual std::string host_problem() const = 0;
};

}  // namespace dovize::platform
