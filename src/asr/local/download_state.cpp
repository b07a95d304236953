/*
 * Turns the download record, the model status and the two download events into JSON objects whose
 * keys keep the order in which they are written. Each function works from its arguments alone and
 * takes no lock, so a caller passes a copy or holds the cell's lock itself. The two float helpers
 * fix how progress is printed: float_json serves the two status records, widened_float_json the
 * status event.
 */
#include "asr/local/download_state.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dovize::asr {

nlohmann::ordered_json float_json(float value) {
  // JSON has no NaN or infinity, so both helpers answer null for them.
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  // 0.1f becomes the text 0.1 and then the double 0.1; the direct cast in widened_float_json gives
  // 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  // The double nearest to the shortest decimal of the float prints as that decimal.
  return std::strtod(buf, nullptr);
}

nlohmann::ordered_json widened_float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

nlohmann::ordered_json download_state_json(const ModelDownloadState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["in_progress"] = s.in_progress;
  j["model_type"] = s.model_type ? nlohmann::ordered_json(*s.model_type) : nlohmann::ordered_json(nullptr);
  j["stage"] = s.stage;
  j["progress"] = float_json(s.progress);
  // Unset texts leave their key out here, whereas an unset model_type is written as null.
  if (s.message) j["message"] = *s.message;
  if (s.last_error) j["last_error"] = *s.last_error;
  return j;
}

nlohmann::ordered_json download_status_event(const std::string& model_type, const std::string& stage, float progress,
                                             const std::optional<std::string>& message, bool in_progress,
                                             const std::optional<std::string>& error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["modelType"] = model_type;
  j["stage"] = stage;
  j["progress"] = widened_float_json(progress);
  // Unlike in download_state_json, the key stays and an unset text becomes null.
  j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  j["inProgress"] = in_progress;
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json download_completed_event(const std::string& model_type) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["modelType"] = model_type;
  return j;
}

nlohmann::ordered_json model_status_json(const ModelStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["downloaded"] = s.downloaded;
  j["size_bytes"] = s.size_bytes;
  j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
  j["download_progress"] = s.download_progress ? float_json(*s.download_progress) : nlohmann::ordered_json(nullptr);
  if (s.partial_progress) j["partial_progress"] = float_json(*s.partial_progress);
  // files_dir has a meaning only next to missing files, so both keys come and go together.
  if (!s.missing_files.empty()) {
    j["missing_files"] = s.missing_files;
    j["files_dir"] = s.files_dir ? nlohmann::ordered_json(*s.files_dir) : nlohmann::ordered_json(nullptr);
  }
  return j;
}

}  // namespace dovize::asr
