#include "agent/tools/plan.hpp"

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tools/catalogue.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  return unicode::utf8_prefix(text, max_bytes);
}

std::string truncate_str(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(utf8_prefix(text, max_bytes)) + "...";
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::string_view head = unicode::take_code_points(text, max_chars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
}

std::string first_lines(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  while (taken < n && !text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (taken > 0) out += '\n';
    out += line;
    ++taken;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

using nlohmann::json;

class PlanTool final : public Tool {
 public:
  std::string name() const override { return std::string(kPlanToolName); }

  ToolDefinition definition() const override {
    json step_schema = {
        {"type", "object"},
        {"description", "One plan step."},
        {"required", {"step", "status"}},
        {"properties",
         {{"step", {{"type", "string"}, {"description", "Step description."}}},
          {"status",
           {{"type", "string"}, {"description", "Step status."}, {"enum", {"pending", "in_progress", "completed"}}}}}},
    };
    json parameters = {
        {"type", "object"},
        {"required", {"steps"}},
        {"properties",
         {{"steps",
           {{"type", "array"},
            {"description",
             "Ordered list of plan steps. Each item: {\"step\": \"description\", \"status\": "
             "\"pending|in_progress|completed\"}. 1-10 items."},
            {"items", step_schema}}},
          {"explanation", {{"type", "string"}, {"description", "Brief note about current progress (optional)"}}}}},
    };
    return {name(),
            "Declare your work plan and update progress. Call at the start of multi-step tasks to show your approach. "
            "Update as steps complete. Each step has 'step' (description) and 'status' "
            "(pending/in_progress/completed). At most one step can be in_progress. For simple 1-2 step tasks, skip "
            "calling plan.",
            std::move(parameters)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    co_return run(arguments);
  }

  static Result<ToolResult> run(const json& arguments) {
    const json* steps = arguments.is_object() && arguments.contains("steps") ? &arguments["steps"] : nullptr;
    if (!steps || !steps->is_array()) return err("Missing required parameter: steps (must be an array)");
    if (steps->empty()) return err("Plan must have at least 1 step");
    if (steps->size() > 10) return err("Plan exceeds maximum of 10 steps");
    json kept = json::array();
    std::size_t in_progress = 0, completed = 0;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const json& item = (*steps)[i];
      const std::string n = std::to_string(i + 1);
      const json* step = nullptr;
      const json* status = nullptr;
      if (item.is_object()) {
        if (item.contains("step")) step = &item["step"];
        if (item.contains("status")) status = &item["status"];
      } else if (item.is_array() && item.size() == 2) {
        step = &item[0];
        status = &item[1];
      }
      if (!step || !step->is_string()) return err("Step " + n + " missing 'step' field");
      if (!status || !status->is_string()) return err("Step " + n + " missing 'status' field");
      const std::string& s = status->get_ref<const std::string&>();
      if (s != "pending" && s != "in_progress" && s != "completed")
        return err("Step " + n + " has invalid status '" + s + "'. Must be pending/in_progress/completed");
      if (s == "in_progress") ++in_progress;
      if (s == "completed") ++completed;
      kept.push_back({{"step", truncate_chars(step->get_ref<const std::string&>(), 200)}, {"status", s}});
    }
    if (in_progress > 1) return err("Plan can contain at most one in_progress step");
    json explanation = nullptr;
    if (arguments.contains("explanation") && arguments["explanation"].is_string())
      explanation = arguments["explanation"];
    ToolResult result;
    result.title = "plan";
    result.preview = std::to_string(completed) + "/" + std::to_string(kept.size()) + " steps completed";
    result.extra = json{{"plan_steps", std::move(kept)}, {"plan_explanation", std::move(explanation)}};
    return result;
  }
};

class RespondTool final : public Tool {
 public:
  std::string name() const override { return "respond"; }

  ToolDefinition definition() const override {
    json parameters = {
        {"type", "object"},
        {"required", {"mode", "text"}},
        {"properties",
         {{"mode",
           {{"type", "string"},
            {"enum", {"paste_at_cursor", "reply_bundle", "notify"}},
            {"description",
             "Use 'paste_at_cursor' only when the text itself should appear in the current app at the cursor. Use "
             "'notify' when the message is for the user: error, refusal, or manual-action notice."}}},
          {"severity",
           {{"type", "string"},
            {"enum", {"success", "warning", "error"}},
            {"default", "success"},
            {"description",
             "Only used with mode='notify'. Routine success does not need respond. Use 'warning' when the request "
             "cannot be fulfilled, is forbidden, or needs manual confirmation, and 'error' for actual failures. Use "
             "'success' only for an explicit user-visible success notice."}}},
          {"text", {{"type", "string"}, {"description", "Text content to deliver"}}},
          {"attachment_refs",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description",
             "Required only for mode='reply_bundle'. Ordered array of opaque attachment_ref values returned by "
             "read_knowledge_note in this run. Accepts up to 5 attachments."}}}}},
    };
    return {name(),
            "Terminal delivery tool. Routine success does not need respond: finish naturally when no more tool calls "
            "or body text are needed. Use notify when the message is for the user: error, refusal, or manual-action "
            "notice. Use severity='warning' when the request cannot be fulfilled, is forbidden, or needs manual "
            "confirmation.\n\nUse reply_bundle when an FAQ answer needs an image, video, or file, and use only "
            "attachment_refs returned by read_knowledge_note in this run. Select at most 5 necessary attachments in "
            "knowledge order. The desktop revalidates the original target window, fills the body, and pastes the "
            "attachment group in one operation, but never sends. Do not inspect a known attachment merely to send "
            "it. Use paste_at_cursor only when the text is exactly what should appear in the current app at the "
            "cursor. Do not use paste_at_cursor for analysis, screenshot descriptions, task status, or completion "
            "reports.",
            std::move(parameters)};
  }

  Task<Result<ToolResult>> execute(json, std::shared_ptr<ToolContext>) const override {
    ToolResult result;
    result.title = "respond";
    result.output = "Response delivered";
    result.preview = "Response delivered";
    co_return result;
  }
};

}  // namespace

std::shared_ptr<const Tool> make_plan_tool() { return std::make_shared<const PlanTool>(); }
std::shared_ptr<const Tool> make_respond_tool() { return std::make_shared<const RespondTool>(); }
}  // namespace dovize::agent
