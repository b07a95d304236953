// The assistant's run while the agent loop is not wired in: one model
// request with the run's system prompt, the instruction and the screenshot,
// answered by the trimmed reply to paste at the cursor.
#pragma once

#include "agent/run_api.hpp"

namespace dovize::recording {

// Without tools and without a run record. A cancel seen before the request
// or when the reply arrives ends the run as cancelled (empty text, Notify).
Task<Result<agent::AgentRunOutcome>> run_one_shot(agent::AgentRunRequest request);

}  // namespace dovize::recording
