// How a run's ending is delivered: the respond tool's decision, the silent
// end after the model already typed its answer into the field, the test for
// a reply that is a status report rather than text for the field, and the
// title shown while a tool runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/types.hpp"
#include "core/result.hpp"

namespace dovize::agent {

// What the run has visibly done in the focused application.
struct VisibleActionRecord {
  std::vector<std::string> filled_texts;  // trimmed, non-empty
  std::uint64_t visible_writes = 0;
  std::uint64_t clipboard_writes = 0;
  bool failed_after_visible_write = false;
};

// Counts a successful keyboard, text-field or clipboard call.
void record_visible_action(VisibleActionRecord& record, std::string_view tool, const nlohmann::json& arguments,
                           std::string_view output);
// "" with no filled text, the text with one, "Filled N fields" with N.
std::string filled_texts_summary(const VisibleActionRecord& record);

struct RespondDecision {
  AgentOutputMode mode = AgentOutputMode::paste_at_cursor;
  std::string text;
  std::optional<ReplyBundle> reply_bundle;
};

// The run's offered attachments, guarded by their lock.
struct AttachmentLedgerView {
  const AttachmentLedger& ledger;
  std::mutex& lock;
};

Result<RespondDecision> plan_tool_apply(const nlohmann::json& arguments, const VisibleActionRecord& record,
                                        AttachmentLedgerView ledger, const std::filesystem::path& data_dir);
Result<std::vector<std::string>> validate_attachment_refs(const nlohmann::json& refs);
bool is_silent_completion(const VisibleActionRecord& record, std::string_view text);
bool looks_like_status_report(std::string_view text);
std::string tool_activity_title(std::string_view tool, const nlohmann::json& arguments);

}  // namespace dovize::agent
