/*
 * Registers the commands for text rules, hotkeys and triggers in the command table, and holds the
 * handlers behind them. Most trigger commands look up the shared runtime when they are called, run
 * one operation on it and answer null. The mouse handlers go further: they compare the settings
 * with what is running, because a missing runtime matters only when a monitor is wanted. Settings
 * are saved before the monitor is refreshed, so the refresh works from the new values.
 */
#include "input/commands.hpp"

#include "config/app_state.hpp"
#include "config/config_store.hpp"
#include "config/hotkey_validation.hpp"
#include "config/mouse_trigger.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "input/config_bridge.hpp"
#include "input/mouse_triggers.hpp"
#include "input/text_rules.hpp"
#include "input/trigger_slot.hpp"

namespace dovize::input {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::must;
using commands::RunMode;
namespace arg = commands::arg;

// Tries rules on a sample without saving either. Blank input is refused first, the test text
// before the rules, so with both blank the message is about the text.
Result<std::string> test_text_normalization(const std::string& test_text, const std::string& rules_text) {
  if (unicode::is_blank(test_text)) return err("Test text cannot be empty");
  if (unicode::is_blank(rules_text)) return err("Replacement rules cannot be empty");
  DOVIZE_TRY_ASSIGN(auto rules, parse_text_normalization_rules(rules_text));
  return apply_text_rules(rules, test_text);
}

namespace {

// The runtime of the triggers, or the reason there is none.
Result<std::shared_ptr<TriggerRuntime>> trigger_runtime(const CommandContext& c) {
  auto slot = c.state<TriggerSlot>();
  if (!slot) return err(std::string("Keyboard and mouse triggers are not started"));
  // The mutex covers both the runtime and the error that explains its absence. The caller gets a
  // shared pointer, so the runtime stays alive during the operation even if the slot is emptied
  // meanwhile.
  std::lock_guard lock(slot->mu);
  if (!slot->runtime) return err(slot->error);
  return slot->runtime;
}

using TriggerOp = Status (*)(TriggerRuntime&);

// The operation is a plain function pointer, so the lambdas passed in cannot capture; what they
// need must come from the runtime. The lookup happens at each call and not at registration, so
// commands may be registered before the triggers start.
void add_trigger_command(commands::CommandTable& t, const char* name, TriggerOp op) {
  must(t.add(name, RunMode::task, {}, [op](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto rt, trigger_runtime(c));
    DOVIZE_TRY(op(*rt));
    return Json(nullptr);
  }));
}

// The whole configuration must parse, but only its hotkey pair is then checked. Nothing is stored;
// null means the pair was accepted.
Result<Json> validate_hotkey_config(CommandContext& c) {
  auto settings = config::app_config_from_value(json::Value(c.value("config")));
  if (!settings) return err(c.invalid_arg("config", settings.error()));
  DOVIZE_TRY(config::validate_hotkey_pair(settings->hotkey));
  return Json(nullptr);
}

// Saves the switch (the buttons are always the middle one when enabling; the
// page's record only has to be well formed), then brings the mouse monitor in
// line with the saved settings.
Result<Json> update_mouse_config(CommandContext& c) {
  const bool enabled = c.boolean("enabled");
  // Parsed for its errors alone and then dropped, before anything is saved. Whatever buttons the
  // page sends, enabling stores the middle one for both.
  if (auto page_record = json::from_value<config::MouseTriggerConfig>(json::Value(c.value("config"))); !page_record)
    return err(c.invalid_arg("config", page_record.error()));
  auto state = c.state<config::AppState>();
  if (!state) return err(std::string("Application state is not ready"));

  DOVIZE_TRY_ASSIGN(auto saved, config::update_config(*state, "mouse_trigger.update", [enabled](config::AppConfig& s) {
                      s.enable_mouse_trigger = enabled;
                      if (enabled)
                        s.mouse_trigger = config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle,
                                                                     config::MouseButton::kMiddle};
                      else
                        s.mouse_trigger = std::nullopt;
                    }));

  // The switch is already saved here, so an error from this point on does not undo it.
  auto rt = trigger_runtime(c);
  if (!rt) {
    // No event source: nothing runs that would have to stop; a monitor that
    // is wanted cannot start.
    if (mouse_monitor_plan(trigger_settings_from(saved))) return err(rt.error());
    log::info("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed");
    return Json(nullptr);
  }
  DOVIZE_TRY((*rt)->triggers->refresh_mouse_monitor((*rt)->app));
  return Json(nullptr);
}

// Starts the mouse monitor when the live settings want it. Without an event
// source that is an error only when the monitor is wanted.
Result<Json> init_mouse_monitor(CommandContext& c) {
  auto rt = trigger_runtime(c);
  if (rt) {
    DOVIZE_TRY((*rt)->triggers->init_mouse_monitor((*rt)->app));
    return Json(nullptr);
  }
  auto state = c.state<config::AppState>();
  // Without an application state the default settings decide, so an early call still gets an
  // answer.
  const auto settings = state ? state->config_copy() : config::default_app_config();
  if (mouse_monitor_plan(trigger_settings_from(settings))) return err(rt.error());
  log::info("[Mouse] Mouse trigger and Veziz Avovaz observation are not enabled");
  return Json(nullptr);
}

}  // namespace

void register_commands(commands::CommandTable& t) {
  must(t.add("test_text_normalization", RunMode::task,
             {arg::required("testText", ArgType::string), arg::required("rulesText", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto out, test_text_normalization(c.str("testText"), c.str("rulesText")));
               return Json(out);
             }));

  must(t.add("validate_hotkey_config", RunMode::task, {arg::required("config", ArgType::any)}, validate_hotkey_config));
  must(t.add("update_mouse_config", RunMode::task,
             {arg::required("enabled", ArgType::boolean), arg::required("config", ArgType::any)}, update_mouse_config));
  // Answers "unknown" when there is no application state, so asking too early is not an error.
  must(t.add("get_last_trigger_source", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    auto state = c.state<config::AppState>();
    return Json(state ? state->last_trigger_source->get() : std::string("unknown"));
  }));
  add_trigger_command(t, "init_keyboard_monitor",
                      [](TriggerRuntime& r) { return r.triggers->init_keyboard_monitor(r.app); });
  add_trigger_command(t, "restart_keyboard_monitor",
                      [](TriggerRuntime& r) { return r.triggers->restart_keyboard_monitor(r.app); });
  add_trigger_command(t, "pause_global_hotkeys", [](TriggerRuntime& r) { return r.triggers->pause_global_hotkeys(); });
  add_trigger_command(t, "resume_global_hotkeys",
                      [](TriggerRuntime& r) { return r.triggers->resume_global_hotkeys(r.app); });
  add_trigger_command(t, "start_hotkey_recording",
                      [](TriggerRuntime& r) { return r.triggers->start_hotkey_recording(); });
  add_trigger_command(t, "stop_hotkey_recording",
                      [](TriggerRuntime& r) { return r.triggers->stop_hotkey_recording(); });
  // Has a handler of its own because add_trigger_command would report a missing runtime even when
  // no monitor is wanted. Stopping, below, goes the common way and does report it.
  must(t.add("init_mouse_monitor", RunMode::task, {}, init_mouse_monitor));
  add_trigger_command(t, "stop_mouse_monitor", [](TriggerRuntime& r) { return r.triggers->stop_mouse_monitor(); });
}

}  // namespace dovize::input
