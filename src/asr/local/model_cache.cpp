/*
 * Loads the selected local model ahead of its first use and empties or thins out the three caches
 * held in LocalAsrEngine. Both warm-ups resolve the settings to a model id, check through
 * find_local_model_dir that its files are there, and open a session with the route from
 * local_asr_route. warmup_local_model runs after a delay and pushes silence through the session;
 * warmup_model_command first evicts the other models and then only opens one. Each cache has its
 * own mutex, and this code never holds two of them at once.
 */
#include "asr/local/model_cache.hpp"

#include <filesystem>
#include <thread>

#include "asr/local/parakeet_onnx.hpp"
#include "asr/local/sensevoice_onnx.hpp"
#include "core/log.hpp"
#include "config/provider_lookup.hpp"
#include "core/paths.hpp"

namespace dovize::asr {

namespace {
void emit(const EventEmitter& emitter, const char* event, const nlohmann::ordered_json& payload = nullptr) {
  // An empty emitter is allowed and drops the event.
  if (emitter) (void)emitter(event, payload);
}
}  // namespace

bool is_local_provider(const std::string& provider) { return provider == "local" || provider == "local_parakeet"; }

std::string local_model_id_for(const LocalAsrSettings& s) {
  return config::local_model_id_for(s.provider, s.parakeet_model);
}

LocalModelOptions local_asr_route(std::optional<std::string> language, const std::string& model_id) {
  LocalModelOptions o;
  o.route_key = "local";
  o.engine_label = "local-onnx";
  o.model = model_id;
  o.language = std::move(language);
  o.model_id = model_id;
  o.intra_op_threads = 4;
  o.sample_rate = 48000;
  o.use_gpu = true;
  return o;
}

void unload_model_caches(LocalAsrEngine& engine) {
  {
    // Each lock ends with its block, so no lock order is needed, but another thread can see one
    // cache empty while the next is still full.
    std::lock_guard lock(engine.sensevoice_models.mutex);
    engine.sensevoice_models.entries.clear();
  }
  {
    std::lock_guard lock(engine.token_tables.mutex);
    engine.token_tables.entries.clear();
  }
  {
    std::lock_guard lock(engine.parakeet_models.mutex);
    engine.parakeet_models.entries.clear();
  }
  log::info("[ASR] Unloaded all model caches");
}

void warmup_local_model(const LocalAsrSettings& snapshot, const EventEmitter& emitter, LocalAsrEngine& engine,
                        const WarmupOptions& options) {
  if (options.cancel) {
    // A true result means the wait was cancelled; nothing has been loaded or announced yet.
    if (options.cancel->wait_for(options.delay)) return;
  } else if (options.delay.count() > 0) {
    std::this_thread::sleep_for(options.delay);
  }
  // The choice may change during the delay, so the settings are read again after it; the snapshot
  // stays in force if none come back.
  LocalAsrSettings settings = snapshot;
  if (options.current_settings)
    if (auto current = options.current_settings()) settings = std::move(*current);
  if (!is_local_provider(settings.provider)) {
    log::debug("[Warmup] Skipping - non-local ASR provider configured: {}", settings.provider);
    return;
  }
  const std::string model_id = local_model_id_for(settings);
  if (!find_local_model_dir(*engine.manager, model_id)) {
    // Prepares the folder and, for SenseVoice, the bundled companion files, since the download
    // itself fetches only model.onnx.
    const auto dir = model_dir(engine.manager->models_root, model_id);
    (void)create_private_dir(dir);
    if (model_id == kSenseVoiceId) write_bundled_model_files(dir);
    log::debug("[Warmup] Local model '{}' not downloaded yet, skipping warmup", model_id);
    return;
  }
  // The started event comes after the presence check here, so a model that is not downloaded
  // causes no event.
  emit(emitter, kWarmupStartedEvent);
  auto session = create_local_session(engine, local_asr_route(settings.language, model_id));
  if (!session) {
    log::error("[Warmup] Failed to warmup model: {}", session.error());
    emit(emitter, kWarmupFailedEvent, session.error());
    return;
  }
  // 4800 samples are a tenth of a second at the route's rate of 48000 for one channel. The results
  // are dropped, so the completed event says that the session opened, not that this audio was
  // processed.
  std::vector<int16_t> silence(4800, 0);
  (void)(*session)->send_audio(silence);
  (void)(*session)->close();
  log::debug("[Warmup] Model warmup completed");
  emit(emitter, kWarmupCompletedEvent);
}

nlohmann::ordered_json warmup_model_command(LocalAsrEngine& engine, const LocalAsrSettings& settings,
                                            const std::optional<std::string>& language_arg,
                                            const EventEmitter& emitter) {
  if (!is_local_provider(settings.provider)) {
    log::debug("[Warmup] Skipping - non-local ASR provider selected: {}", settings.provider);
    return nullptr;
  }
  log::debug("[Warmup] Starting ONNX model warmup...");
  emit(emitter, kWarmupStartedEvent);
  // The argument wins over the stored language; with neither set the route has none.
  const std::optional<std::string> language = language_arg ? language_arg : settings.language;
  const auto route = local_asr_route(language, local_model_id_for(settings));
  const std::string model_id = route.model && !route.model->empty() ? *route.model : kSenseVoiceId;
  if (!find_local_model_dir(*engine.manager, model_id)) {
    log::debug("[Warmup] Skipping - local model not downloaded");
    return nullptr;
  }
  {
    // Eviction comes before loading, so the caches need not hold the old and the new model
    // together.
    std::lock_guard lock(engine.sensevoice_models.mutex);
    size_t removed =
        std::erase_if(engine.sensevoice_models.entries, [&](const auto& e) { return e.first != model_id; });
    if (removed > 0) log::info("[ASR] Unloaded {} model(s), keeping: {}", removed, model_id);
  }
  {
    std::lock_guard lock(engine.token_tables.mutex);
    std::erase_if(engine.token_tables.entries, [&](const auto& e) { return e.first != model_id; });
  }
  {
    const auto* spec = find_model_spec(model_id);
    // For a model that is not Parakeet, or has no catalogue entry, this cache is emptied whole;
    // otherwise only the entry of the chosen id stays.
    const bool transducer = spec && spec->model_type == "parakeet";
    std::lock_guard lock(engine.parakeet_models.mutex);
    size_t removed = std::erase_if(engine.parakeet_models.entries,
                                   [&](const auto& e) { return !transducer || e.first != model_id; });
    if (removed > 0) log::info("[ASR] Unloaded {} Parakeet model cache(s), keeping: {}", removed, model_id);
  }
  auto session = create_local_session(engine, route);
  if (session) {
    log::debug("[Warmup] Model loaded and cached successfully");
    emit(emitter, kWarmupCompletedEvent);
  } else {
    log::error("[Warmup] Failed to warmup model: {}", session.error());
    emit(emitter, kWarmupFailedEvent, session.error());
  }
  return nullptr;
}

}  // namespace dovize::asr
