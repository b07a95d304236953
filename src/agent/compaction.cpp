#include "agent/compaction.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/context_window.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

using nlohmann::json;

const std::string_view kCompactorPrompt =
    "You are a conversation compactor. Summarize the following conversation history into a concise summary that "
    "preserves all information the AI assistant needs to continue working effectively.\n"
    "\n"
    "MUST PRESERVE:\n"
    "- Active tasks and their current status (in-progress, blocked, completed)\n"
    "- Tool call results that contain data the assistant may need later\n"
    "- Decisions made and their rationale\n"
    "- The last thing the user requested and what was being done about it\n"
    "- File paths, IDs, names, and other specific identifiers mentioned\n"
    "- Any errors encountered and how they were resolved\n"
    "\n"
    "PRIORITIZE recent context over older history. The assistant needs to know what it was doing, not just what was "
    "discussed.\n"
    "\n"
    "Format as a structured summary with bullet points. Be concise but complete.";

namespace {

constexpr std::size_t kMessageFloor = 8;
constexpr std::size_t kKeptTail = 6;
constexpr std::string_view kSummaryBefore = "[Earlier conversation summary]\n";
constexpr std::string_view kSummaryAfter = "\n\n[Conversation continues below]";
constexpr std::string_view kAcknowledgement =
    "Understood. I have the context from our earlier conversation. Let me continue.";

json message(std::string_view role, std::string content) {
  return json{{"role", role}, {"content", std::move(content)}};
}

bool is_tool_result(const json& m) {
  if (!m.is_object()) return false;
  auto role = m.find("role");
  return role != m.end() && role->is_string() && role->get_ref<const std::string&>() == "tool";
}

}  // namespace

std::size_t kept_tail_start(const std::vector<json>& conversation) {
  const std::size_t size = conversation.size();
  if (size <= kKeptTail + 1) return std::min<std::size_t>(size, 1);
  std::size_t start = size - kKeptTail;
  while (start > 1 && is_tool_result(conversation[start])) --start;
  if (start > 1) return start;
  start = size - kKeptTail;
  while (start < size && is_tool_result(conversation[start])) ++start;
  return start;
}

Task<bool> compact_conversation(std::vector<json>& conversation, std::string model_id, SummaryCall summarise,
                                std::shared_ptr<const std::atomic<bool>> cancel,
                                std::optional<std::uint64_t> estimate) {
  const std::uint64_t window = context_limit_for_model(model_id);
  const std::uint64_t before = estimate ? *estimate : estimate_message_tokens(conversation);
  if (before < window * 60 / 100) co_return false;
  log::info("[Compaction] Estimated {} tokens (~{:.1f}% of {} limit), compacting", before,
            static_cast<double>(before) / static_cast<double>(window) * 100.0, window);
  if (conversation.size() < kMessageFloor) {
    log::warn("[Compaction] Too few messages to compact ({})", conversation.size());
    co_return false;
  }
  const auto tail_start = conversation.begin() + static_cast<std::ptrdiff_t>(kept_tail_start(conversation));
  std::vector<json> middle(conversation.begin() + 1, tail_start);

  std::string summary;
  if (!summarise) {
    summary = compaction_fallback_summary(middle);
  } else {
    std::vector<json> request = {message("system", std::string(kCompactorPrompt)),
                                 message("user", compaction_transcript(middle))};
    Result<std::optional<std::string>> reply = co_await summarise(std::move(request));
    if (cancel && cancel->load()) {
      log::info("[Compaction] Cancelled while summarizing; conversation left unchanged");
      co_return false;
    }
    std::string failure;
    if (!reply.ok())
      failure = reply.error();
    else if (!reply->has_value())
      failure = "LLM returned empty summary";
    else if (unicode::is_blank(**reply))
      failure = "LLM returned blank summary";
    if (failure.empty()) {
      summary = std::move(**reply);
      log::info("[Compaction] LLM summary: {} chars from {} messages", unicode::code_point_count(summary),
                middle.size());
    } else {
      log::warn("[Compaction] LLM summarization failed, falling back to text extraction: {}", failure);
      summary = compaction_fallback_summary(middle);
    }
  }

  // The summary and its acknowledgement replace the middle; the first
  // message and the tail stay where they are.
  const std::size_t kept_from = kept_tail_start(conversation);
  std::vector<json> replaced;
  replaced.reserve(conversation.size() - kept_from + 3);
  replaced.push_back(std::move(conversation.front()));
  replaced.push_back(message("user", std::string(kSummaryBefore) + summary + std::string(kSummaryAfter)));
  replaced.push_back(message("assistant", std::string(kAcknowledgement)));
  for (std::size_t i = kept_from; i < conversation.size(); ++i) replaced.push_back(std::move(conversation[i]));
  conversation = std::move(replaced);
  const std::uint64_t after = estimate_message_tokens(conversation);
  log::info("[Compaction] {} → {} estimated tokens ({} messages)", before, after, conversation.size());
  co_return true;
}

}  // namespace dovize::agent
