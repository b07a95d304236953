// search_transcriptions: the chat agent's look-up in the dictation history
// by keyword and UTC date range, newest first. The history registers it in
// the agent's tool catalogue at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_result.hpp"
#include "history/store.hpp"

namespace dovize::agent {
class Tool;
}  // namespace dovize::agent

namespace dovize::history {

inline constexpr std::uint64_t kDefaultTranscriptionSearchLimit = 20;

struct TranscriptionSearch {
  std::string query;
  std::uint64_t limit = kDefaultTranscriptionSearchLimit;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};

// Read leniently: a member of the wrong type keeps its default.
TranscriptionSearch read_transcription_search(const nlohmann::json& arguments);

// A date "Y-M-D" (digits, an optional "+" before each part) as the Unix
// seconds of that UTC day's first second, or with `is_start` false its last
// second. Nothing for a text that is not a date.
std::optional<std::int64_t> parse_date_bound(std::string_view text, bool is_start);

// "- " and each of the first `limit` texts, cut to 40 bytes with "...".
std::vector<std::string> transcription_preview_lines(const std::vector<const TranscriptionRecord*>& records,
                                                     std::size_t limit);

// The tool's answer over an already loaded history.
agent::ToolResult search_transcription_store(const TranscriptionStore& store, const TranscriptionSearch& search);

// The tool's answer over the history of the data folder as its list shows
// it (the takes kept beside the document in, the records pending removal
// out), searched where the store keeps it (no copy of the records); the
// errors of loading it.
Result<agent::ToolResult> search_transcriptions(const TranscriptionSearch& search);

std::shared_ptr<const agent::Tool> make_search_transcriptions_tool();

// Puts search_transcriptions into the agent's tool catalogue (idempotent).
void register_history_tools();

}  // namespace dovize::history
