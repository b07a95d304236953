#include "platform/focus_info_json.hpp"

#include <array>
#include <limits>

namespace dovize {
namespace {

constexpr std::array<const char*, 7> kKeys = {"app_name",     "app_bundle_id", "app_executable", "app_pid",
                                              "window_id",    "window_class",  "window_title"};

template <class J>
Result<std::optional<std::string>> opt_text(const J& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return err(std::string("FocusInfo: '") + key + "' must be a string or null");
  return std::optional<std::string>{v.template get<std::string>()};
}

template <class J>
Result<std::optional<uint32_t>> opt_u32(const J& v, const char* key) {
  if (v.is_null()) return std::optional<uint32_t>{};
  if (v.is_number_unsigned() ||
      (v.is_number_integer() && v.template get<int64_t>() >= 0)) {
    uint64_t n = v.template get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return std::optional<uint32_t>{static_cast<uint32_t>(n)};
  }
  return err(std::string("FocusInfo: '") + key + "' must be an unsigned 32-bit number or null");
}

// `at(i)` yields the i-th field's value (null when missing).
template <class J, class At>
Result<FocusInfo> read_fields(At at) {
  FocusInfo info;
  const J& name = at(0);
  if (!name.is_string()) return err("FocusInfo: 'app_name' is missing or not a string");
  info.app_name = name.template get<std::string>();
  DOVIZE_TRY_ASSIGN(info.app_bundle_id, opt_text(at(1), kKeys[1]));
  DOVIZE_TRY_ASSIGN(info.app_executable, opt_text(at(2), kKeys[2]));
  DOVIZE_TRY_ASSIGN(info.app_pid, opt_u32(at(3), kKeys[3]));
  DOVIZE_TRY_ASSIGN(info.window_id, opt_u32(at(4), kKeys[4]));
  DOVIZE_TRY_ASSIGN(info.window_class, opt_text(at(5), kKeys[5]));
  DOVIZE_TRY_ASSIGN(info.window_title, opt_text(at(6), kKeys[6]));
  return info;
}

template <class J>
Result<FocusInfo> from_json_impl(const J& value) {
  static const J null_value = nullptr;
  if (value.is_object()) {
    return read_fields<J>([&](size_t i) -> const J& {
      auto it = value.find(kKeys[i]);
      return it == value.end() ? null_value : *it;
    });
  }
  if (value.is_array()) {
    if (value.size() != kKeys.size()) return err("FocusInfo: an array form must have 7 elements");
    return read_fields<J>([&](size_t i) -> const J& { return value[i]; });
  }
  return err("FocusInfo: expected an object or an array");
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

Result<FocusInfo> focus_info_from_json(const nlohmann::json& value) { return from_json_impl(value); }
Result<FocusInfo> focus_info_from_json(const nlohmann::ordered_json& value) { return from_json_impl(value); }

}  // namespace dovize
