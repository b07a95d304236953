// The on-device engine: the options every local session is opened with, the
// shared engine record with its three model caches, the one entry that opens
// a local session, and the ONNX session builder with its fixed settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "asr/local/model_catalog.hpp"
#include "asr/local/ort_api.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"

namespace dovize::asr {

// The options of one on-device session (every session takes its own copy).
struct LocalModelOptions {
  std::string route_key;                     // the recognition route's key; the local route sets "local"
  std::optional<std::string> engine_label;   // the engine's label; the local route sets "local-onnx"
  std::optional<std::string> model;          // the model id as the route builder passes it (a copy of `model_id`)
  std::optional<std::string> language;       // the recognition language setting (the CTC family's language input)
  std::optional<std::string> model_id;       // the local model to open; empty means "sensevoice-small"
  std::optional<uint32_t> intra_op_threads;  // threads of ONNX Runtime's intra-operator pool; empty means 4
  uint32_t sample_rate = 48000;              // rate in Hz of the samples handed to `send_audio`
  std::optional<bool> use_gpu;               // ask for the GPU execution provider; empty counts as yes
  std::optional<bool> keep_emotion_tags;     // only yes keeps the CTC family's emotion tags in the text
  std::optional<bool> keep_event_tags;       // only yes keeps the CTC family's audio-event tags in the text
};

inline LocalModelOptions clone_local_model_options(const LocalModelOptions& o) { return o; }

struct SenseVoiceModel;
struct ParakeetModel;
using TokenTable = std::map<uint64_t, std::string>;

// One cache: a map keyed by model id behind its own lock.
template <class V>
struct ModelCache {
  std::mutex mutex;
  std::map<std::string, V> entries;

  size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

struct SenseVoiceEntry {
  std::filesystem::path model_path;
  std::shared_ptr<SenseVoiceModel> model;
};

// The shared record through which local sessions reach the model files and
// the loaded models.
struct LocalAsrEngine {
  std::shared_ptr<ModelManager> manager;
  ModelCache<SenseVoiceEntry> sensevoice_models;
  ModelCache<std::shared_ptr<const TokenTable>> token_tables;
  ModelCache<std::shared_ptr<ParakeetModel>> parakeet_models;

  explicit LocalAsrEngine(std::shared_ptr<ModelManager> m) : manager(std::move(m)) {}
};

// Opens an on-device session for the options' model (sensevoice-small when
// none is named).
Result<std::unique_ptr<StreamingAsrSession>> create_local_session(LocalAsrEngine& engine,
                                                                  const LocalModelOptions& options);

// One model file as an inference session with the fixed settings.
Result<std::shared_ptr<ort::Session>> build_onnx_session(const std::filesystem::path& model_path,
                                                         const LocalModelOptions& options);

// How many inference sessions this process has built (for tests and logs).
uint64_t onnx_sessions_built();

}  // namespace dovize::asr
