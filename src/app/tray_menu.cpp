#include "app/tray_menu.hpp"

#include "app/window_geometry.hpp"
#include "core/log.hpp"
#include "platform/png_rgba.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

// The icon's bytes are placed into read-only data by the assembler.
#define DOVIZE_TRAY_STR2(x) #x
#define DOVIZE_TRAY_STR(x) DOVIZE_TRAY_STR2(x)
asm(".section .rodata\n"
    ".global dovize_tray_icon_begin\n"
    ".global dovize_tray_icon_end\n"
    ".balign 16\n"
    "dovize_tray_icon_begin:\n"
    ".incbin \"" DOVIZE_TRAY_STR(DOVIZE_TRAY_ICON_PATH) "\"\n"
    "dovize_tray_icon_end:\n"
    ".previous\n");

extern "C" const std::uint8_t dovize_tray_icon_begin[];
extern "C" const std::uint8_t dovize_tray_icon_end[];

namespace dovize::app {

std::span<const std::uint8_t> tray_icon_png() {
  return {dovize_tray_icon_begin, static_cast<std::size_t>(dovize_tray_icon_end - dovize_tray_icon_begin)};
}

namespace {

std::optional<double> scale_at(const platform::Shell& shell, platform::Point p) {
  for (const auto& m : shell.monitors())
    if (m.bounds.contains(p)) return m.scale;
  return std::nullopt;
}

int saturating_sub(int a, int b) {
  auto v = static_cast<std::int64_t>(a) - b;
  v = std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  return static_cast<int>(v);
}

void toggle_main(const platform::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return;
  if (main->is_visible()) {
    (void)main->hide();
    return;
  }
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

void toggle_menu(const platform::AppHandle& app, double x, double y) {
  auto menu = app.window("tray-menu");
  if (!menu) return;
  if (menu->is_visible()) {
    (void)menu->hide();
    return;
  }
  const platform::Point click{to_pixel(x), to_pixel(y)};
  (void)menu->set_position(tray_menu_position(x, y, scale_at(app.shell(), click)));
  (void)menu->show();
  (void)menu->set_focus();
}

}  // namespace

platform::Point tray_menu_position(double x, double y, std::optional<double> scale) {
  const int offset = to_pixel(kTrayMenuOffset * scale.value_or(1.0));
  return {to_pixel(x), saturating_sub(to_pixel(y), offset)};
}

void handle_tray_icon_event(const platform::AppHandle& app, const platform::TrayEvent& event) {
  if (event.kind != platform::TrayEventKind::click || event.state != platform::TrayButtonState::released) return;
  switch (event.button) {
    case platform::TrayButton::left:
      toggle_main(app);
      break;
    case platform::TrayButton::right:
      toggle_menu(app, event.x, event.y);
      break;
    case platform::TrayButton::middle:
      break;
  }
}

Status create_tray_icon(const platform::AppHandle& app) { return create_tray_icon(app, tray_icon_png()); }

Status create_tray_icon(const platform::AppHandle& app, std::span<const std::uint8_t> png) {
  auto image = platform::decode_png(png);
  if (!image) return err("Failed to load tray icon: " + image.error());
  auto tray = app.shell().tray();
  if (!tray) {
    log::warn("[Tray] No tray host: this shell has no notification area; closing the main window minimises it");
    return {};
  }
  platform::TrayIconSpec spec;
  spec.id = kTrayIconId;
  spec.image = std::move(*image);
  spec.tooltip = plugins::kTrayTooltip;
  // The shell owns the tray and so the handler: it holds the shell weakly.
  std::weak_ptr<platform::Shell> weak = app.shell_ptr();
  spec.on_event = [weak](const platform::TrayEvent& e) {
    if (auto shell = weak.lock()) handle_tray_icon_event(platform::AppHandle(shell), e);
  };
  DOVIZE_TRY_ASSIGN(auto icon, tray->add_icon(std::move(spec)));
  app.manage(std::make_shared<plugins::AppTrayIcon>(plugins::AppTrayIcon{std::move(icon)}));
  if (!tray->has_host())
    log::warn("[Tray] {}; closing the main window minimises it until a tray host appears", tray->host_problem());
  return {};
}

bool tray_host_present(const platform::AppHandle& app) {
  auto tray = app.shell().tray();
  return tray && tray->has_host();
}

void register_tray_startup_steps(StartupHook& hook) {
  // The application starts without a tray icon too: the close button then
  // minimises the main window.
  hook.add(
      StartupSlot::tray, "tray icon", [](StartupContext& ctx) { return create_tray_icon(ctx.app); }, OnFailure::warn,
      "[Tray] No tray icon: ");
}

}  // namespace dovize::app
