// The voice assistant's tool for the focused input field: reads its selection
// or whole text, replaces the selection or the whole text, inserts at the
// cursor, and describes the field, all through the clipboard-based field
// access. Every write is then checked by read-back.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "input/text_field_access.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

// Sent to the model as the tool's description. The action names in it are the exact strings that
// execute() accepts, so renaming one means changing it here, in kActions and in the comparisons
// below.
constexpr std::string_view kDescription =
    "Read or modify text in the focused input field of the active application. Uses Accessibility API with "
    "clipboard fallback.\n"
    "\n"
    "ACTIONS:\n"
    "- read_selection: Read highlighted text. Returns empty if nothing selected.\n"
    "- read_all: Read entire field content + selection info.\n"
    "- replace_selection: Replace highlighted portion (requires text param).\n"
    "- replace_all: Replace entire field content (requires text param).\n"
    "- insert_at_cursor: Insert at cursor position (requires text param).\n"
    "- get_info: Get field metadata (app name, editability).\n"
    "\n"
    "This is not the default delivery path for generated body text. For simple drafting, replying, translating, "
    "answering, or single-field filling, normally return the body text directly and let the outer pipeline insert "
    "it at the current cursor. Use text_field only when you need to read, replace, insert, or inspect existing "
    "field content.\n"
    "\n"
    "Use read_selection when the user asks to rewrite, translate, or modify the selected text. Use read_all when "
    "you need full context of what the user is typing.";

// Both the enum of the parameter schema and the list execute() checks names against. A new action
// also needs a branch in run_action, and a place in is_write if it takes text; the unknown-action
// message spells the names out by hand.
constexpr std::string_view kActions[] = {"read_selection", "read_all",         "replace_selection",
                                         "replace_all",    "insert_at_cursor", "get_info"};

// Decides whether execute() demands `text`. A name accepted here skips the lookup in kActions, so
// it must be one that run_action handles.
bool is_write(std::string_view action) {
  return action == "replace_selection" || action == "replace_all" || action == "insert_at_cursor";
}

// Counts code points, not bytes, so the reported lengths fit non-ASCII text: "é" is two bytes in
// UTF-8 but counts as 1.
std::size_t chars(std::string_view text) { return unicode::code_point_count(text); }

ToolResult result(std::string_view action, std::string output, std::string preview) {
  ToolResult r;
  r.title = fmt::format("text_field: {}", action);
  r.output = std::move(output);
  r.preview = std::move(preview);
  return r;
}

// Needs no delivery, unlike the actions in run_action, so it also answers when the call has no
// context or desktop.
ToolResult field_info_result() {
  auto info = input::get_field_info();
  return result("get_info",
                fmt::format("App: {}\nEditable: {}\nMethod: {}", info.app_name, info.editable,
                            input::field_access_method_name(info.method)),
                fmt::format("{} ({})", info.app_name, info.editable ? "editable" : "read-only"));
}

