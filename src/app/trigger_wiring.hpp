// The global keyboard and mouse triggers plugged into the application: the
// start-up step that starts the input monitors on the X display, with the
// dictation, the agent's ESC cancel and activity capture as their
// application side, and puts them into the managed slot through which the
// trigger commands reach them (input/trigger_slot.hpp). Without an X display
// the event source cannot open: a warning is logged, start-up goes on and
// the commands answer the reason as their error text.
#pragma once

#include "app/startup.hpp"
#include "core/result.hpp"
#include "platform/focused_window.hpp"
#include "platform/global_input.hpp"

#include <functional>
#include <memory>

namespace dovize::app {

// Where the input-monitors step gets its event source. A build that manages
// one before that step (tests, with scripted input) replaces the X display.
struct GlobalInputSource {
  std::function<Result<std::unique_ptr<platform::GlobalInput>>()> open;
  // The focused-window record read at a trigger; with a managed source and
  // none here, no record is taken.
  std::shared_ptr<platform::FocusedWindowSource> focus;
};

void register_trigger_startup_steps(StartupHook& hook);

}  // namespace dovize::app
