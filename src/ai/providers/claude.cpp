// Claude through the Messages interface: a string system prompt, one user
// message, the return_correction tool forced by name, and the reply read
// from its content blocks.
#include "ai/providers/providers.hpp"

#include "ai/common/provider_errors.hpp"
#include "ai/common/vendor_answers.hpp"
#include "config/ai_providers.hpp"
#include "core/log.hpp"

namespace dovize::ai {

using nlohmann::json;

json claude_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                            const std::string& text) {
  json body = {{"model", request.settings.model},
               {"max_tokens", request.max_tokens},
               {"system", system_prompt},
               {"messages", json::array({json{{"role", "user"}, {"content", text}}})},
               {"temperature", temperature_json(request.temperature)}};
  if (request.use_function_call) {
    // The shared definition is flat and calls its schema "parameters"; the Messages interface
    // expects it as "input_schema". The lookups on this const value insert nothing, so all three
    // keys must exist in it.
    const json flat = return_correction_tool();
    body["tools"] = json::array(
        {json{{"name", flat["name"]}, {"description", flat["description"]}, {"input_schema", flat["parameters"]}}});
    // The forced name has to equal the name of the tool listed above, or the choice would point to
    // a tool the request does not offer.
    body["tool_choice"] = json{{"type", "tool"}, {"name", "return_correction"}};
  }
  return body;
}

namespace {
// Outside the coroutine: GCC 12 rejects literal initializer lists inside one.
net::HeaderList claude_headers(const std::string& key) {
  return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
}
std::vector<std::string> claude_credentials() { return {"x-api-key"}; }
}  // namespace

// Runs as a coroutine that reads request again after the network wait, so the caller must keep it
// alive until the task ends. The prompt and text are taken by value and live in the coroutine
// itself.
Task<ProviderResult> claude_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  const ProviderRequestSettings& s = request.settings;
  if (!s.api_key) co_return err("Missing Claude API Key");
  const std::string url = s.endpoint.value_or(std::string(config::provider_endpoints::kClaude)) + "/messages";
  const json body = claude_correction_body(request, system_prompt, text);
  // The level is tested first so that the indented copy of the body is built only when it will be
  // logged.
  if (log::logger()->should_log(spdlog::level::debug)) {
    log::debug("[AI] Claude request to {} with model {}, tool_use={}", net::url_for_messages(url), s.model,
               request.use_function_call ? "true" : "false");
    log::debug("[AI] Claude request payload: {}", pretty_json(body));
  }
  log_request_payload("claude", body);
  const ProviderCallNames names{"Claude", "Claude API", "Claude"};
  auto reply = co_await post_provider_json(names, url, claude_headers(*s.api_key), claude_credentials(), body.dump(),
                                           request.timeout_secs);
  if (!reply) co_return std::move(reply).take_error();
  // A delivered reply can still be an error document, so this is checked before it is parsed as an
  // answer.
  if (reply->is_object() && reply->contains("error"))
    co_return err("Claude API returned error: " + (*reply)["error"].dump());
  ParsedVendorReply parsed = anthropic_parse_response(*reply, request.use_function_call);
  // Comes before the missing-text check so that a filtered reply is reported as filtered, even
  // when it has no text.
  if (parsed.filtered) co_return err(vendor_filtered_error("Claude", parsed));
  auto usage = anthropic_usage(*reply);
  if (!parsed.text) co_return err(std::string("Claude API did not return valid text"));
  co_return ProviderAnswer{std::move(*parsed.text), usage};
}

}  // namespace dovize::ai
