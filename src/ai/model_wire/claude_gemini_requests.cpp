// The Anthropic messages and Gemini generateContent bodies of an agent or
// chat model call, converted from the conversation in chat-completions form.
#include "ai/common/model_rules.hpp"
#include "ai/model_wire/requests.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Null means either that `value` is not an object or that the key is absent, so lookups can be
// chained without checking shapes first. A key that holds JSON null still gives a non-null
// pointer, to that null. The result points into `value` and must not outlive it.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A value of another type counts as absent. Callers rely on this when they take `get_ref<const
// std::string&>()` from the result without a further type check, since that call throws on a
// non-string.
const json* string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m && m->is_string() ? m : nullptr;
}

std::string string_or_empty(const json& value, std::string_view key) {
  const json* m = string_member(value, key);
  return m ? m->get<std::string>() : std::string();
}

bool has_type(const json& value, std::string_view type) {
  const json* t = string_member(value, "type");
  return t && *t == type;
}

json ephemeral() { return json{{"type", "ephemeral"}}; }

json object_schema() { return json{{"type", "object"}}; }

// The media type and data of a base64 data URL in an image part.
struct InlineImage {
  std::string media_type;
  std::string data;
};
// Splits the URL at the first ";base64,": "data:image/png;base64,AAAA" gives "image/png" and
// "AAAA". An ordinary web link has no such marker and gives nullopt, which callers treat as a
// picture that can't be sent inline.
std::optional<InlineImage> image_part_data(const json& part) {
  if (!has_type(part, "image_url")) return std::nullopt;
  const json* holder = member(part, "image_url");
  const json* url = holder ? string_member(*holder, "url") : nullptr;
  if (!url) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  const auto at = text.find(";base64,");
  if (at == std::string::npos) return std::nullopt;
  const std::string head = text.substr(0, at);
  InlineImage out;
  // Text before the marker that lacks the "data:" prefix says nothing usable about the type, so
  // JPEG is assumed.
  out.media_type = head.size() >= 5 && head.starts_with("data:") ? head.substr(5) : "image/jpeg";
  // 8 is the length of ";base64,".
  out.data = text.substr(at + 8);
  return out;
}

// The parsed arguments of a chat-completions tool call; an empty object
// (and a warning) when they are not JSON.
json call_arguments(const json& call, std::string_view family) {
  const json* function = member(call, "function");
  const json* arguments = function ? string_member(*function, "arguments") : nullptr;
  // Absent or non-string arguments are read as "{}", so a call without arguments yields an empty
  // object and logs no warning. `family` appears only in the log text.
  const std::string text = arguments ? arguments->get<std::string>() : "{}";
  try {
    return dovize::json::parse_outside(text);
  } catch (const json::exception& e) {
    log::warn("[Agent LLM] Failed to parse tool arguments for {}: {}", family, e.what());
    return json::object();
  }
}

std::string call_name(const json& call) {
  const json* function = member(call, "function");
  return function ? string_or_empty(*function, "name") : std::string();
}

// Serves both tool calls and tool messages. The result may be something other than an object;
// callers read it through `string_member`, which copes with that.
const json* gemini_metadata(const json& holder) {
  const json* meta = member(holder, "provider_metadata");
  return meta ? member(*meta, "gemini") : nullptr;
}

// A function response has to name its function, while a chat-completions tool message may carry
// just the call id. The name is taken from `tool_name` if present, then cut out of the two id
// forms below, and is "unknown" when neither works.
std::string gemini_tool_name(const json& message) {
  if (const json* name = string_member(message, "tool_name")) return name->get<std::string>();
  const json* id = string_member(message, "tool_call_id");
  if (!id) return "unknown";
  const std::string& text = id->get_ref<const std::string&>();
  if (text.starts_with("gemini:")) {
    // "gemini:" is 7 characters long, so "gemini:search:3" finds the next colon at 13 and returns
    // the 6 characters "search". With no second colon the rest of the id is the name.
    const auto end = text.find(':', 7);
    return text.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  }
  if (text.starts_with("gemini_")) {
    // The search runs from the end so that underscores inside the name survive:
    // "gemini_read_file_12" has its last one at 16 and gives "read_file".
    const auto last = text.rfind('_');
    // Position 6 is the prefix's own underscore, as in "gemini_search". There `last - 7` would
    // wrap around, so such an id falls through to "unknown".
    if (last > 6) return text.substr(7, last - 7);
  }
  return "unknown";
}