// Runs one field action on the delivery; blocks for the action's waits.
Result<ToolResult> run_action(input::TextDelivery& delivery, const std::string& action, const std::string& text) {
  using input::field_access_method_name;
  if (action == "read_selection") {
    DOVIZE_TRY_ASSIGN(auto field, input::read_selection(delivery));
    auto method = field_access_method_name(field.method);
    // An absent selection is a successful result, not an error, so the model can tell "nothing
    // selected" from a failed read.
    if (!field.selected_text)
      return result(action, fmt::format("No text selected (app: {}, method: {})", field.app_name, method),
                    "0 chars selected");
    const std::size_t n = chars(*field.selected_text);
    return result(action,
                  fmt::format("Selected text ({} chars, app: {}, method: {}):\n{}", n, field.app_name, method,
                              *field.selected_text),
                  fmt::format("{} chars selected", n));
  }
  if (action == "read_all") {
    DOVIZE_TRY_ASSIGN(auto field, input::read_all(delivery));
    auto method = field_access_method_name(field.method);
    if (!field.full_text)
      return result(action, fmt::format("Text field is empty (app: {}, method: {})", field.app_name, method),
                    "0 chars total");
    const std::size_t n = chars(*field.full_text);
    // The selection is mentioned only when the read found one; otherwise the note is empty and the
    // header closes right after the method.
    std::string note =
        field.selected_text ? fmt::format(" (selection: {} chars)", chars(*field.selected_text)) : std::string();
    return result(action,
                  fmt::format("Full text ({} chars, app: {}, editable: {}, method: {}{}):\n{}", n, field.app_name,
                              field.editable, method, note, *field.full_text),
                  fmt::format("{} chars total", n));
  }
  // Each branch below writes first, then sets the wording for the shared ending. A failed write
  // returns at once, so neither the read-back nor a success text follows it.
  std::string_view output_form, preview_prefix;
  if (action == "replace_selection") {
    DOVIZE_TRY(input::replace_selection(delivery, text));
    output_form = "Replaced selection with {} chars{}";
    preview_prefix = "Replaced: ";
  } else if (action == "replace_all") {
    DOVIZE_TRY(input::replace_all(delivery, text));
    output_form = "Replaced all text with {} chars{}";
    preview_prefix = "Replaced all: ";
  } else {
    // Reached by any name not matched above. It means insert_at_cursor only because execute() has
    // turned unknown names away and answered get_info itself.
    DOVIZE_TRY(input::insert_at_cursor(delivery, text));
    output_form = "Inserted {} chars at cursor{}";
    preview_prefix = "Inserted: ";
  }
  // A write that can't be confirmed still counts as a success: the reason goes into the output,
  // and the model judges whether to read the field again.
  auto check = input::check_field_readback(delivery, text);
  std::string note = check.verified ? " (verified in field)" : fmt::format(" (write not verifiable: {})", check.reason);
  // The form is picked at run time, hence fmt::runtime, which gives up the compile-time check:
  // each form must keep exactly two placeholders, count then note. replace_all with "abc",
  // confirmed, gives "Replaced all text with 3 chars (verified in field)".
  return result(action, fmt::format(fmt::runtime(output_form), chars(text), note),
                std::string(preview_prefix) + input::truncate_for_display(text, 30));
}

class TextFieldTool final : public Tool {
 public:
  std::string name() const override { return "text_field"; }

  ToolDefinition definition() const override {
    json actions = json::array();
    for (auto a : kActions) actions.push_back(a);
    json parameters = {
        {"type", "object"},
        {"required", {"action"}},
        {"properties",
         {{"action",
           {{"type", "string"}, {"description", "Action to perform on the focused text field"}, {"enum", actions}}},
          {"text",
           {{"type", "string"},
            {"description",
             "Required for replace_selection, replace_all, insert_at_cursor. Ignored for read actions."}}}}},
    };
    return {name(), std::string(kDescription), std::move(parameters)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    // Points into `arguments`, which the coroutine holds by value, so it stays valid here.
    // Arguments that are no object, a missing action and a non-string one all leave it null and
    // get the same error.
    const json* action_value = nullptr;
    if (arguments.is_object())
      if (auto it = arguments.find("action"); it != arguments.end() && it->is_string()) action_value = &*it;
    if (!action_value) co_return err("Missing required parameter: action");
    std::string action = action_value->get<std::string>();
    std::string text;
    // An empty string passes as text; only a missing or non-string value is refused. For other
    // actions a given `text` is ignored.
    if (is_write(action)) {
      auto it = arguments.find("text");
      if (it == arguments.end() || !it->is_string())
        co_return err(fmt::format("Missing required parameter 'text' for {}", action));
      text = it->get<std::string>();
    } else if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
      co_return err(
          fmt::format("Unknown action '{}'. Must be one of: read_selection, read_all, replace_selection, replace_all, "
                      "insert_at_cursor, get_info.",
                      action));
    }
    // Answered before the desktop check, and without the blocking job.
    if (action == "get_info") co_return field_info_result();

    if (!context || !context->desktop) co_return err("No desktop to deliver text to");
    auto desktop = context->desktop;
    // A named job: a temporary lambda inside co_await is destroyed twice by this compiler.
    auto job = [desktop, action, text]() -> Result<ToolResult> {
      // Fetched inside the job, so a failure to get the delivery comes back as the tool's error.
      DOVIZE_TRY_ASSIGN(auto delivery, desktop->get());
      return run_action(*delivery, action, text);
    };
    co_return co_await run_blocking(std::move(job));
  }
};

}  // namespace

std::shared_ptr<const Tool> make_text_field_tool() { return std::make_shared<TextFieldTool>(); }

}  // namespace dovize::agent
