// The caches of loaded local models as a whole: unloading them, the warm-up
// that loads the selected model shortly after start-up, and the warm-up
// command of the model pages.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "asr/local/app_events.hpp"
#include "asr/local/onnx_adapter.hpp"
#include "core/cancel.hpp"

namespace dovize::asr {

inline constexpr const char* kWarmupStartedEvent = "model-warmup-started";
inline constexpr const char* kWarmupCompletedEvent = "model-warmup-completed";
inline constexpr const char* kWarmupFailedEvent = "model-warmup-failed";

// The settings the local recognition roads read: `asr.provider`,
// `asr.parakeet_model` and `language`.
struct LocalAsrSettings {
  std::string provider;
  std::optional<std::string> parakeet_model;
  std::optional<std::string> language;
};

bool is_local_provider(const std::string& provider);
// The model id the settings select for a local provider.
std::string local_model_id_for(const LocalAsrSettings& settings);
// The route record that opens a local recognition session.
LocalModelOptions local_asr_route(std::optional<std::string> language, const std::string& model_id);

// Empties the three caches, one lock at a time; live sessions keep their models.
void unload_model_caches(LocalAsrEngine& engine);

struct WarmupOptions {
  std::chrono::milliseconds delay{2000};
  // The current settings, or nothing when the application state is gone
  // (the snapshot given at start is used then).
  std::function<std::optional<LocalAsrSettings>()> current_settings;
  // Cancelled when the application shuts down: a warm-up still waiting out
  // its delay ends without loading anything.
  std::optional<CancelToken> cancel;
};

// Loads the selected local model once after `delay`. Reports only through
// log lines and the warm-up events.
void warmup_local_model(const LocalAsrSettings& snapshot, const EventEmitter& emit, LocalAsrEngine& engine,
                        const WarmupOptions& options = {});

// Body of the command `warmup_model` (argument `language`, optional): loads
// the selected model, frees the others, and always answers null.
nlohmann::ordered_json warmup_model_command(LocalAsrEngine& engine, const LocalAsrSettings& settings,
                                            const std::optional<std::string>& language, const EventEmitter& emit);

}  // namespace dovize::asr
