// Reading a model provider's successful answer: where the corrected text
// stands (a forced return_correction call, chat content, Responses output
// items, a local runtime's top-level message), whether the provider filtered
// or refused the request, and the short safety signals quoted in error texts.
// Beside it: the token-usage readers, the removal of reasoning blocks and the
// test that tells a content-filter refusal from other errors.
//
// Nothing here fails or logs; whatever cannot be used is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/outgoing_records.hpp"

namespace dovize::ai {

struct ParsedCorrection {
  std::vector<std::string> signals;   // ascending byte order, each once
  std::optional<std::string> text;    // trimmed, never empty
  std::optional<std::string> status;  // trimmed, case kept
  std::optional<std::string> reason;  // trimmed
  bool filtered = false;
};

using SignalSet = std::set<std::string>;

ParsedCorrection parse_correction_response(const nlohmann::json& answer);
// One entry of a chat-style tool_calls list.
void find_return_correction_call(const nlohmann::json& entry, ParsedCorrection& out, SignalSet& signals);
void parse_correction_arguments(const nlohmann::json& arguments, ParsedCorrection& out, SignalSet& signals);
// True when this walk added a signal.
bool scan_safety_signals(const nlohmann::json& value, SignalSet& signals);
bool contains_safety_keyword(std::string_view text);

std::optional<config::TokenUsage> parse_token_usage(const nlohmann::json& answer);
// A token count: a non-negative integer as its low 32 bits, anything else
// (or nothing) 0; `usable` tells which.
std::uint32_t token_count_of(const nlohmann::json* value, bool* usable = nullptr);
std::optional<config::TokenUsage> ollama_usage(const nlohmann::json& answer);

// Removes <think>, <thought>, <thinking> blocks and lone think_* tags, then
// trims.
std::string strip_reasoning_tags(std::string_view text);

// The error text reads as a content-filter refusal (full case folding).
bool is_content_filter_error(std::string_view error_text);

// The details of a "... content filtered (...)" error: "status=" and the
// status, the reason and every signal, sorted, each once, joined with "; ";
// "unknown safety signal" when there is none.
std::string filtered_details(const ParsedCorrection& parsed);

}  // namespace dovize::ai
