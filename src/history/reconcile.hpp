// Start-up repair of what a crash left behind: records still "processing"
// and output-history folders that no record owns. Run once per start,
// before the input monitors, in this order.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/result.hpp"

namespace dovize::history {

// Voice-assistant records in "processing" become errors with the text-only
// output summary. The number changed.
Result<std::size_t> reconcile_stale_voice_assistant_records();
// Voice-input records in "processing" become "empty" (retryable).
Result<std::size_t> reconcile_stale_voice_input_records();
// prune_output_history against the records (none without a document).
Result<std::size_t> reconcile_output_history();

}  // namespace dovize::history
