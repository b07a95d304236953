// Guards of the agent loop: runaway tool calls and the finish note near the
// end of the budget. (The context-overflow test is in context_window.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/context_window.hpp"

namespace dovize::agent {

inline constexpr std::uint32_t kMaxIterations = 40;
inline constexpr std::uint64_t kHardStopPercent = 92;
inline constexpr std::uint64_t kFinishNudgePercent = 82;
inline constexpr std::uint32_t kFinishNudgeIterationsLeft = 5;

struct ToolCallRecord {
  std::string name;
  std::uint64_t fingerprint = 0;
};

// SipHash-1-3 (zero key) of the compact JSON text (keys sorted) and 0xFF.
std::uint64_t argument_fingerprint(const nlohmann::json& arguments);

// The runaway text after three identical calls at the end of the history;
// warns after five calls of one tool with varying arguments.
std::optional<std::string> detect_runaway_loop(const std::vector<ToolCallRecord>& history);

// Appends the reason's note ("tokens" or "iterations") to the latest tool
// message; false when there is none or its content is neither text nor parts.
bool inject_finish_nudge(std::vector<nlohmann::json>& conversation, std::string_view reason);

// estimated × 100 ≥ window × percent in saturating unsigned arithmetic; a
// window of 0 never reaches it.
bool reaches_share(std::uint64_t estimated_tokens, std::uint64_t window, std::uint64_t percent);

// The finish-note reason after iteration `n` (1-based), or none.
std::optional<std::string> finish_nudge_reason(std::uint32_t n, std::uint64_t estimated_tokens, std::uint64_t window);

}  // namespace dovize::agent
