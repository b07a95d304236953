// A property of a reader of outside data (see support/outside_decoders.hpp).
#pragma once

#include "support/outside_decoders.hpp"
#include "ai/model_wire/replies.hpp"
#include "core/json/message.hpp"

namespace dovize::testing {

// The agent's model reply decoders: a reply body read as each provider
// family's reply gives its text, tool calls and token counts the same way
// twice, and the tool calls written back read as JSON.
inline std::optional<std::string> model_replies_fault(std::string_view input) {
  nlohmann::json body = dovize::json::parse_outside(input, false);
  if (body.is_discarded()) return std::nullopt;
  for (const char* provider : {"openai", "claude", "gemini", "deepseek"}) {
    const ai::ModelReply reply{provider, body};
    const auto text = ai::extract_response_text(reply);
    const auto calls = ai::parse_llm_response(reply);
    const auto usage = ai::extract_usage_tokens(reply);
    if (text != ai::extract_response_text(reply) || !(calls == ai::parse_llm_response(reply)) ||
        !(usage == ai::extract_usage_tokens(reply)))
      return std::string("provider ") + provider + ": the reply read two ways";
    const std::string written =
        ai::tool_calls_to_chat_items(calls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (dovize::json::parse_outside(written, false).is_discarded())
      return std::string("provider ") + provider + ": tool calls written back are not JSON";
  }
  return std::nullopt;
}

}  // namespace dovize::testing
