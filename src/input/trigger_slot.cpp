#include "input/trigger_slot.hpp"

namespace dovize::input {

TriggerRuntime::~TriggerRuntime() {
  set_process_triggers(nullptr);
  triggers.reset();  // stops the monitors before their event source closes
  input.reset();
}

std::shared_ptr<TriggerRuntime> running_triggers(const platform::AppHandle& app) {
  auto slot = app.state<TriggerSlot>();
  if (!slot) return nullptr;
  std::lock_guard lock(slot->mu);
  return slot->runtime;
}

std::optional<FocusInfo> foreground_focus_info(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  if (rt->focus)
    if (auto window = rt->focus->foreground_window())
      if (auto info = rt->focus->capture_focus_info(*window)) return info;
  return rt->triggers->keyboard().get_cached_focus_info();
}

bool remove_keyboard_monitor(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return false;
  rt->triggers->remove_keyboard_monitor();
  return true;
}

std::optional<Status> start_keyboard_monitor(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  return rt->triggers->start_keyboard_monitor(rt->app);
}

std::optional<Status> apply_mouse_monitor_mode(const platform::AppHandle& app) {
  auto rt = running_triggers(app);
  if (!rt) return std::nullopt;
  return rt->triggers->refresh_mouse_monitor(rt->app);
}

}  // namespace dovize::input