// Unlisted types get "jpg", in line with the JPEG fallback of `image_part_data`.
std::string image_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "jpg";
}

// A null `content` means the message had none. Whatever the input, the result holds at least one
// part, with an empty text standing in when nothing else was found.
json gemini_user_parts(const json* content) {
  json parts = json::array();
  if (!content) {
    parts.push_back(json{{"text", ""}});
  } else if (content->is_string()) {
    parts.push_back(json{{"text", *content}});
  } else if (content->is_array()) {
    for (const json& element : *content) {
      if (auto image = image_part_data(element)) {
        parts.push_back(json{{"inlineData", {{"mimeType", image->media_type}, {"data", image->data}}}});
      } else if (has_type(element, "text")) {
        parts.push_back(json{{"text", string_or_empty(element, "text")}});
      } else if (const json* text = string_member(element, "text");
                 text && !text->get_ref<const std::string&>().empty()) {
        parts.push_back(json{{"text", *text}});
      }
    }
    if (parts.empty()) parts.push_back(json{{"text", ""}});
  } else {
    // Other JSON is sent as its serialized text, so the number 42 becomes "42". The `replace`
    // handler substitutes invalid UTF-8, where the default handler would throw.
    parts.push_back(json{{"text", content->dump(-1, ' ', false, json::error_handler_t::replace)}});
  }
  return parts;
}

// Wraps a tool message's content according to its shape. A string that parses as JSON becomes the
// response itself, so {"ok":true} arrives as an object, while plain text such as "done" becomes
// {"result":"done"}. An array is split into joined text and pictures, and other values go under
// "result" unchanged.
json gemini_function_response(const json& message) {
  json response_object;
  json image_parts = json::array();
  const json* content = member(message, "content");
  if (!content) {
    response_object = json{{"result", ""}};
  } else if (content->is_string()) {
    try {
      response_object = dovize::json::parse_outside(content->get_ref<const std::string&>());
    } catch (const json::exception&) {
      response_object = json{{"result", *content}};
    }
  } else if (content->is_array()) {
    std::string text;
    // Tracks whether a text was already added, which `text.empty()` could not tell: the texts ""
    // and "a" join to a newline followed by "a".
    bool first = true;
    json attachments = json::array();
    for (const json& element : *content) {
      if (has_type(element, "text")) {
        if (const json* t = string_member(element, "text")) {
          if (!first) text += '\n';
          text += t->get_ref<const std::string&>();
          first = false;
        }
      } else if (auto image = image_part_data(element)) {
        // The number comes from the pictures gathered so far, so a second picture of type
        // image/webp is "tool-image-2.webp". The same name goes into the `$ref` and the part's
        // `displayName`; that is what links the two, so they must stay equal.
        const std::string name =
            "tool-image-" + std::to_string(image_parts.size() + 1) + "." + image_extension(image->media_type);
        attachments.push_back(json{{"$ref", name}});
        image_parts.push_back(
            json{{"inlineData", {{"displayName", name}, {"mimeType", image->media_type}, {"data", image->data}}}});
      }
    }
    // "result" is set even when the array held pictures alone; the text is then empty.
    response_object = json{{"result", std::move(text)}};
    if (!attachments.empty()) response_object["attachments"] = std::move(attachments);
  } else {
    response_object = json{{"result", *content}};
  }
  json function_response = {{"name", gemini_tool_name(message)}, {"response", std::move(response_object)}};
  if (!image_parts.empty()) function_response["parts"] = std::move(image_parts);
  // `build_gemini_request` copies the same metadata field from a tool call onto its
  // `functionCall`, so call and response can be matched by id.
  if (const json* meta = gemini_metadata(message))
    if (const json* id = string_member(*meta, "id")) function_response["id"] = *id;
  return json{{"functionResponse", std::move(function_response)}};
}

}  // namespace

