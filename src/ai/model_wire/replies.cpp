/*
 * Turns a provider's JSON reply into plain text, tool calls and token counts, and writes tool
 * calls back as chat-completions items. The three public readers each ask request_family() for the
 * provider's reply shape and then follow that shape's rules. Lookups go through small helpers that
 * return pointers into the reply document, null when a member is missing or has the wrong type;
 * the readers turn null into a skipped entry, a default or an empty result. What they return is
 * copied out of the reply. Provider data needed for the next request travels in a call's
 * provider_metadata, which the request builder reads again.
 */
#include "ai/model_wire/replies.hpp"

#include "ai/model_wire/endpoints.hpp"
#include "core/json/message.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Compact JSON text; text that is not UTF-8 is written with replacement
// characters instead of failing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The pointer refers into value, so it lasts as long as that document is alive and unchanged.
// Anything but an object gives null, which lets callers look inside values of unknown type. A
// member holding JSON null is still found and gives a non-null pointer.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Follows the keys one object at a time and stops at the first that is missing. For
// {"usage":{"input_tokens":7}} the path usage, input_tokens ends at the 7, while usage,
// output_tokens gives null.
const json* at(const json& value, std::initializer_list<std::string_view> path) {
  const json* cur = &value;
  for (std::string_view key : path) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// Accepts null, so it can wrap member() directly; the emptiness test has to come before indexing
// element 0.
const json* first_element(const json* array) {
  return array && array->is_array() && !array->empty() ? &(*array)[0] : nullptr;
}

// Returns the string inside the document without copying it. The type test must precede get_ref,
// which throws on any other type.
const std::string* string_at(const json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Missing, fractional and negative numbers all count as 0, so 12.0 gives 0 just as -3 does.
// Unsigned values are read first because those above the int64 range would not survive the signed
// read.
std::uint64_t count_of(const json* value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto v = value->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Looks at the first candidate alone; further candidates contribute neither text nor calls.
const json* gemini_parts(const json& body) {
  const json* part = at(body, {"candidates"});
  const json* candidate = first_element(part);
  const json* parts = candidate ? at(*candidate, {"content", "parts"}) : nullptr;
  return parts && parts->is_array() ? parts : nullptr;
}

// Sets ok to whether the text parsed. The result may be any JSON type, not just an object, and is
// a discarded value when ok is false, so callers must test ok before using it.
json parse_arguments_text(const std::string& text, bool& ok) {
  json parsed = dovize::json::parse_outside(text, false);
  ok = !parsed.is_discarded();
  return parsed;
}

// Files each call together with the output items that led up to it. For reasoning, call A, call B,
// the metadata of A holds reasoning and A, and that of B holds just B. Items after the last call
// are attached to none.
std::vector<ModelToolCall> responses_calls(const json& body) {
  std::vector<ModelToolCall> calls;
  const json* output = member(body, "output");
  if (!output || !output->is_array()) return calls;
  json pending = json::array();
  for (const json& item : *output) {
    const std::string* type = string_at(member(item, "type"));
    if (!type) continue;
    if (*type == "message" || *type == "reasoning") {
      pending.push_back(item);
      continue;
    }
    if (*type != "function_call") continue;
    // The choice goes by presence, not type: a "call_id" that is not a string gets the item
    // skipped and "id" is not tried.
    const json* id_value = member(item, "call_id") ? member(item, "call_id") : member(item, "id");
    const std::string* id = string_at(id_value);
    const std::string* name = string_at(member(item, "name"));
    if (!id || !name) continue;
    // Arguments that are absent or do not parse leave the empty object in place, and the call is
    // kept.
    json arguments = json::object();
    if (const json* a = member(item, "arguments")) {
      if (a->is_string()) {
        bool ok = false;
        json parsed = parse_arguments_text(a->get_ref<const std::string&>(), ok);
        if (ok) arguments = std::move(parsed);
      } else if (a->is_object()) {
        arguments = *a;
      }
    }
    // The call item itself joins the group because add_assistant() in requests.cpp replays the
    // stored items instead of rebuilding the call.
    pending.push_back(item);
    ModelToolCall call{*id, *name, std::move(arguments), json{{"openai", {{"response_items", std::move(pending)}}}}};
    calls.push_back(std::move(call));
    // Each item must belong to one call only; carrying it over would send it twice on replay.
    pending = json::array();
  }
  return calls;
}

// A block needs string "type", "id" and "name" to count. "input" is already JSON and is copied
// whatever its type, with an empty object when absent.
std::vector<ModelToolCall> claude_calls(const json& body) {
  std::vector<ModelToolCall> calls;
  const json* content = member(body, "content");
  if (!content || !content->is_array()) return calls;
  for (const json& block : *content) {
    const std::string* type = string_at(member(block, "type"));
    const std::string* id = string_at(member(block, "id"));
    const std::string* name = string_at(member(block, "name"));
    if (!type || *type != "tool_use" || !id || !name) continue;
    const json* input = member(block, "input");
    calls.push_back(ModelToolCall{*id, *name, input ? *input : json::object(), std::nullopt});
  }
  return calls;
}

std::vector<ModelToolCall> gemini_calls(const json& body) {
  std::vector<ModelToolCall> calls;
  const json* parts = gemini_parts(body);
  if (!parts) return calls;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const json& part = (*parts)[i];
    const json* fc = member(part, "functionCall");
    const std::string* name = fc ? string_at(member(*fc, "name")) : nullptr;
    if (!name) continue;
    const json* args = member(*fc, "args");
    const std::string* own_id = string_at(member(*fc, "id"));
    const std::string* signature = string_at(member(part, "thoughtSignature"));
    ModelToolCall call;
    call.name = *name;
    call.arguments = args ? *args : json::object();
    // A call without its own id gets one from its name and part index: "search" in the third part
    // becomes "gemini:search:2". The index counts text parts too, and keeps two calls of the same
    // function in one reply apart.
    call.id = own_id ? *own_id : "gemini:" + *name + ":" + std::to_string(i);
    // A made-up id is left out of the metadata, so "id" under "gemini" appears only when the
    // provider sent one.
    if (own_id || signature) {
      json gemini = json::object();
      if (own_id) gemini["id"] = *own_id;
      if (signature) gemini["thoughtSignature"] = *signature;
      call.provider_metadata = json{{"gemini", std::move(gemini)}};
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<ModelToolCall> chat_completions_calls(const json& body) {
  std::vector<ModelToolCall> calls;
  const json* choice = first_element(member(body, "choices"));
  const json* list = choice ? at(*choice, {"message", "tool_calls"}) : nullptr;
  if (!list || !list->is_array()) return calls;
  for (const json& entry : *list) {
    const std::string* id = string_at(member(entry, "id"));
    const std::string* name = string_at(at(entry, {"function", "name"}));
    const std::string* arguments = string_at(at(entry, {"function", "arguments"}));
    if (!id || !name || !arguments) continue;
    bool ok = false;
    json parsed = parse_arguments_text(*arguments, ok);
    // Unlike responses_calls(), a call whose arguments do not parse is dropped here, not kept with
    // empty arguments.
    if (!ok) continue;
    ModelToolCall call{*id, *name, std::move(parsed), std::nullopt};
    // Metadata already on the entry wins and is copied as it is, even JSON null; "extra_content"
    // is then not read.
    if (const json* meta = member(entry, "provider_metadata")) {
      call.provider_metadata = *meta;
    } else {
      const std::string* signature = string_at(at(entry, {"extra_content", "thought_signature"}));
      // The second spelling is tried only when the first is absent; a first one that is not a
      // string still blocks it.
      if (!at(entry, {"extra_content", "thought_signature"}))
        signature = string_at(at(entry, {"extra_content", "thoughtSignature"}));
      if (signature) call.provider_metadata = json{{"gemini", {{"id", *id}, {"thoughtSignature", *signature}}}};
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

// Nothing means the reply carried no usable text. The Responses branch rejects text that is merely
// blank, while the other three reject only empty text, so a lone newline passes there.
std::optional<std::string> extract_response_text(const ModelReply& reply) {
  const json& body = reply.body;
  switch (request_family(reply.provider)) {
    case RequestFamily::responses: {
      // This shortcut trims, whereas text joined from the items below keeps its outer spaces: " ok
      // " gives "ok" here and " ok " there.
      if (const std::string* text = string_at(member(body, "output_text")); text && !unicode::is_blank(*text))
        return std::string(unicode::trim(*text));
      const json* output = member(body, "output");
      if (!output || !output->is_array()) return std::nullopt;
      std::string joined;
      for (const json& item : *output) {
        const std::string* type = string_at(member(item, "type"));
        const json* content = member(item, "content");
        if (!type || *type != "message" || !content || !content->is_array()) continue;
        for (const json& part : *content) {
          const std::string* part_type = string_at(member(part, "type"));
          const std::string* text = string_at(member(part, "text"));
          if (part_type && *part_type == "output_text" && text) joined += *text;
        }
      }
      if (unicode::is_blank(joined)) return std::nullopt;
      return joined;
    }
    case RequestFamily::claude_messages: {
      const json* content = member(body, "content");
      if (!content || !content->is_array()) return std::nullopt;
      std::string joined;
      for (const json& block : *content) {
        const std::string* type = string_at(member(block, "type"));
        const std::string* text = string_at(member(block, "text"));
        if (type && *type == "text" && text) joined += *text;
      }
      if (joined.empty()) return std::nullopt;
      return joined;
    }
    case RequestFamily::gemini: {
      const json* parts = gemini_parts(body);
      if (!parts) return std::nullopt;
      std::string joined;
      for (const json& part : *parts)
        if (const std::string* text = string_at(member(part, "text"))) joined += *text;
      if (joined.empty()) return std::nullopt;
      return joined;
    }
    case RequestFamily::chat_completions: {
      const json* choice = first_element(member(body, "choices"));
      const std::string* text = choice ? string_at(at(*choice, {"message", "content"})) : nullptr;
      if (!text || text->empty()) return std::nullopt;
      return *text;
    }
  }
  return std::nullopt;
}

// An empty result covers both a reply without calls and one whose shape did not match. Calls keep
// the order they have in the reply.
std::vector<ModelToolCall> parse_llm_response(const ModelReply& reply) {
  switch (request_family(reply.provider)) {
    case RequestFamily::responses:
      return responses_calls(reply.body);
    case RequestFamily::claude_messages:
      return claude_calls(reply.body);
    case RequestFamily::gemini:
      return gemini_calls(reply.body);
    case RequestFamily::chat_completions:
      return chat_completions_calls(reply.body);
  }
  return {};
}

UsageTokens extract_usage_tokens(const ModelReply& reply) {
  const json& body = reply.body;
  switch (request_family(reply.provider)) {
    case RequestFamily::responses: {
      const json* in = at(body, {"usage", "input_tokens"});
      // Input and output fall back to the older names separately, and only when the newer member
      // is absent; a newer member of the wrong type counts as 0.
      if (!in) in = at(body, {"usage", "prompt_tokens"});
      const json* out = at(body, {"usage", "output_tokens"});
      if (!out) out = at(body, {"usage", "completion_tokens"});
      return {count_of(in), count_of(out)};
    }
    case RequestFamily::claude_messages:
      return {count_of(at(body, {"usage", "input_tokens"})), count_of(at(body, {"usage", "output_tokens"}))};
    case RequestFamily::gemini:
      return {count_of(at(body, {"usageMetadata", "promptTokenCount"})),
              count_of(at(body, {"usageMetadata", "candidatesTokenCount"}))};
    case RequestFamily::chat_completions:
      return {count_of(at(body, {"usage", "prompt_tokens"})), count_of(at(body, {"usage", "completion_tokens"}))};
  }
  return {};
}

// Writes the shape that chat_completions_calls() reads, with the arguments turned back into text.
json tool_calls_to_chat_items(const std::vector<ModelToolCall>& calls) {
  json items = json::array();
  for (const ModelToolCall& call : calls) {
    json item = json::object();
    item["id"] = call.id;
    item["type"] = "function";
    item["function"] = json{{"name", call.name}, {"arguments", compact(call.arguments)}};
    if (call.provider_metadata) {
      item["provider_metadata"] = *call.provider_metadata;
      // Metadata may hold JSON null; at() then finds nothing and no "extra_content" is written.
      const json* signature = at(*call.provider_metadata, {"gemini", "thoughtSignature"});
      if (signature && signature->is_string()) item["extra_content"] = json{{"thought_signature", *signature}};
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace dovize::ai
