// One provider call: the common answer, the return_correction tool in both
// forms, the chat-completions call driven by a provider profile, and the
// OpenAI Responses call. A call makes exactly one attempt and reports every
// failure as an error text; an error of the HTTP client is passed on
// unchanged so that the flow can tell a transport failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/correction/request.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::ai {

struct ProviderAnswer {
  std::string text;
  std::optional<config::TokenUsage> usage;
};

using ProviderResult = Result<ProviderAnswer>;

// {"type":"function","function":{"name":"return_correction",...}}
nlohmann::json return_correction_chat_tool();
// The flat form of the Responses interface (no "function" wrapper).
nlohmann::json return_correction_tool();

// What sets one chat-completions provider apart from the others.
struct ChatProviderProfile {
  std::string id;            // dispatch id, and the tag of the shared payload log line
  std::string message_name;  // in error texts: "OpenAI Compatible"
  std::string log_tag;       // in debug lines: "OpenAICompatible"
  // Before " timeout after", " returned error" and " did not return valid
  // text"; the message name and " API" when empty.
  std::string api_name;
  std::string default_base;
  // Base to request URL; the OpenAI-compatible rule when empty.
  std::function<std::string(std::string_view base, const CorrectionRequest& request)> url_rule;
  std::optional<std::string> missing_key_text;       // an absent key fails with it, before anything else
  std::optional<std::string> missing_endpoint_text;  // an absent endpoint fails with it
  // The credential header: the name and the prefix of the key; an empty
  // name sends none. Sent whenever the request holds a key (empty included).
  std::string key_header = "Authorization";
  std::string key_prefix = "Bearer ";
  // With function calling on, the messages carry their text as a one-part
  // array; off, as a plain string.
  bool content_parts_with_tools = true;
  nlohmann::json tool_choice = {{"type", "function"}, {"function", {{"name", "return_correction"}}}};
  // Extra body members (the OpenAI-compatible call: "reasoning_effort");
  // may also drop or rename the common ones.
  std::function<void(nlohmann::json& body, const CorrectionRequest& request)> extras;
  // The request line ("... with model m, function_call=...") and the status
  // line are always written; these two only when set.
  bool payload_debug_line = true;
  bool body_debug_line = true;
  std::string request_line_model_word = "model";  // "deployment" for a deployment in the URL
  bool numeric_status_line = false;               // "200" instead of "200 OK"
  // A further check of a parsed reply; an error text fails the call.
  std::function<std::optional<std::string>(const nlohmann::json& reply)> extra_reply_check;
  std::function<std::optional<config::TokenUsage>(const nlohmann::json& reply)> usage_reader;

  std::string api_text() const { return api_name.empty() ? message_name + " API" : api_name; }
};

nlohmann::json chat_completions_body(const ChatProviderProfile& profile, const CorrectionRequest& request,
                                     const std::string& system_prompt, const std::string& text);
Task<ProviderResult> chat_completions_call(const ChatProviderProfile& profile, const CorrectionRequest& request,
                                           std::string system_prompt, std::string text);

nlohmann::json openai_responses_body(const CorrectionRequest& request, const std::string& system_prompt,
                                     const std::string& text);
// The bytes of openai_responses_body(...).dump(), written without building the
// tree: the text's member, then the others in the tree's key order, kept
// from the last body the thread wrote with the same settings and prompt. A
// text that is not UTF-8 goes through the tree, whose dump refuses it.
std::string openai_responses_body_text(const CorrectionRequest& request, const std::string& system_prompt,
                                       const std::string& text);
Task<ProviderResult> openai_provider(const CorrectionRequest& request, std::string system_prompt, std::string text);

// The names one provider call writes in its texts and debug lines.
struct ProviderCallNames {
  std::string message_name;  // "Failed to read <name> response: ..."
  std::string api_name;      // "<api name> timeout after 10s"
  std::string log_tag;       // "[AI] <tag> response received, status: ..."
  bool body_debug_line = true;
  bool numeric_status_line = false;
};

// POSTs `body` with `headers` (in this order; those named in
// `credential_headers` carry a key and stay with their origin) under a limit
// of `timeout_secs` for the whole exchange, head and body, and reads a 2xx
// answer as JSON.
// A transport failure comes back as the HTTP client's error; a time-out, a
// status outside 2xx, an unreadable or non-JSON body as the call's text.
Task<Result<nlohmann::json>> post_provider_json(const ProviderCallNames& names, std::string url,
                                                net::HeaderList headers, std::vector<std::string> credential_headers,
                                                std::string body, std::uint64_t timeout_secs);

// The pretty-printed form of debug lines; empty when it cannot be written.
std::string pretty_json(const nlohmann::json& value);
// JSON of a 32-bit temperature, widened exactly; null when not finite.
nlohmann::json temperature_json(float temperature);

// Parses an answer body with the project's nesting limit (128 levels).
Result<nlohmann::json> parse_answer_json(std::string_view body);

}  // namespace dovize::ai
