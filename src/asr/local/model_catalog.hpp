// Local model catalogue and folders: the models root, the three local models
// with their files and download addresses, the presence rule, the companion
// files of the SenseVoice model, the one-time move of legacy folders, model
// status, the partial-download estimate, and the small lookups and the
// on-device recognisers' entries of the model page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/front/recogniser_page.hpp"
#include "asr/local/download_state.hpp"
#include "core/clock.hpp"

namespace dovize::asr {

inline constexpr const char* kSenseVoiceId = "sensevoice-small";
inline constexpr const char* kParakeetV3Id = "parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kParakeetV2Id = "parakeet-tdt-0.6b-v2-int8";

// Host and organisation of the model hub; the path form and the repository
// names are fixed.
inline constexpr const char* kModelHubBase = "https://huggingface.co/dovize";

struct LocalModelSpec {
  std::string id;
  std::string download_base_url;
  std::vector<std::string> files;
  std::vector<std::string> download_files;
  std::string model_type;
  std::string display_name;  // as the Model page names it
};

const std::vector<LocalModelSpec>& local_model_catalog();
const LocalModelSpec* find_model_spec(std::string_view id);

// What the user is told of a downloaded model that does not load: its name,
// its folder, and to download it again. The loader's own text is for the
// log.
std::string local_model_not_loading_text(std::string_view id, const std::filesystem::path& folder);

// What the Models page shows of the two on-device recognisers, "local"
// (SenseVoice) and "local_parakeet", whose models are the catalogue's.
std::span<const RecogniserPage> local_recogniser_pages();

enum class DownloadControl : uint8_t { None = 0, Pause = 1, Cancel = 2 };

// What a model download takes from outside; every member has a production
// default, and tests replace them (a loopback hub, a recording sleeper, a
// fixed free-space answer, a fake clock).
struct ModelDownloadOptions {
  // Scheme, host and organisation of the hub, replacing kModelHubBase in the
  // catalogue's addresses; empty keeps the catalogue's value.
  std::string hub_base;
  // The pause before a retry; the default sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Bytes available to this user on the volume of a folder; nothing when the
  // query fails. The default asks statvfs.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
  // Time of the speed window and of the staging folder's age.
  const Clock* clock = nullptr;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_timeout{60'000};
};

// The shared model-manager record (one per application).
struct ModelManager {
  std::filesystem::path models_root;
  DownloadStateHandle download_state;
  // Held by the download driver while it downloads.
  std::mutex download_lock;
  // A DownloadControl value; changed only by atomic exchange.
  std::atomic<uint8_t> download_control{0};
  // Set before the first download starts and not changed afterwards.
  ModelDownloadOptions download_options;

  // Resolves the models root (or takes the given one) and creates it; a
  // failure to create it is ignored.
  static std::shared_ptr<ModelManager> create(DownloadStateHandle state,
                                              std::optional<std::filesystem::path> root = std::nullopt);
};

// The contents of the two companion files of the SenseVoice model, by name
// ("tokens.json", "config.yaml"). No package ships them, so the application
// itself sets none (the tests do): a name without contents is not written,
// and the model status names it with the folder the user puts it into
// (missing_companion_text).
void set_bundled_model_file(const std::string& name, std::string bytes);
std::optional<std::string> bundled_model_file(const std::string& name);
// Forgets the contents of a name (as in a build without the file).
void forget_bundled_model_file(const std::string& name);

// The folder "models" in the data folder; the relative `Dovize/models` when
// the data folder cannot be found.
std::filesystem::path models_root_dir();
std::filesystem::path model_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path model_staging_dir(const std::filesystem::path& root, std::string_view id);
std::vector<std::string> required_model_files(std::string_view id);
std::vector<std::string> model_file_urls(const std::vector<std::string>& files, std::string_view id);
// The same with the hub's scheme, host and organisation replaced by
// `hub_base` (unchanged when it is empty).
std::vector<std::string> model_file_urls(const std::vector<std::string>& files, std::string_view id,
                                         const std::string& hub_base);
// Whether a model id from outside is a plain folder name: not empty, not "."
// or "..", without "/", "\\" or NUL.
bool is_plain_model_id(std::string_view id);
bool all_model_files_present(const std::filesystem::path& folder, const std::vector<std::string>& files);
std::optional<std::filesystem::path> find_local_model_dir(const ModelManager& manager, std::string_view id);
bool migrate_legacy_model_dir(const ModelManager& manager, std::string_view legacy_name, std::string_view id,
                              const std::vector<std::string>& legacy_files, const std::vector<std::string>& files,
                              bool write_companions);
void remove_legacy_model_dir(const std::filesystem::path& root, std::string_view legacy_name);
// Writes the bundled SenseVoice companion files that `folder` lacks; the
// names still missing there (not in this build, or not writable).
std::vector<std::string> write_bundled_model_files(const std::filesystem::path& folder);
// What a user reads about companion files this build cannot provide: their
// names and the folder where to put them.
std::string missing_companion_text(const std::vector<std::string>& names, const std::filesystem::path& folder);
// Logs missing_companion_text once per process.
void note_missing_companions(const std::vector<std::string>& names, const std::filesystem::path& folder);
// The two legacy moves of start-up, in order (SenseVoice, then Parakeet v3).
void migrate_legacy_model_dirs(const ModelManager& manager);
struct LocalModelPresence {
  bool sensevoice = false;
  bool parakeet = false;
};
LocalModelPresence local_model_present(const ModelManager& manager);
std::pair<bool, float> estimate_download_progress(const ModelManager& manager, std::string_view id);
ModelStatus model_status(const ModelManager& manager, std::optional<std::string> id = std::nullopt);

struct RecognitionLanguage {
  std::string code, name, model_dir, model_type, flag;
};
std::vector<RecognitionLanguage> recognition_languages();
nlohmann::ordered_json recognition_languages_json();
nlohmann::ordered_json model_for_language(std::optional<std::string> language);
std::string model_directory_for(const ModelManager& manager, std::optional<std::string> model_type);

// Stores a download request (sequentially consistent exchange) and returns
// the one it replaced; the per-file downloader reads it with a plain load.
DownloadControl exchange_download_control(ModelManager& manager, DownloadControl request);
DownloadControl current_download_control(const ModelManager& manager);

// Announces "model-download-completed" through the process-wide emitter.
void announce_download_completed(const std::string& model_type);

// Stores a change of the download-state record and announces it with
// "model-download-status" through the process-wide emitter.
void update_download_state(const ModelManager& manager, const std::string& model_type, const std::string& stage,
                           float progress, std::optional<std::string> message, std::optional<std::string> error,
                           bool in_progress);

}  // namespace dovize::asr
