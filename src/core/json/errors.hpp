// Error texts of the JSON layer, shared by the text reader, the value-tree
// readers and the record codecs. The frames are fixed:
//   "invalid type: <found>, expected <expected>"
//   "invalid value: <found>, expected <expected>"
//   "invalid length <n>, expected <expected>"
//   "duplicate field `<key>`", "missing field `<key>`"
//   "unknown variant `<name>`, expected one of `<a>`, `<b>`, ..."
// and a found value is named "null", "boolean `true`", "integer `5`",
// "floating point `3.0`", "string \"text\"", "sequence" or "map".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dovize::json {

// Shortest text that reads back as the same double, in the form the writer
// uses for floats: "3.0", "0.1", "1e20", "1.5e-7", "100000.0".
std::string format_float(double value);
std::string format_float(float value);

// The text in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\u{1b}"), as error and log texts show it.
std::string debug_quoted(std::string_view s);
std::string describe_string(std::string_view s);
std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_float(double v);

template <class J>
std::string describe_value(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return describe_integer(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return describe_unsigned(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return describe_float(v.template get<double>());
    case nlohmann::json::value_t::string:
      return describe_string(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t n, std::string_view expected);
std::string duplicate_field_text(std::string_view key);
std::string missing_field_text(std::string_view key);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

inline constexpr std::string_view kFewerElements = "fewer elements in array";

}  // namespace dovize::json
