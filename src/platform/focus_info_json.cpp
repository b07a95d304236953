#include "platform/focus_info_json.hpp"

#include "core/json/record.hpp"

namespace dovize {
namespace {

// The seven fields under the record engine. The engine refuses repeated
// keys and names the key in every error; it writes the activity context's
// form (absent fields left out), the stored form is written below.
struct FocusInfoFields {
  std::string app_name;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> app_executable;
  std::optional<uint32_t> app_pid;
  std::optional<uint32_t> window_id;
  std::optional<std::string> window_class;
  std::optional<std::string> window_title;
};

const json::Record<FocusInfoFields>& describe_json(json::Tag<FocusInfoFields>) {
  using F = FocusInfoFields;
  static const json::Record<F> record{"FocusInfo",
                                      json::field("app_name", &F::app_name),
                                      json::field("app_bundle_id", &F::app_bundle_id, json::kWriteIfPresent),
                                      json::field("app_executable", &F::app_executable, json::kWriteIfPresent),
                                      json::field("app_pid", &F::app_pid, json::kWriteIfPresent),
                                      json::field("window_id", &F::window_id, json::kWriteIfPresent),
                                      json::field("window_class", &F::window_class, json::kWriteIfPresent),
                                      json::field("window_title", &F::window_title, json::kWriteIfPresent),
                                      json::kArrayNeedsAll};
  return record;
}

FocusInfoFields fields_of(const FocusInfo& i) {
  return {i.app_name, i.app_bundle_id, i.app_executable, i.app_pid, i.window_id, i.window_class, i.window_title};
}

FocusInfo info_of(FocusInfoFields f) {
  return FocusInfo{std::move(f.app_name), std::move(f.app_bundle_id), std::move(f.app_executable), f.app_pid,
                   f.window_id,           std::move(f.window_class),  std::move(f.window_title)};
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json focus_info_to_json(const FocusInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["app_name"] = info.app_name;
  j["app_bundle_id"] = or_null(info.app_bundle_id);
  j["app_executable"] = or_null(info.app_executable);
  j["app_pid"] = or_null(info.app_pid);
  j["window_id"] = or_null(info.window_id);
  j["window_class"] = or_null(info.window_class);
  j["window_title"] = or_null(info.window_title);
  return j;
}

std::string focus_info_compact_json(const FocusInfo& info) { return json::to_text(fields_of(info)); }

std::string focus_info_pretty_json(const FocusInfo& info) {
  return json::to_text(fields_of(info), json::Style::kPretty);
}

Result<FocusInfo> focus_info_from_text(std::string_view text) {
  DOVIZE_TRY_ASSIGN(auto f, json::from_text<FocusInfoFields>(text));
  return info_of(std::move(f));
}

Result<FocusInfo> focus_info_from_json(const nlohmann::json& value) {
  DOVIZE_TRY_ASSIGN(auto f, json::from_value<FocusInfoFields>(value));
  return info_of(std::move(f));
}

Result<FocusInfo> focus_info_from_json(const nlohmann::ordered_json& value) {
  return focus_info_from_json(nlohmann::json::parse(value.dump()));
}

Status read_focus_info(json::TextReader& reader, const json::Token& first, FocusInfo& out) {
  FocusInfoFields f;
  DOVIZE_TRY(json::Codec<FocusInfoFields>::read(reader, first, f));
  out = info_of(std::move(f));
  return {};
}

}  // namespace dovize
