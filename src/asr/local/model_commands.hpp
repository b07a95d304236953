// The local-model commands: download start, pause and cancel, the download
// state, model status, recheck, delete, the model folder, unloading and
// warm-up, and the lookups of the model pages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asr/local/model_cache.hpp"
#include "asr/local/model_catalog.hpp"
#include "asr/local/onnx_adapter.hpp"
#include "commands/command_table.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"

namespace dovize::model_commands {

// The managed state the commands work on: the one model manager and the
// engine whose caches hold the loaded models.
struct ModelServices {
  std::shared_ptr<asr::ModelManager> manager;
  std::shared_ptr<asr::LocalAsrEngine> engine;
  // Stops the start-up warm-up while it is still waiting out its delay.
  CancelToken warmup_cancel;
};

// Reads the local-recognition settings from the application's state.
using SettingsReader = std::function<asr::LocalAsrSettings(const platform::AppHandle&)>;

void register_commands(commands::CommandTable& table, SettingsReader settings);

// Creates the model manager (models root under the data folder) and the
// engine, makes them managed, installs the process-wide event emitter and
// moves legacy model folders into place.
Status install_model_services(const platform::AppHandle& app);

// Starts the one warm-up of the selected local model in the background
// (`snapshot` is the settings as loaded at start; `current` reads the live
// ones, nothing when the application state is gone). Releasing the returned
// handle stops a warm-up that has not begun loading and waits for it.
using OptionalSettingsReader = std::function<std::optional<asr::LocalAsrSettings>(const platform::AppHandle&)>;
std::shared_ptr<void> start_model_warmup(const platform::AppHandle& app, asr::LocalAsrSettings snapshot,
                                         OptionalSettingsReader current,
                                         std::chrono::milliseconds delay = std::chrono::milliseconds(2000));

// Refuses a model id from a page that is not a catalogue id (which also
// keeps "..", slashes and empty text out of every path).
Status check_model_type(const std::string& id);

// The process-wide emitter's form of the shell's event emission.
asr::EventEmitter app_emitter(const platform::AppHandle& app);

}  // namespace dovize::model_commands
