#include "agent/runner/conversation.hpp"

#include "agent/trace_redaction.hpp"
#include "core/json/codec.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

using json = nlohmann::json;

constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";

std::vector<const ContextImage*> usable_images(const std::vector<ContextImage>& images) {
  std::vector<const ContextImage*> out;
  for (const auto& image : images)
    if (!unicode::is_blank(image.data)) out.push_back(&image);
  return out;
}

json text_part(std::string_view text) { return json{{"type", "text"}, {"text", text}}; }

json image_part(std::string url) { return json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}}; }

json content_with_images(std::string_view text, const std::vector<const ContextImage*>& images) {
  json parts = json::array();
  parts.push_back(text_part(text));
  for (const ContextImage* image : images) parts.push_back(image_part(std::string(kJpegPrefix) + image->data));
  return parts;
}

std::string data_url(const json& holder, const std::string& base64) {
  const auto mime = holder.find("mime");
  const std::string media = mime != holder.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
  return "data:" + media + ";base64," + base64;
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string ascii_key(std::string_view provider_id) { return unicode::ascii_lower(unicode::trim(provider_id)); }

}  // namespace

json build_first_user_message(std::string_view request_text, const std::vector<ContextImage>& images) {
  const auto kept = usable_images(images);
  if (kept.empty()) return json(request_text);
  std::string text = "User instruction:\n" + std::string(request_text) + "\n\nScreen context:\n";
  if (kept.size() == 1) {
    text += "Image 1: current screen at the moment the voice key was pressed.";
  } else {
    text +=
        "Image 1 is the current screen at the moment the voice key was pressed.\n"
        "If images conflict, prefer the current screen and the user's voice instruction.";
    for (std::size_t i = 0; i < kept.size(); ++i)
      text += "\nImage " + std::to_string(i + 1) + ": " + kept[i]->description;
  }
  return content_with_images(text, kept);
}

json build_plain_user_content(std::string_view request_text, const std::vector<ContextImage>& images) {
  const auto kept = usable_images(images);
  if (kept.empty()) return json(request_text);
  return content_with_images(request_text, kept);
}

std::string first_text_of_content(std::string_view fallback, const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array())
    for (const auto& part : content) {
      const json* type = member(part, "type");
      const json* text = member(part, "text");
      if (type && type->is_string() && *type == "text" && text && text->is_string()) return text->get<std::string>();
    }
  return std::string(fallback);
}

void push_assistant_text(std::vector<json>& conversation, std::string_view text) {
  conversation.push_back(json{{"role", "assistant"}, {"content", text}});
}

json tool_result_content(const ToolResult& output) {
  if (!output.extra) return json(output.output);
  const json& meta = *output.extra;
  if (const json* images = member(meta, "images"); images && images->is_array()) {
    json parts = json::array();
    parts.push_back(text_part(output.output));
    for (const auto& image : *images) {
      const json* base64 = member(image, "image_base64");
      if (base64 && base64->is_string()) parts.push_back(image_part(data_url(image, base64->get<std::string>())));
    }
    if (parts.size() > 1) return parts;
  }
  if (const json* base64 = member(meta, "image_base64"); base64 && base64->is_string()) {
    json parts = json::array();
    parts.push_back(text_part(output.output));
    parts.push_back(image_part(data_url(meta, base64->get<std::string>())));
    return parts;
  }
  return json(output.output);
}

json tool_result_message(const ToolCall& call, json content) {
  json message = {
      {"role", "tool"}, {"tool_call_id", call.id}, {"tool_name", call.name}, {"content", std::move(content)}};
  if (call.provider_metadata) message["provider_metadata"] = *call.provider_metadata;
  return message;
}

std::vector<std::string> tool_output_screenshot_paths(const ToolResult& output) {
  std::vector<std::string> out;
  if (!output.extra) return out;
  const json& meta = *output.extra;
  if (const json* path = member(meta, "screenshot_path"); path && path->is_string()) out.push_back(*path);
  if (const json* paths = member(meta, "screenshot_paths"); paths && paths->is_array())
    for (const auto& p : *paths)
      if (p.is_string()) out.push_back(p);
  if (const json* images = member(meta, "images"); images && images->is_array())
    for (const auto& image : *images)
      if (const json* path = member(image, "screenshot_path"); path && path->is_string()) out.push_back(*path);
  return out;
}

void record_runtime_event(std::vector<AgentRuntimeTraceEvent>& events, std::string_view name,
                          std::optional<std::uint32_t> iteration, std::optional<std::string> message,
                          std::optional<json> metadata) {
  AgentRuntimeTraceEvent e;
  e.event = std::string(name);
  e.iteration = iteration;
  if (message) e.message = redact_trace_text(*message);
  if (metadata) e.metadata = redact_trace_free_value(*metadata);
  events.push_back(std::move(e));
}

AgentRunConfigTrace build_run_config_trace(const RunConfigInput& request, std::uint64_t tool_count,
                                           const std::vector<std::string>& image_paths, const net::ProxyMode& proxy) {
  AgentRunConfigTrace t;
  t.provider = request.provider;
  t.model = request.model;
  t.base_endpoint_redacted = redact_url(request.endpoint);
  t.service_tier = request.service_tier;
  if (request.openrouter_route) {
    const json route = dovize::json::to_value(*request.openrouter_route);
    t.openrouter_route = redact_trace_free_value(route);
  }
  switch (request.event_profile) {
    case AgentEventProfile::voice_assistant:
      t.event_profile = "VoiceAssistant";
      break;
    case AgentEventProfile::veziz_avovaz_learning:
      t.event_profile = "VezizAvovazLearning";
      break;
    case AgentEventProfile::assistant_chat:
      t.event_profile = "AssistantChat";
      break;
  }
  t.wrap_visual_context = request.wrap_visual_context;
  t.tool_count = tool_count;
  t.context_image_paths = image_paths;
  t.proxy_mode = proxy.text();
  t.http_route = proxy.route_label();
  return t;
}

bool is_local_codex_provider(std::string_view provider_id) {
  const std::string id = ascii_key(provider_id);
  return id == "codex" || id == "local_codex" || id == "codex_oauth";
}

std::string normalize_codex_auth_mode_runner(std::string_view provider_id) {
  return ascii_key(provider_id) == "codex_oauth" ? "managed" : "system";
}

}  // namespace dovize::agent
