/*
 * Reads percentile figures from an endpoint entry, with one template serving both JSON types, and
 * wraps a caller-written input object as realtime audio settings.
 */
#include "ai/common/provider_json.hpp"

#include <nlohmann/json.hpp>

namespace dovize::ai {

namespace {

// A template because json and ordered_json are distinct types. The number 12 gives 12.0, while the
// string "12" gives nothing.
template <class Json>
std::optional<double> figure(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // Integers go to the nearest double (the conversion rounds to even).
  if (it->is_number_unsigned()) return static_cast<double>(it->template get<std::uint64_t>());
  // Also true for unsigned values, so those are handled first; read as signed, the largest would
  // turn negative.
  if (it->is_number_integer()) return static_cast<double>(it->template get<std::int64_t>());
  if (it->is_number_float()) return it->template get<double>();
  return std::nullopt;
}

template <class Json>
std::optional<PercentileStats> parse_stats(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  PercentileStats stats{figure(*value, "p50"), figure(*value, "p75"), figure(*value, "p90"), figure(*value, "p99")};
  // One figure is enough to keep the result.
  if (!stats.p50 && !stats.p75 && !stats.p90 && !stats.p99) return std::nullopt;
  return stats;
}

}  // namespace

std::optional<PercentileStats> parse_percentile_stats(const nlohmann::json* value) { return parse_stats(value); }
std::optional<PercentileStats> parse_percentile_stats(const nlohmann::ordered_json* value) {
  return parse_stats(value);
}

Status serialize_realtime_audio(const JsonWriterFn& write_input, std::string& out) {
  out += "{\"input\":";
  DOVIZE_TRY(write_input(out));
  out += '}';
  return {};
}

}  // namespace dovize::ai
