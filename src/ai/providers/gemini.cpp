// Gemini through generateContent: the key in the query as the vendor's
// interface takes it (the request line shows the base, error texts name
// addresses without their query), sampling and thinking by model family,
// return_correction declared and forced with mode ANY.
#include "ai/providers/providers.hpp"

#include "ai/common/model_rules.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/common/vendor_answers.hpp"
#include "config/ai_providers.hpp"
#include "core/log.hpp"

namespace dovize::ai {

using nlohmann::json;

// Builds a generateContent body, posts it and turns the reply into an answer with its token usage.
// gemini_correction_body holds the request format and can be used without sending; gemini_provider
// adds the key check, address, logging and error order. request.use_function_call steers both
// ends: it adds the tool to the body and tells the parser which kind of answer to expect.
json gemini_correction_body(const CorrectionRequest& request, const std::string& system_prompt,
                            const std::string& text) {
  const std::string& model = request.settings.model;
  // The model rule works in double, while temperature_json is given a float, as in the other
  // providers.
  const float temperature =
      static_cast<float>(gemini_temperature_for_model(model, static_cast<double>(request.temperature)));
  json body = {{"systemInstruction", {{"parts", json::array({json{{"text", system_prompt}}})}}},
               {"contents", json::array({json{{"role", "user"}, {"parts", json::array({json{{"text", text}}})}}})},
               {"generationConfig",
                {{"temperature", temperature_json(temperature)},
                 {"maxOutputTokens", gemini_output_token_floor(model, request.max_tokens)},
                 {"thinkingConfig", gemini_thinking_config(model)}}}};
  if (request.use_function_call) {
    // The shared tool definition is flat, with name, description and parameters side by side;
    // these are copied into the functionDeclarations list that this interface takes.
    const json flat = return_correction_tool();
    body["tools"] =
        json::array({json{{"functionDeclarations", json::array({json{{"name", flat["name"]},
                                                                     {"description", flat["description"]},
                                                                     {"parameters", flat["parameters"]}}})}}});
    // The allowed name has to match the declared one, or the forced call would point at no
    // declared function.
    body["toolConfig"] = {
        {"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", json::array({"return_correction"})}}}};
  }
  return body;
}

namespace {
// Outside the coroutine: GCC 12 rejects literal initializer lists inside one.
net::HeaderList json_content_type() { return {{"Content-Type", "application/json"}}; }
}  // namespace

// request is held by reference and read again after the post, so it must outlive the task.
Task<ProviderResult> gemini_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  const ProviderRequestSettings& s = request.settings;
  if (!s.api_key) co_return err("Missing Gemini API Key");
  const std::string base = s.endpoint.value_or(std::string(config::provider_endpoints::kGemini));
  // From here url contains the key, which is why the debug line below is given base instead. With
  // model "m" the address ends in /models/m:generateContent?key= and the key.
  const std::string url = base + "/models/" + s.model + ":generateContent?key=" + *s.api_key;
  const json body = gemini_correction_body(request, system_prompt, text);
  // The level is tested first so that the indented copy of the body is not built when debug output
  // is off.
  if (log::logger()->should_log(spdlog::level::debug)) {
    log::debug("[AI] Gemini request to {} with model {}, function_call={}", net::url_for_messages(base), s.model,
               request.use_function_call ? "true" : "false");
    log::debug("[AI] Gemini request payload: {}", pretty_json(body));
  }
  log_request_payload("gemini", body);
  const ProviderCallNames names{"Gemini", "Gemini API", "Gemini"};
  auto reply = co_await post_provider_json(names, url, json_content_type(), std::vector<std::string>(), body.dump(),
                                           request.timeout_secs);
  if (!reply) co_return std::move(reply).take_error();
  // An error member ends the call even though the post itself succeeded; its whole JSON goes into
  // the message, whatever its type.
  if (reply->is_object() && reply->contains("error"))
    co_return err("Gemini API returned error: " + (*reply)["error"].dump());
  ParsedVendorReply parsed = gemini_parse_response(*reply, request.use_function_call);
  // Comes before the test for missing text, so a blocked reply is reported as filtered and not as
  // one without valid text.
  if (parsed.filtered) co_return err(vendor_filtered_error("Gemini", parsed));
  auto usage = gemini_usage(*reply);
  if (!parsed.text) co_return err(std::string("Gemini API did not return valid text"));
  co_return ProviderAnswer{std::move(*parsed.text), usage};
}

}  // namespace dovize::ai
