// Conversation compaction: at 60 % of the model's window the first message
// and the last six are kept and everything between them becomes one summary,
// written by the run's model in one request attempt, or a plain digest when
// that fails or no model is given. The kept tail starts at a message
// boundary: tool results never lose the assistant message that called them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent {

extern const std::string_view kCompactorPrompt;

// One attempt of the run's model on the compactor request (a system and a
// user message, no tools): the reply's plain text, nothing when it has
// none, or the transport's error text.
using SummaryCall = std::function<Task<Result<std::optional<std::string>>>(std::vector<nlohmann::json> messages)>;

// Where the kept tail starts: six messages from the end, moved back over
// tool results to the assistant message that called them; when that would
// leave nothing to summarise, moved forward past the results instead.
std::size_t kept_tail_start(const std::vector<nlohmann::json>& conversation);

// True when the conversation was replaced. A cancel seen when the summary
// call ends leaves the conversation unchanged. `estimate` is the
// conversation's token estimate when the caller already has it.
Task<bool> compact_conversation(std::vector<nlohmann::json>& conversation, std::string model_id, SummaryCall summarise,
                                std::shared_ptr<const std::atomic<bool>> cancel = nullptr,
                                std::optional<std::uint64_t> estimate = std::nullopt);

}  // namespace dovize::agent
