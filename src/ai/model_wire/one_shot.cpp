/*
 * Builds the request body for a single question and reads the answer and token counts back out of
 * the reply. `ai_chat_body` picks the builder through `request_family`, and the two extract
 * functions choose their JSON paths by the same call, so the provider id used for the request must
 * also be used for its response. Model-dependent settings come from shared helpers that take the
 * model name. Absent or wrongly typed reply fields give nullopt instead of an exception.
 */
#include "ai/model_wire/one_shot.hpp"

#include "ai/common/model_rules.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "ai/model_wire/requests.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Folds an empty string into "no image", so the builders have one null test to make. The pointer
// refers into the caller's optional.
const std::string* image_of(const std::optional<std::string>& image) {
  return image && !image->empty() ? &*image : nullptr;
}

std::string jpeg_data_url(const std::string& data) { return "data:image/jpeg;base64," + data; }

// `at` throws on a path that does not resolve, so `contains` is asked first. That also covers an
// index past the end of an array, as with "/choices/0/message/content" on an empty `choices`.
const json* pointer(const json& doc, const char* path) {
  const json::json_pointer p(path);
  if (!doc.contains(p)) return nullptr;
  return &doc.at(p);
}

// A present count is a non-negative JSON integer; its low 32 bits are kept.
std::optional<std::uint32_t> count_at(const json& doc, const char* path) {
  const json* v = pointer(doc, path);
  // Floating-point numbers are rejected too, so 12.0 is no count.
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so replies read from text take this
  // branch; the signed one below serves values set from signed integers in code. A count of
  // 4294967297 is kept as 1.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  const auto s = v->get<std::int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s));
}

