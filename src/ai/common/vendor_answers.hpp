// Reading the answers of the two vendors with interfaces of their own:
// Claude's content blocks (a forced call arrives as a tool_use block) and
// Gemini's candidates and parts (a forced call arrives as a functionCall
// part, beside the vendor's safety verdicts). Each reader finds the
// corrected text or decides that the answer was filtered, with the notes
// that explain why; the usage readers take the token counts. Nothing here
// fails or logs.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/outgoing_records.hpp"

namespace dovize::ai {

struct ParsedVendorReply {
  std::optional<std::string> text;
  std::set<std::string> notes;  // byte order, each once
  bool filtered = false;
};

ParsedVendorReply anthropic_parse_response(const nlohmann::json& reply, bool use_function_call);
std::optional<config::TokenUsage> anthropic_usage(const nlohmann::json& reply);
ParsedVendorReply gemini_parse_response(const nlohmann::json& reply, bool use_function_call);
std::optional<config::TokenUsage> gemini_usage(const nlohmann::json& reply);

// "<word> content filtered (<notes joined with "; ">)", "unknown safety
// signal" between the brackets when there is no note.
std::string vendor_filtered_error(const std::string& word, const ParsedVendorReply& reply);

}  // namespace dovize::ai
