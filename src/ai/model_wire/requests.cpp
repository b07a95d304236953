/*
 * Builds the JSON body of a model call from a conversation and tool list in chat-completions form.
 * For "openai" the conversation is rewritten into Responses items: system texts become
 * instructions, and the other roles become messages, function calls and call outputs. Other
 * providers get the messages and tools unchanged, after which provider switches, service tier and
 * route are applied to the finished body, in that order. Output items that replies.cpp stored in a
 * call's provider_metadata are replayed here as they were received.
 */
#include "ai/model_wire/requests.hpp"

#include "ai/common/model_rules.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Compact JSON text; text that is not UTF-8 is written with replacement
// characters instead of failing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Returns the JSON value, not the std::string, so callers compare it with literals directly and
// can put it into a new body as it stands.
const json* string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_string() ? m : nullptr;
}

// Finds the items that responses_calls() stored under provider_metadata, openai, response_items.
// An empty array is still returned as found, so it counts as a replay in add_assistant().
const json* response_items_of(const json& call) {
  const json* meta = member(call, "provider_metadata");
  const json* openai = meta ? member(*meta, "openai") : nullptr;
  const json* items = openai ? member(*openai, "response_items") : nullptr;
  return items && items->is_array() ? items : nullptr;
}

json input_text(std::string text) { return json{{"type", "input_text"}, {"text", std::move(text)}}; }
json input_image(const std::string& url) {
  return json{{"type", "input_image"}, {"image_url", url}, {"detail", "auto"}};
}

// The result always has at least one part, an empty text if need be, so a user message never goes
// out with an empty content list.
json user_parts(const json* content) {
  json parts = json::array();
  if (!content) {
    parts.push_back(input_text(""));
    return parts;
  }
  if (content->is_string()) {
    parts.push_back(input_text(content->get<std::string>()));
    return parts;
  }
  // Content that is neither text nor a list, such as an object, is sent as its JSON text.
  if (!content->is_array()) {
    parts.push_back(input_text(compact(*content)));
    return parts;
  }
  for (const json& part : *content) {
    const json* type = string_member(part, "type");
    // An image part is reduced to its URL; without a string URL it is dropped. Any other part
    // survives through its "text", whatever its type, and a part typed "text" without a string
    // becomes an empty text.
    if (type && *type == "image_url") {
      const json* image = member(part, "image_url");
      if (const json* url = image ? string_member(*image, "url") : nullptr)
        parts.push_back(input_image(url->get<std::string>()));
    } else if (type && *type == "text") {
      const json* text = string_member(part, "text");
      parts.push_back(input_text(text ? text->get<std::string>() : std::string()));
    } else if (const json* text = string_member(part, "text")) {
      parts.push_back(input_text(text->get<std::string>()));
    }
  }
  if (parts.empty()) parts.push_back(input_text(""));
  return parts;
}

// Collects the parts typed "text", one per line, so "a" and "b" become two lines. Images are left
// to add_tool().
std::string tool_output_text(const json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return compact(*content);
  std::string joined;
  // A flag and not joined.empty(), because an empty first part must still be followed by a
  // newline.
  bool first = true;
  for (const json& part : *content) {
    const json* type = string_member(part, "type");
    const json* text = string_member(part, "text");
    if (type && *type == "text" && text) {
      if (!first) joined += '\n';
      joined += text->get_ref<const std::string&>();
      first = false;
    }
  }
  // A list without readable text, such as one with images alone, is sent as its JSON, so the model
  // does not get a blank result.
  if (unicode::is_blank(joined)) return compact(*content);
  return joined;
}

// Emits the message text first, then its calls, unless stored items are to be replayed.
void add_assistant(json& input, const json& message) {
  const json* calls = member(message, "tool_calls");
  // Has to be settled over all calls before anything is emitted. The stored items already include
  // the assistant's message items, so rebuilding the text as well would send it twice.
  bool replay = false;
  if (calls && calls->is_array())
    for (const json& call : *calls)
      if (response_items_of(call)) replay = true;
  if (!replay) {
    auto text = content_text(member(message, "content"));
    if (text && !unicode::is_blank(*text))
      input.push_back(json{{"type", "message"},
                           {"role", "assistant"},
                           {"content", json::array({json{{"type", "output_text"}, {"text", *text}}})}});
  }
  if (!calls || !calls->is_array()) return;
  for (const json& call : *calls) {
    // Stored items go out in their received order, with reasoning ahead of the call it led to. The
    // call's own id and function are ignored here, as the stored function_call item carries them.
    if (const json* items = response_items_of(call)) {
      for (const json& item : *items) input.push_back(item);
      continue;
    }
    const json* id = string_member(call, "id");
    const json* function = member(call, "function");
    const json* name = function ? string_member(*function, "name") : nullptr;
    if (!id || !name) continue;
    const json* arguments = string_member(*function, "arguments");
    // Arguments stay text and are not parsed; when they are absent or not a string, "{}" stands
    // in.
    input.push_back(json{{"type", "function_call"},
                         {"call_id", *id},
                         {"name", *name},
                         {"arguments", arguments ? arguments->get<std::string>() : std::string("{}")}});
  }
}

