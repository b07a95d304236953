// The one record that tells the application what the local-model download is
// doing, its JSON form, and the operation that stores a change and announces
// it with "model-download-status".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovize::asr {

struct ModelDownloadState {
  bool in_progress = false;
  std::optional<std::string> model_type;
  std::string stage = "idle";
  float progress = 0.0f;
  std::optional<std::string> message;
  std::optional<std::string> last_error;
};

// The shared record behind its lock; the application state and the model
// manager hold handles to the same cell.
struct DownloadStateCell {
  mutable std::mutex mutex;
  ModelDownloadState state;

  ModelDownloadState snapshot() const {
    std::lock_guard lock(mutex);
    return state;
  }
};
using DownloadStateHandle = std::shared_ptr<DownloadStateCell>;

inline DownloadStateHandle make_download_state() { return std::make_shared<DownloadStateCell>(); }

// A 32-bit value as the shortest JSON number that reads back as the same
// float; null when it is not finite.
nlohmann::ordered_json float_json(float value);
// A 32-bit value widened to double; null when it is not finite.
nlohmann::ordered_json widened_float_json(float value);

// {"in_progress":..,"model_type":..,"stage":..,"progress":..[,"message"][,"last_error"]}
nlohmann::ordered_json download_state_json(const ModelDownloadState& state);

// Payload of "model-download-status".
nlohmann::ordered_json download_status_event(const std::string& model_type, const std::string& stage, float progress,
                                             const std::optional<std::string>& message, bool in_progress,
                                             const std::optional<std::string>& error);
// Payload of "model-download-completed".
nlohmann::ordered_json download_completed_event(const std::string& model_type);

inline constexpr const char* kDownloadStatusEvent = "model-download-status";
inline constexpr const char* kDownloadCompletedEvent = "model-download-completed";

struct ModelStatus {
  bool downloaded = false;
  uint64_t size_bytes = 0;
  std::optional<std::string> path;
  std::optional<float> download_progress;
  std::optional<float> partial_progress;
  // Files of a model that was not found which neither this build nor the
  // download provides, and the folder where the user puts them.
  std::vector<std::string> missing_files;
  std::optional<std::string> files_dir;
};
nlohmann::ordered_json model_status_json(const ModelStatus& status);

}  // namespace dovize::asr