// An entry without a `function` object or a name yields nullopt and is left out by the caller. A
// missing description becomes "", and missing parameters become a bare object schema.
std::optional<json> gemini_function_declaration(const json& entry) {
  const json* function = member(entry, "function");
  if (!function) return std::nullopt;
  const json* name = member(*function, "name");
  if (!name) return std::nullopt;
  const json* description = member(*function, "description");
  const json* parameters = member(*function, "parameters");
  return json{{"name", *name},
              {"description", description ? *description : json("")},
              {"parameters", parameters ? *parameters : object_schema()}};
}

// `index` and `count` describe the entry's place in the caller's tool list and serve just to find
// its last entry.
std::optional<json> claude_tool_definition(const json& entry, std::size_t index, std::size_t count) {
  const json* function = member(entry, "function");
  if (!function) return std::nullopt;
  const json* name = member(*function, "name");
  if (!name) return std::nullopt;
  const json* description = member(*function, "description");
  const json* parameters = member(*function, "parameters");
  json tool = {{"name", *name},
               {"description", description ? *description : json("")},
               {"input_schema", parameters ? *parameters : object_schema()}};
  // Claude caches the prompt up to a marked block, so one marker on the last tool covers the tools
  // before it too.
  if (index + 1 == count) tool["cache_control"] = ephemeral();
  return tool;
}

// Strings and other non-array content pass through unchanged. In an array just the pictures are
// rewritten; other elements are copied as they are.
json to_claude_content(const json& content) {
  if (!content.is_array()) return content;
  json out = json::array();
  for (const json& element : content) {
    if (has_type(element, "image_url")) {
      if (auto image = image_part_data(element))
        out.push_back(json{{"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", image->media_type}, {"data", image->data}}}});
      // Placed outside the inner `if`, so a picture without inline data is dropped instead of
      // being copied in the chat-completions shape, which the Messages API does not know.
      continue;
    }
    out.push_back(element);
  }
  return out;
}

// Walks the conversation once in order, then marks cache points and adds the tools. Messages with
// no string role or an unlisted one are skipped, and a non-array `messages` gives an empty list.
json build_claude_request(const json& messages, const json& tools, std::string_view model) {
  std::string system;
  json converted = json::array();
  if (messages.is_array()) {
    for (const json& message : messages) {
      const json* role = string_member(message, "role");
      if (!role) continue;
      const json* content = member(message, "content");
      if (*role == "system") {
        // The system text is a top-level field in this API, so it stays out of `converted`. With
        // several system messages the last string one wins.
        if (content && content->is_string()) system = content->get<std::string>();
      } else if (*role == "user") {
        converted.push_back(json{{"role", "user"}, {"content", to_claude_content(content ? *content : json(""))}});
      } else if (*role == "assistant") {
        // Text comes first, then the tool calls. Empty text is left out because the API refuses
        // empty text blocks, and a message left with no blocks is not sent.
        json blocks = json::array();
        if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
          blocks.push_back(json{{"type", "text"}, {"text", *content}});
        if (const json* calls = member(message, "tool_calls"); calls && calls->is_array())
          for (const json& call : *calls)
            blocks.push_back(json{{"type", "tool_use"},
                                  {"id", string_or_empty(call, "id")},
                                  {"name", call_name(call)},
                                  {"input", call_arguments(call, "Claude")}});
        if (!blocks.empty()) converted.push_back(json{{"role", "assistant"}, {"content", std::move(blocks)}});
      } else if (*role == "tool") {
        json block = {{"type", "tool_result"},
                      {"tool_use_id", string_or_empty(message, "tool_call_id")},
                      {"content", to_claude_content(content ? *content : json(""))}};
        // Claude expects the results of parallel calls together in one user message. For calls a
        // and b, the result of a opens a new user message and that of b is appended to it. A user
        // message without a tool result in between starts a new group.
        bool gathered = false;
        if (!converted.empty()) {
          json& last = converted.back();
          // Entries of `converted` are built above with both "role" and "content", so these
          // non-const lookups insert nothing.
          json& last_content = last["content"];
          if (last["role"] == "user" && last_content.is_array()) {
            for (const json& b : last_content)
              if (has_type(b, "tool_result")) {
                gathered = true;
                break;
              }
            // `block` is moved here just when it was gathered, which leaves it intact for the push
            // below otherwise.
            if (gathered) last_content.push_back(std::move(block));
          }
        }
        if (!gathered) converted.push_back(json{{"role", "user"}, {"content", json::array({std::move(block)})}});
      }
    }
  }
  // When the opening user message holds a picture, its last block gets a cache marker, so the
  // prefix including the picture can be reused on later turns. Pictures nested inside a tool
  // result don't count, since just the top-level blocks are tested.
  if (!converted.empty() && converted[0]["role"] == "user" && converted[0]["content"].is_array()) {
    json& first = converted[0]["content"];
    bool has_image = false;
    for (const json& b : first) has_image = has_image || has_type(b, "image");
    if (has_image && !first.empty() && first.back().is_object()) first.back()["cache_control"] = ephemeral();
  }
  json body = json::object();
  body["model"] = model;
  body["max_tokens"] = agent_max_output_tokens("claude", model);
  // With no system text an empty array is sent, since an empty text block would be refused.
  body["system"] = system.empty()
                       ? json::array()
                       : json::array({json{{"type", "text"}, {"text", system}, {"cache_control", ephemeral()}}});
  body["messages"] = std::move(converted);
  body["temperature"] = 0.5;
  json converted_tools = json::array();
  if (tools.is_array())
    for (std::size_t i = 0; i < tools.size(); ++i)
      if (auto tool = claude_tool_definition(tools[i], i, tools.size())) converted_tools.push_back(std::move(*tool));
  if (!converted_tools.empty()) body["tools"] = std::move(converted_tools);
  return body;
}

