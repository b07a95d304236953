// A conversation's size against its model's context window: character-based
// token estimates, the window table, and the operations that read and
// rewrite the agent conversation for the loops (image and turn counts, the
// pruning of old images, the compaction transcript and fallback summary, the
// texts of a Responses-style reply).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovize::agent {

struct ModelContextRule {
  std::vector<std::string_view> all_of;
  std::vector<std::string_view> any_of;
  std::uint64_t window = 0;
};

// The 29 rules in the order they are tried.
const std::vector<ModelContextRule>& model_context_rules();

inline constexpr std::uint64_t kDefaultContextWindow = 32000;
inline constexpr std::uint64_t kImagePartTokens = 1500;
inline constexpr std::string_view kPrunedImageText = "[image data removed - already processed by model]";

std::uint64_t estimate_text_tokens(std::string_view text);
// The estimate of a conversation is the sum of its messages' estimates.
std::uint64_t estimate_message_tokens(std::span<const nlohmann::json> messages);

std::uint64_t model_context_window(std::string_view model_id);
// The same; logs the unrecognised-model warning when it is the default.
std::uint64_t context_limit_for_model(std::string_view model_id);

std::uint64_t count_image_parts(const std::vector<nlohmann::json>& messages);
std::uint64_t count_completed_turns(const std::vector<nlohmann::json>& messages);
// Replaces the images of user and tool messages before the third-last of
// four or more completed turns; true when something was replaced.
bool strip_processed_images(std::vector<nlohmann::json>& messages);

std::string compaction_transcript(const std::vector<nlohmann::json>& messages);
std::string compaction_fallback_summary(const std::vector<nlohmann::json>& messages);

// Whether a provider's error text says the request was too large for the
// model (lower-cased, one of nine phrases).
bool is_context_overflow_error(std::string_view error);

std::vector<std::string> responses_output_texts(const nlohmann::json& output_items);

}  // namespace dovize::agent
