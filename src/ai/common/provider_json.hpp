// Small JSON routines shared by provider clients: the percentile figures of
// a model-endpoint entry (its "latency_last_30m" and "throughput_last_30m"
// members) and the audio object of a realtime recognition session's
// settings.
#pragma once

#include "core/result.hpp"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dovize::ai {

// Figures as the service sent them, converted to double; no unit conversion,
// no range or order check.
struct PercentileStats {
  std::optional<double> p50;
  std::optional<double> p75;
  std::optional<double> p90;
  std::optional<double> p99;
  bool operator==(const PercentileStats&) const = default;
};

// Reads "p50", "p75", "p90" and "p99" (exact names) from an object; a member
// that is not a JSON number leaves its figure absent. Absent when `value` is
// null (no member in the entry), JSON null, not an object, or gives no figure.
std::optional<PercentileStats> parse_percentile_stats(const nlohmann::json* value);
std::optional<PercentileStats> parse_percentile_stats(const nlohmann::ordered_json* value);

// Appends the session's "audio" value to `out`: {"input":<input>} in compact
// form, the input object written by `write_input`. When `write_input` fails
// its error comes back unchanged and the object is left open.
using JsonWriterFn = std::function<Status(std::string& out)>;
Status serialize_realtime_audio(const JsonWriterFn& write_input, std::string& out);

}  // namespace dovize::ai
