// Audio capture plugged into the application: the process's sound-server
// connection and device catalogue, the device commands and the start-up
// pre-warm and topology watcher. Without a sound server the connection fails
// once, a warning is logged, the start-up steps skip and the commands answer
// the connection's error text.
#pragma once

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"

#include "core/result.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dovize::audio {
class AudioThread;
class DeviceCatalogue;
class AppHooks;
}  // namespace dovize::audio
namespace dovize::platform {
class AudioHost;
}

namespace dovize::app {

struct AudioRuntime {
  std::shared_ptr<audio::DeviceCatalogue> catalogue;  // null without a sound server
  std::string error;                                  // why there is none
};

// Connects on first use (once per process) and keeps the result.
const AudioRuntime& audio_runtime();
// A test build's audio host in place of the sound server; must come before
// the first audio_runtime().
void use_audio_host(std::shared_ptr<platform::AudioHost> host);
// The capture side's hooks over the shell and the dictation gateway.
std::shared_ptr<audio::AppHooks> make_audio_hooks(const platform::AppHandle& app,
                                                  std::shared_ptr<config::AppState> state);

// A capture thread on the process's connection, on `device` (none: the
// system's choice), reporting through `hooks`: the one way the device
// commands and the dictation create theirs.
Result<std::unique_ptr<audio::AudioThread>> create_capture_thread(std::shared_ptr<audio::AppHooks> hooks,
                                                                  const std::optional<std::string>& device);

void register_audio_commands(commands::CommandTable& table);
void register_audio_startup_steps(StartupHook& hook);

}  // namespace dovize::app
