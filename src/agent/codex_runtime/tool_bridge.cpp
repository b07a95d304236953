/*
 * Translates between the agent's tools and the JSON that the app-server exchanges for dynamic tool
 * calls. Tool definitions go out at the start of a thread; a call comes back as JSON, is checked
 * and becomes a ToolCall, and its ToolResult is turned into content items for the answer. The same
 * result also feeds the turn's record of deliveries, its screenshot list and a possible completion
 * notice, which later help to choose the final reply. The functions keep no state of their own:
 * what lasts through a turn is passed in by the caller.
 */
#include "agent/codex_runtime/tool_bridge.hpp"

#include <algorithm>

#include "agent/codex_runtime/app_server.hpp"
#include "core/log.hpp"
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

// substr stops at the end of a shorter text, so "clip" against "clipboard: write_" compares
// unequal and nothing is read out of range.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

json build_dynamic_tools(const ToolRegistry& registry) {
  json out = json::array();
  for (const auto& name : registry.names()) {
    auto tool = registry.find(name);
    // A listed name that find cannot resolve is left out rather than offered without a definition.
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
  // One missing or non-text member rejects the whole request, and so does a params value that is
  // not an object.
  if (!thread || !turn || !call || !tool) return std::nullopt;
  p.thread_id = *thread;
  p.turn_id = *turn;
  p.call_id = *call;
  p.tool = *tool;
  auto it = params.find("arguments");
  // Absent arguments become {}, but a null or a text that is present is passed on as it stands.
  p.arguments = it == params.end() ? json::object() : *it;
  return p;
}

ToolCall tool_call_record(const CodexToolCallParams& params) {
  return ToolCall{params.call_id, params.tool, params.arguments, std::nullopt};
}

void record_delivery_tool_use(DeliveryTracker& tracker, std::string_view tool, const json& args,
                              const ToolResult& result) {
  record_visible_action(tracker, tool, args, result.title);
}

// Gives a short notice for a tool whose effect is itself the result, for a turn that ends with no
// other reply. A call that does not count gives nothing.
std::optional<TurnReply> completion_notice(std::string_view tool, const json& args, const ToolResult& result) {
  static const std::vector<std::string_view> always = {"open_url",
                                                       "keyboard",
                                                       "edit_file",
                                                       "write_file",
                                                       "delete_file",
                                                       "learn_dictionary",
                                                       "write_episode_summary",
                                                       "update_knowledge_note"};
  bool counts = std::find(always.begin(), always.end(), tool) != always.end();
  // For clipboard and text_field the title decides, since the tool name alone does not tell:
  // "clipboard: write_file" counts, a title with another prefix does not.
  if (tool == "clipboard") counts = starts_with(result.title, "clipboard: write_");
  if (tool == "text_field")
    counts = starts_with(result.title, "text_field: replace_") || starts_with(result.title, "text_field: insert_");
  if (!counts) return std::nullopt;
  // A fresh record holds this call alone, so text delivered by earlier tools cannot slip into the
  // notice.
  DeliveryTracker fresh;
  record_delivery_tool_use(fresh, tool, args, result);
  if (!fresh.filled_texts.empty()) return TurnReply{fresh.filled_texts.front(), AgentOutputMode::notify};
  // The first of preview, output and title that is not blank is used, in that order; if all three
  // are blank there is no notice.
  for (const std::string* s : {&result.preview, &result.output, &result.title}) {
    std::string t(unicode::trim(*s));
    if (!t.empty()) return TurnReply{"已完成：" + t, AgentOutputMode::notify};
  }
  return std::nullopt;
}

TurnReply final_reply_after_deliveries(const DeliveryTracker& tracker, std::string_view reply) {
  if (!is_silent_completion(tracker, reply)) return {std::string(reply), AgentOutputMode::paste_at_cursor};
  return {filled_texts_summary(tracker), AgentOutputMode::notify};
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
  // The "images" list wins. The result's own image_base64 is used only when the list gave no
  // image, so a result that carries both does not send the picture twice.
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

// A repeat keeps its first position, which the turn's item order relies on; the search is linear,
// so this suits short lists.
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

json log_dynamic_tool_finished(json reply, std::chrono::steady_clock::time_point start, std::string_view tool,
                               const ::dovize::Clock& clock) {
  if (!log::logger()->should_log(spdlog::level::debug)) return reply;
  const auto now = clock.now();
  // Clamped before the cast to unsigned, where a negative duration would turn into a huge number.
  // An elapsed time of 1.9 ms is logged as 1.
  const auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::debug("[CodexRuntime] Dynamic tool '{}' finished in {}ms", tool, ms);
  return reply;
}

std::optional<std::string> last_nonblank_text(const std::vector<std::string>& order,
                                              const std::map<std::string, std::string>& texts) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto t = texts.find(*it);
    // An id that has no text yet is passed over like a blank one, and the search goes on to the
    // item before it.
    if (t == texts.end()) continue;
    auto trimmed = unicode::trim(t->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace dovize::agent::codex