std::optional<std::string> string_at(const json& doc, const char* path) {
  const json* v = pointer(doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

json ai_chat_claude_body(std::string_view system, std::string_view user, const std::optional<std::string>& image,
                         double temperature, std::uint32_t max_tokens, std::string_view model) {
  json content;
  // With a picture the content is an array of blocks, text first; without one it is a plain
  // string, which the Messages API accepts as well.
  if (const std::string* data = image_of(image)) {
    content = json::array(
        {json{{"type", "text"}, {"text", std::string(user)}},
         json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", *data}}}}});
  } else {
    content = std::string(user);
  }
  return json{{"model", std::string(model)},
              {"max_tokens", max_tokens},
              {"system", std::string(system)},
              {"messages", json::array({json{{"role", "user"}, {"content", std::move(content)}}})},
              {"temperature", temperature}};
}

json ai_chat_gemini_body(std::string_view system, std::string_view user, const std::optional<std::string>& image,
                         double temperature, std::uint32_t max_tokens, std::string_view model) {
  // The user text is sent as the first part even when it is empty; a picture follows it.
  json parts = json::array({json{{"text", std::string(user)}}});
  if (const std::string* data = image_of(image))
    parts.push_back(json{{"inlineData", {{"mimeType", "image/jpeg"}, {"data", *data}}}});
  // Temperature and output limit pass through model-dependent helpers, so the values sent may
  // differ from the arguments.
  return json{{"systemInstruction", {{"parts", json::array({json{{"text", std::string(system)}}})}}},
              {"contents", json::array({json{{"role", "user"}, {"parts", std::move(parts)}}})},
              {"generationConfig",
               {{"temperature", gemini_temperature_for_model(model, temperature)},
                {"maxOutputTokens", gemini_output_token_floor(model, max_tokens)},
                {"thinkingConfig", gemini_thinking_config(model)}}}};
}

json ai_chat_openai_body(std::string_view system, std::string_view user, const std::optional<std::string>& image,
                         double temperature, std::uint32_t max_tokens, std::string_view model,
                         std::string_view provider_id, const std::optional<std::string>& service_tier,
                         const std::optional<config::OpenRouterRoutePreference>& route) {
  const std::string* data = image_of(image);
  // The Responses API takes the system text as `instructions`, names its blocks `input_text` and
  // `input_image`, and wants the picture URL as a plain string, not in an object as chat
  // completions does. `service_tier` and `route` are not used on this path.
  if (provider_id == "openai") {
    json blocks = json::array({json{{"type", "input_text"}, {"text", std::string(user)}}});
    if (data) blocks.push_back(json{{"type", "input_image"}, {"image_url", jpeg_data_url(*data)}, {"detail", "auto"}});
    json body =
        json{{"model", std::string(model)},
             {"instructions", std::string(system)},
             {"input", json::array({json{{"type", "message"}, {"role", "user"}, {"content", std::move(blocks)}}})},
             {"max_output_tokens", max_tokens},
             {"store", false}};
    // Temperature is left out of the literal above and handed to this helper with the model's
    // default reasoning effort, so the sampling fields are settled in one place.
    apply_sampling_params(body, model, temperature, default_reasoning_effort(model));
    return body;
  }
  // Pictures are dropped for this provider, and its user content therefore stays a plain string.
  if (provider_id == "deepseek") data = nullptr;
  json content;
  if (data) {
    content = json::array({json{{"type", "text"}, {"text", std::string(user)}},
                           json{{"type", "image_url"}, {"image_url", {{"url", jpeg_data_url(*data)}}}}});
  } else {
    content = std::string(user);
  }
  json body = json{{"model", std::string(model)},
                   {"messages", json::array({json{{"role", "system"}, {"content", std::string(system)}},
                                             json{{"role", "user"}, {"content", std::move(content)}}})},
                   {"temperature", temperature},
                   {"max_tokens", max_tokens}};
  // These helpers edit the finished body in place, so they have to run after the common fields are
  // set. The route applies to OpenRouter alone.
  apply_model_quirks(body, provider_id, model);
  apply_service_tier(body, provider_id, service_tier);
  if (provider_id == "openrouter") apply_openrouter_route(body, route);
  return body;
}

json ai_chat_body(std::string_view system, std::string_view user, const std::optional<std::string>& image,
                  double temperature, std::uint32_t max_tokens, std::string_view model, std::string_view provider_id,
                  const std::optional<std::string>& service_tier,
                  const std::optional<config::OpenRouterRoutePreference>& route) {
  switch (request_family(provider_id)) {
    case RequestFamily::claude_messages:
      return ai_chat_claude_body(system, user, image, temperature, max_tokens, model);
    case RequestFamily::gemini:
      return ai_chat_gemini_body(system, user, image, temperature, max_tokens, model);
    // Covers both the Responses and the chat-completions family; `ai_chat_openai_body` tells them
    // apart again by the provider id. The service tier and route reach that builder alone and are
    // ignored for Claude and Gemini.
    default:
      return ai_chat_openai_body(system, user, image, temperature, max_tokens, model, provider_id, service_tier, route);
  }
}

std::optional<std::string> ai_chat_extract_text(const json& response, std::string_view provider_id) {
  switch (request_family(provider_id)) {
    case RequestFamily::responses: {
      // The ready-made `output_text` is preferred and returned trimmed. When it is absent or
      // blank, the text is put together from the output items below.
      if (auto text = string_at(response, "/output_text"); text && !unicode::is_blank(*text))
        return std::string(unicode::trim(*text));
      const json* output = response.is_object() ? pointer(response, "/output") : nullptr;
      if (!output || !output->is_array()) return std::nullopt;
      std::string joined;
      for (const json& item : *output) {
        // `value` throws on a non-object, hence the test before it. A missing type reads as null,
        // which differs from "message", so the item is skipped, as are reasoning and tool-call
        // items.
        if (!item.is_object() || item.value("type", json()) != "message") continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const json& part : *content) {
          if (!part.is_object() || part.value("type", json()) != "output_text") continue;
          if (auto text = part.find("text"); text != part.end() && text->is_string())
            joined += text->get_ref<const std::string&>();
        }
      }
      // Parts are joined without a separator, so "Hel" and "lo" give "Hello". Blank text counts as
      // no answer; otherwise the joined text is returned untrimmed, unlike the shortcut above.
      if (unicode::is_blank(joined)) return std::nullopt;
      return joined;
    }
    // This and the families below read just the first block, candidate or choice, and return its
    // string as it stands, even when empty.
    case RequestFamily::claude_messages:
      return string_at(response, "/content/0/text");
    case RequestFamily::gemini:
      return string_at(response, "/candidates/0/content/parts/0/text");
    case RequestFamily::chat_completions:
      return string_at(response, "/choices/0/message/content");
  }
  return std::nullopt;
}

// A count the reply lacks stays nullopt, which keeps "not reported" apart from a reported 0.
OneShotUsage ai_chat_extract_usage(const json& response, std::string_view provider_id) {
  OneShotUsage u;
  switch (request_family(provider_id)) {
    case RequestFamily::responses:
      u.prompt_tokens = count_at(response, "/usage/input_tokens");
      u.completion_tokens = count_at(response, "/usage/output_tokens");
      u.total_tokens = count_at(response, "/usage/total_tokens");
      break;
    case RequestFamily::claude_messages:
      u.prompt_tokens = count_at(response, "/usage/input_tokens");
      u.completion_tokens = count_at(response, "/usage/output_tokens");
      // Claude reports no total, so it is the sum of the two counts: 1200 and 300 give 1500. With
      // either one missing the total stays unset, so a partial sum is never shown as the whole.
      if (u.prompt_tokens && u.completion_tokens) u.total_tokens = *u.prompt_tokens + *u.completion_tokens;
      break;
    case RequestFamily::gemini:
      u.prompt_tokens = count_at(response, "/usageMetadata/promptTokenCount");
      u.completion_tokens = count_at(response, "/usageMetadata/candidatesTokenCount");
      u.total_tokens = count_at(response, "/usageMetadata/totalTokenCount");
      break;
    case RequestFamily::chat_completions:
      u.prompt_tokens = count_at(response, "/usage/prompt_tokens");
      u.completion_tokens = count_at(response, "/usage/completion_tokens");
      u.total_tokens = count_at(response, "/usage/total_tokens");
      break;
  }
  return u;
}

}  // namespace dovize::ai