// Follows the same walk as `build_claude_request`, with assistant messages under the role "model".
// Tool results are not gathered here: each tool message becomes a user entry of its own.
json build_gemini_request(const json& messages, const json& tools, std::string_view model) {
  std::string system;
  json contents = json::array();
  if (messages.is_array()) {
    for (const json& message : messages) {
      const json* role = string_member(message, "role");
      if (!role) continue;
      const json* content = member(message, "content");
      if (*role == "system") {
        if (content && content->is_string()) system = content->get<std::string>();
      } else if (*role == "user") {
        contents.push_back(json{{"role", "user"}, {"parts", gemini_user_parts(content)}});
      } else if (*role == "assistant") {
        json parts = json::array();
        if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
          parts.push_back(json{{"text", *content}});
        if (const json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
          for (const json& call : *calls) {
            json function_call = {{"name", call_name(call)}, {"args", call_arguments(call, "Gemini")}};
            const json* meta = gemini_metadata(call);
            if (meta)
              if (const json* id = string_member(*meta, "id")) function_call["id"] = *id;
            // Gemini expects the signature it issued with a call to come back unchanged, beside
            // `functionCall` and not inside it. A call that has none, such as one made by another
            // provider earlier in the conversation, gets the placeholder that Gemini accepts
            // instead.
            const json* signature = meta ? string_member(*meta, "thoughtSignature") : nullptr;
            parts.push_back(
                json{{"functionCall", std::move(function_call)},
                     {"thoughtSignature", signature ? *signature : json("skip_thought_signature_validator")}});
          }
        }
        if (!parts.empty()) contents.push_back(json{{"role", "model"}, {"parts", std::move(parts)}});
      } else if (*role == "tool") {
        contents.push_back(json{{"role", "user"}, {"parts", json::array({gemini_function_response(message)})}});
      }
    }
  }
  json body = json::object();
  // Present even without a system message, then with an empty text.
  body["systemInstruction"] = json{{"parts", json::array({json{{"text", system}}})}};
  body["contents"] = std::move(contents);
  body["generationConfig"] = json{{"temperature", gemini_temperature_for_model(model, 0.5)},
                                  {"maxOutputTokens", agent_max_output_tokens("gemini", model)},
                                  {"thinkingConfig", gemini_thinking_config(model)}};
  json declarations = json::array();
  if (tools.is_array())
    for (const json& entry : tools)
      if (auto declaration = gemini_function_declaration(entry)) declarations.push_back(std::move(*declaration));
  // The declarations share one `tools` entry, and the field is left out when no tool could be
  // converted.
  if (!declarations.empty()) body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
  return body;
}

}  // namespace dovize::ai
