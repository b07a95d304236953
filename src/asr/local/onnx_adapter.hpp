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

struct LocalModelOptions {
  std::string route_key;
  std::optional<std::string> engine_label;
  std::optional<std::string> extra_text_1;
  std::optional<std::string> extra_text_2;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> model_id;
  std::optional<std::string> extra_text_3;
  std::optional<uint32_t> intra_op_threads;
  uint32_t sample_rate = 48000;
  uint8_t flag_1 = 0;
  uint8_t flag_2 = 0;
  std::optional<bool> use_gpu;
  std::optional<bool> keep_emotion_tags;
  std::optional<bool> keep_event_tags;
  std::optional<bool> extra_flag;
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
