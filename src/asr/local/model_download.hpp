// Model file download: fetches the files of one local model from the model
// hub into its staging folder (one partial file per model file, continued
// with byte ranges after an interruption), swaps the finished folder in place
// of the model folder and verifies it, reporting every stage through the
// shared download state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "asr/local/app_events.hpp"
#include "asr/local/model_catalog.hpp"
#include "net/http_client.hpp"

namespace dovize::asr {

inline constexpr uint64_t kRequiredFreeSpace = 1'500'000'000ull;
inline constexpr int64_t kStagingMaxAgeSeconds = 604'800;
inline constexpr uint64_t kMinimumSpeed = 10'240;  // bytes per second
inline constexpr int64_t kSpeedWindowSeconds = 30;
inline constexpr const char* kDownloadFallbackText = "Model download failed. Please try again";

// The error with which a download stops on request.
struct DownloadInterrupted {
  bool cancelled = false;
};

struct DownloadFailure {
  std::string text;
  std::optional<DownloadInterrupted> interrupted;
};

template <class T>
struct DownloadResult {
  std::optional<T> value;
  DownloadFailure failure;
  // The staged files were complete but failed the check before the swap
  // (the staging folder is kept for the next attempt).
  bool verification_failed = false;
  bool ok() const { return value.has_value(); }
  static DownloadResult fail(std::string text) { return {std::nullopt, {std::move(text), std::nullopt}}; }
  static DownloadResult stop(bool cancelled) {
    return {std::nullopt, {cancelled ? "Download cancelled" : "Download paused", DownloadInterrupted{cancelled}}};
  }
};

// The name-based size of a model file when the hub gives no length.
uint64_t estimated_file_size(const std::string& name);
// The Content-Length rule: an unsigned decimal (one leading "+") that fits
// in 64 bits.
std::optional<uint64_t> parse_content_length(const std::string& text);

// An HTTP client for one model request: hub Referer, the download
// User-Agent, and the process-wide proxy mode.
net::HttpClient model_download_client();

struct DownloadJob {
  std::string url;
  std::string file_name;
  size_t index = 0;
  uint64_t expected_size = 0;  // the hub's length, or the estimate when it gave none
  bool size_known = false;     // whether the hub announced the length
};

// Fetches one file into the staging folder; the length of the final file.
DownloadResult<uint64_t> download_model_file(ModelManager& manager, const std::string& id,
                                             const std::filesystem::path& staging, const DownloadJob& job,
                                             size_t file_count, uint64_t total, uint64_t done);

// The driver: the path of "model.onnx" in the model folder on success.
DownloadResult<std::filesystem::path> download_model(ModelManager& manager, const std::string& id,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& source);

// Records "completed" with "Model is ready".
void report_model_ready(ModelManager& manager, const std::string& id);

// The background download task: runs the driver and reports how it ended
// through `emit` ("model-download-completed", or a second "error" status).
void emit_model_download_status(const EventEmitter& emit, const std::string& id,
                                const std::optional<std::string>& language, const std::optional<std::string>& source,
                                std::shared_ptr<ModelManager> manager);

// Starts the background download task on a thread of its own. The threads
// still running at process exit are asked to pause and are joined.
void start_background_download(EventEmitter emit, std::string id, std::optional<std::string> language,
                               std::optional<std::string> source, std::shared_ptr<ModelManager> manager);
// Waits until every background download task has ended (tests).
void wait_for_background_downloads();

}  // namespace dovize::asr
