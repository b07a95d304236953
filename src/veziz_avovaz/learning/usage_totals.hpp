// Where the learning runs are kept and the token sums over all of them (the
// statistics of the activity pages read these sums).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

namespace dovize::veziz_avovaz {

// <data>/memory/.veziz-avovaz/agent
std::filesystem::path learning_dir(const std::filesystem::path& data_dir);

struct LearningUsageTotals {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t total_tokens = 0;
  bool estimated = false;
  bool operator==(const LearningUsageTotals&) const = default;
};
// The sums (saturating) over the usage of every run file "<id>.json" of the
// runs folder; a file that cannot be read or decoded, or a run without usage,
// adds nothing. No runs folder gives zeros.
Result<LearningUsageTotals> learning_usage_totals(const std::filesystem::path& data_dir);

}  // namespace dovize::veziz_avovaz
