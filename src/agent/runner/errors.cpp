/*
 * Turns a raw model error into a sentence for the user: dovize_member errors are matched on
 * lower-cased substrings, those of other providers go through the general localiser.
 */
#include <string>

#include "agent/run_api.hpp"
#include "core/error_text.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

std::string agent_error_user_message(std::string_view provider, std::string_view error) {
  if (provider != "dovize_member")
    return dovize::localize_error_message_of(std::string(error), "Memory learning failed. Please try again");
  const std::string lower = unicode::ascii_lower(error);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order decides when several words match: "504 upstream_error" is reported as a timeout.
  if (has("rate_limit_exceeded")) return "Too many requests. Please try again later.";
  if (has("upstream_timeout") || has("504")) return "The model response timed out. Please try again later.";
  if (has("upstream_error") || has("502"))
    return "The model service is temporarily unavailable. Please try again later.";
  return "The member model is temporarily unavailable. Please try again later.";
}

}  // namespace dovize::agent
