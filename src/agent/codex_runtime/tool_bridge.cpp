#include "agent/codex_runtime/tool_bridge.hpp"

#include <algorithm>

#include "agent/codex_runtime/app_server.hpp"
#include "core/unicode.hpp"

namespace dovize::agent::codex {

using nlohmann::json;

namespace {

std::optional<std::string> str_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

json build_dynamic_tools(const ToolRegistry& registry) {
  json out = json::array();
  for (const auto& name : registry.names()) {
    auto tool = registry.find(name);
    if (!tool) continue;
    auto def = tool->definition();
    out.push_back(json{{"name", def.name}, {"description", def.description}, {"inputSchema", def.parameters}});
  }
  return out;
}

std::optional<CodexToolCallParams> parse_tool_call_params(const json& params) {
  CodexToolCallParams p;
  auto thread = str_arg(params, "threadId");
  auto turn = str_arg(params, "turnId");
  auto call = str_arg(params, "callId");
  auto tool = str_arg(params, "tool");
  if (!thread || !turn || !call || !tool) return std::nullopt;
  p.thread_id = *thread;
  p.turn_id = *turn;
  p.call_id = *call;
  p.tool = *tool;
  auto it = params.find("arguments");
  p.arguments = it == params.end() ? json::object() : *it;
  return p;
}

ToolCall tool_call_record(const CodexToolCallParams& params) {
  return ToolCall{params.call_id, params.tool, params.arguments, std::nullopt};
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string tool_activity_title(std::string_view tool, const json& args) {
  if (tool == "shell") {
    auto c = str_arg(args, "command");
    return "$ " + (c ? cut_to_bytes(*c, 60) : std::string("..."));
  }
  if (tool == "respond") return "mode: " + str_arg(args, "mode").value_or("paste_at_cursor");
  if (tool == "keyboard") return str_arg(args, "action").value_or("...");
  if (tool == "read_file" || tool == "edit_file" || tool == "write_file" || tool == "delete_file")
    return str_arg(args, "path").value_or("...");
  if (tool == "list_files") return "ls " + str_arg(args, "path").value_or(".");
  if (tool == "http_request") {
    auto url = str_arg(args, "url");
    return str_arg(args, "method").value_or("GET") + " " + (url ? cut_to_bytes(*url, 50) : std::string("..."));
  }
  return std::string(tool);
}

void record_delivery_tool_use(DeliveryTracker& tracker, std::string_view tool, const json& args,
                              const ToolResult& result) {
  auto fill = [&] {
    ++tracker.text_fills;
    auto text = str_arg(args, "text");
    if (text) {
      std::string t(unicode::trim(*text));
      if (!t.empty()) tracker.filled_texts.push_back(std::move(t));
    }
  };
  const auto action = str_arg(args, "action");
  if (tool == "keyboard") {
    if (action == "type") fill();
  } else if (tool == "text_field") {
    if (action == "insert_at_cursor" || action == "replace_selection" || action == "replace_all") fill();
  } else if (tool == "clipboard") {
    if (starts_with(result.title, "clipboard: write_") ||
        (action && (*action == "write_text" || *action == "write_image" || *action == "write_file")))
      ++tracker.clipboard_writes;
  }
}

std::optional<TurnReply> completion_notice(std::string_view tool, const json& args, const ToolResult& result) {
  static const std::vector<std::string_view> always = {"open_url",         "keyboard",      "edit_file",
                                                        "write_file",       "delete_file",   "learn_dictionary",
                                                        "write_episode_summary", "update_knowledge_note"};
  bool counts = std::find(always.begin(), always.end(), tool) != always.end();
  if (tool == "clipboard") counts = starts_with(result.title, "clipboard: write_");
  if (tool == "text_field")
    counts = starts_with(result.title, "text_field: replace_") || starts_with(result.title, "text_field: insert_");
  if (!counts) return std::nullopt;
  DeliveryTracker fresh;
  record_delivery_tool_use(fresh, tool, args, result);
  if (!fresh.filled_texts.empty()) return TurnReply{fresh.filled_texts.front(), ReplyMode::notify};
  for (const std::string* s : {&result.preview, &result.output, &result.title}) {
    std::string t(unicode::trim(*s));
    if (!t.empty()) return TurnReply{"已完成：" + t, ReplyMode::notify};
  }
  return std::nullopt;
}

bool reply_already_delivered(const DeliveryTracker& tracker, std::string_view reply) {
  std::string joined;
  std::size_t start = 0;
  while (start <= reply.size()) {
    auto nl = reply.find('\n', start);
    if (nl == std::string_view::npos) nl = reply.size();
    auto line = unicode::trim(reply.substr(start, nl - start));
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    start = nl + 1;
  }
  if (unicode::ascii_lower(joined) == "no_reply") return true;
  return tracker.text_fills > 0 && !tracker.failed_after_fill;
}

TurnReply final_reply_after_deliveries(const DeliveryTracker& tracker, std::string_view reply) {
  if (!reply_already_delivered(tracker, reply)) return {std::string(reply), ReplyMode::paste_at_cursor};
  if (tracker.filled_texts.empty()) return {"", ReplyMode::notify};
  if (tracker.filled_texts.size() == 1) return {tracker.filled_texts.front(), ReplyMode::notify};
  return {"Filled " + std::to_string(tracker.filled_texts.size()) + " fields", ReplyMode::notify};
}

json tool_result_content_items(const ToolResult& result) {
  json items = json::array({json{{"type", "inputText"}, {"text", result.output}}});
  if (!result.extra || !result.extra->is_object()) return items;
  const json& extra = *result.extra;
  auto image_item = [](const json& holder) -> std::optional<json> {
    auto data = str_arg(holder, "image_base64");
    if (!data) return std::nullopt;
    return json{{"type", "inputImage"},
                {"imageUrl", "data:" + str_arg(holder, "mime").value_or("image/jpeg") + ";base64," + *data}};
  };
  bool any = false;
  if (auto it = extra.find("images"); it != extra.end() && it->is_array())
    for (const auto& img : *it)
      if (auto item = image_item(img)) {
        items.push_back(*item);
        any = true;
      }
  if (!any)
    if (auto item = image_item(extra)) items.push_back(*item);
  return items;
}

json tool_text_answer(std::string_view text, bool success) {
  return codex_tool_call_answer(json::array({json{{"type", "inputText"}, {"text", std::string(text)}}}), success);
}

void dedupe_push(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

void gather_tool_screenshot_paths(std::vector<std::string>& paths, const ToolResult& result) {
  if (!result.extra || !result.extra->is_object()) return;
  const json& extra = *result.extra;
  if (auto p = str_arg(extra, "screenshot_path")) dedupe_push(paths, *p);
  if (auto it = extra.find("screenshot_paths"); it != extra.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) dedupe_push(paths, p.get<std::string>());
  if (auto it = extra.find("images"); it != extra.end() && it->is_array())
    for (const auto& img : *it)
      if (auto p = str_arg(img, "screenshot_path")) dedupe_push(paths, *p);
}

std::optional<std::string> last_nonblank_text(const std::vector<std::string>& order,
                                              const std::map<std::string, std::string>& texts) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto t = texts.find(*it);
    if (t == texts.end()) continue;
    auto trimmed = unicode::trim(t->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace dovize::agent::codex