// The text result goes into the function_call_output, and images follow as a separate user
// message. A result without a string "tool_call_id" is dropped whole, since nothing would tie it
// to its call.
void add_tool(json& input, const json& message) {
  const json* id = string_member(message, "tool_call_id");
  if (!id) return;
  const json* content = member(message, "content");
  input.push_back(json{{"type", "function_call_output"}, {"call_id", *id}, {"output", tool_output_text(content)}});
  if (!content || !content->is_array()) return;
  const json* name = string_member(message, "tool_name");
  json parts = json::array();
  // Tells the model where the images come from: for tool "shot" and call "c1" it reads "Tool shot
  // returned visual attachment(s) for call c1." The list is sent only if an image with a URL
  // follows.
  parts.push_back(input_text("Tool " + (name ? name->get<std::string>() : std::string("tool")) +
                             " returned visual attachment(s) for call " + id->get<std::string>() + "."));
  bool any_image = false;
  for (const json& part : *content) {
    const json* type = string_member(part, "type");
    if (!type || *type != "image_url") continue;
    const json* image = member(part, "image_url");
    if (const json* url = image ? string_member(*image, "url") : nullptr) {
      parts.push_back(input_image(url->get<std::string>()));
      any_image = true;
    }
  }
  if (any_image) input.push_back(json{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
}

}  // namespace

std::uint32_t agent_max_output_tokens(std::string_view provider_id, std::string_view model) {
  // The patterns below are lower case, so "GPT-4o" matches only after this step.
  const std::string m = unicode::ascii_lower(model);
  if (provider_id == "claude") return contains(m, "claude-4") || contains(m, "claude-3-5") ? 16384 : 8192;
  if (provider_id == "gemini") return gemini_output_token_floor(model, 8192);
  // Matches anywhere in the name and for any remaining provider, so "openai/gpt-4o-mini" gets
  // 16384 and "grok-4.5" gets 8192.
  return contains(m, "gpt-4o") || contains(m, "gpt-4.1") || contains(m, "o3") || contains(m, "o4") ? 16384 : 8192;
}

// Unlike tool_output_text(), this takes "text" from parts of any type. A list without text gives
// an empty string and not nothing, which is why callers also test for blank.
std::optional<std::string> content_text(const json* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return compact(*content);
  std::string joined;
  bool first = true;
  for (const json& part : *content) {
    if (const json* text = string_member(part, "text")) {
      if (!first) joined += '\n';
      joined += text->get_ref<const std::string&>();
      first = false;
    }
  }
  return joined;
}

// Lifts the members of the nested "function" to the top level. A missing description becomes an
// empty string, and missing parameters become a schema for an object with no stated members.
std::optional<json> responses_tool_definition(const json& entry) {
  const json* function = member(entry, "function");
  if (!function) return std::nullopt;
  const json* name = member(*function, "name");
  if (!name) return std::nullopt;
  const json* description = member(*function, "description");
  const json* parameters = member(*function, "parameters");
  return json{{"type", "function"},
              {"name", *name},
              {"description", description ? *description : json("")},
              {"parameters", parameters ? *parameters : json{{"type", "object"}}}};
}

std::optional<std::string> xai_reasoning_effort(std::string_view model) {
  std::string_view trimmed = unicode::trim(model);
  if (trimmed.empty()) return std::nullopt;
  // Compares the whole name: " Grok-4.5 " gives "low", while "grok-4.5-mini" gives nothing.
  if (unicode::ascii_lower(trimmed) == "grok-4.5") return std::string("low");
  return std::nullopt;
}

// Works on a body that already has its model, temperature and token limit, because some branches
// replace or rename those. Provider ids must match exactly, and an unlisted one leaves the body
// alone. Model names are matched here in the case given, unlike in agent_max_output_tokens().
void apply_model_quirks(json& body, std::string_view provider_id, std::string_view model) {
  const std::string_view p = provider_id;
  if (p == "xai") {
    if (auto effort = xai_reasoning_effort(model)) body["reasoning_effort"] = *effort;
  } else if (p == "kimi") {
    if (contains(model, "k2.5") || contains(model, "k2.6")) {
      body["thinking"] = json{{"type", "disabled"}};
      // Replaces the general 0.5 set by the caller, so this must run after it.
      body["temperature"] = 0.6;
    }
  } else if (p == "mimo" || p == "mimo_token_plan" || p == "zhipu") {
    body["thinking"] = json{{"type", "disabled"}};
  } else if (p == "qwen") {
    if (contains(model, "qwen3")) body["enable_thinking"] = false;
  } else if (p == "ollama" || p == "lm_studio") {
    body["think"] = false;
  } else if (p == "minimax" || p == "minimax_token_plan") {
    apply_minimax_quirks(body, model);
  } else if (p == "deepseek") {
    disable_thinking(body);
  } else if (p == "volcengine") {
    body["reasoning_effort"] = "minimal";
    if (body.is_object())
      if (auto it = body.find("max_tokens"); it != body.end()) {
        // The value is taken out first because erasing invalidates the iterator. A "max_tokens" of
        // 8192 ends up as "max_output_tokens" 8192, and the old key is gone.
        json value = *it;
        body.erase(it);
        body["max_output_tokens"] = std::move(value);
      }
  } else if (p == "openrouter") {
    openrouter_reasoning_for_model(body);
  }
}

void apply_service_tier(json& body, std::string_view provider_id, const std::optional<std::string>& service_tier) {
  if (provider_id == "volcengine" && service_tier && unicode::trim(*service_tier) == "fast")
    body["service_tier"] = "fast";
}

// Messages keep their order in "input", except system messages, which are lifted out wherever they
// stand. A message without a string role, or with an unknown one, is left out.
json build_responses_request(const json& messages, const json& tools, std::string_view model) {
  json input = json::array();
  std::vector<std::string> instructions;
  if (messages.is_array()) {
    for (const json& message : messages) {
      const json* role = string_member(message, "role");
      if (!role) continue;
      const std::string& r = role->get_ref<const std::string&>();
      if (r == "system") {
        auto text = content_text(member(message, "content"));
        if (text && !unicode::is_blank(*text)) instructions.push_back(*text);
      } else if (r == "assistant") {
        add_assistant(input, message);
      } else if (r == "user") {
        input.push_back(
            json{{"type", "message"}, {"role", "user"}, {"content", user_parts(member(message, "content"))}});
      } else if (r == "tool") {
        add_tool(input, message);
      }
    }
  }
  json body = json::object();
  body["model"] = std::string(model);
  body["input"] = std::move(input);
  body["max_output_tokens"] = agent_max_output_tokens("openai", model);
  // With storage off the provider keeps no conversation state, so each request has to carry the
  // whole history itself.
  body["store"] = false;
  apply_sampling_params(body, model, 0.5, default_reasoning_effort(model));
  if (!instructions.empty()) {
    std::string joined;
    // Separates the system texts with a blank line, with none before the first.
    for (std::size_t i = 0; i < instructions.size(); ++i) {
      if (i) joined += "\n\n";
      joined += instructions[i];
    }
    body["instructions"] = std::move(joined);
  }
  json converted = json::array();
  if (tools.is_array())
    for (const json& entry : tools)
      if (auto tool = responses_tool_definition(entry)) converted.push_back(std::move(*tool));
  // Tests the converted list, not the given one: if no entry was usable, "tools" is omitted
  // altogether.
  if (!converted.empty()) {
    body["tools"] = std::move(converted);
    // Reasoning can be handed back without server storage only in encrypted form, so it is
    // requested here; responses_calls() then keeps it with the tool call for replay.
    if (is_gpt5_family_model(model)) body["include"] = json::array({"reasoning.encrypted_content"});
  }
  return body;
}

json build_chat_completions_request(const json& messages, const json& tools, std::string_view model,
                                    std::string_view provider_id, const std::optional<std::string>& service_tier,
                                    const std::optional<config::OpenRouterRoutePreference>& route) {
  // Returns before the service tier and route are looked at, so neither affects an "openai"
  // request.
  if (provider_id == "openai") return build_responses_request(messages, tools, model);
  json body = json::object();
  body["model"] = std::string(model);
  body["messages"] = messages.is_array() ? messages : json::array();
  body["temperature"] = 0.5;
  body["max_tokens"] = agent_max_output_tokens(provider_id, model);
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  // Must follow the temperature and token limit above, which the switches may overwrite or rename.
  apply_model_quirks(body, provider_id, model);
  apply_service_tier(body, provider_id, service_tier);
  if (provider_id == "openrouter") apply_openrouter_route(body, route);
  return body;
}

}  // namespace dovize::ai
