/*
 * Turns chat events into the JSON objects sent to the pages, and reads the type tag of a content
 * block. chat_event_json visits the variant with one lambda for each kind; each starts from typed
 * and appends its own keys, and ordered_json keeps them in that order. The tag reader is
 * independent of this and maps a text to its enum value by position in a table.
 */
#include "chat/chat_event.hpp"

#include <array>

#include "core/json/errors.hpp"
#include "core/json/record.hpp"

namespace dovize::chat {

using nlohmann::ordered_json;

namespace {

// Inherits from a set of lambdas and merges their call operators into one overload set, so
// std::visit picks the lambda by the event's type. A kind added to ChatEvent without a lambda here
// fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braced initialiser, since closure types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Inserting "type" before anything else is what puts it first in the output.
ordered_json typed(const char* type) { return ordered_json{{"type", type}}; }

}  // namespace

ordered_json chat_event_json(const ChatEvent& event) {
  return std::visit(Overload{
                        [](const AssistantDeltaEvent& e) {
                          ordered_json j = typed("assistant_delta");
                          j["text"] = e.text;
                          return j;
                        },
                        [](const ToolCallStartEvent& e) {
                          ordered_json j = typed("tool_call_start");
                          j["tool_call_id"] = e.tool_call_id;
                          j["tool"] = e.tool;
                          j["arguments"] = e.arguments;
                          return j;
                        },
                        [](const ToolActivityEvent& e) {
                          ordered_json j = typed("tool_activity");
                          j["id"] = e.id;
                          j["tool"] = e.tool;
                          j["title"] = e.title;
                          return j;
                        },
                        [](const PlanUpdateEvent& e) {
                          ordered_json j = typed("plan_update");
                          ordered_json steps = ordered_json::array();
                          // Keeps the order of the plan; an empty plan still gives "steps" as an
                          // empty array rather than leaving the key out.
                          for (const agent::PlanStep& s : e.steps)
                            steps.push_back(ordered_json{{"step", s.step}, {"status", s.status}});
                          j["steps"] = std::move(steps);
                          if (e.explanation) j["explanation"] = *e.explanation;
                          return j;
                        },
                        [](const ToolResultEvent& e) {
                          ordered_json j = typed("tool_result");
                          j["tool_call_id"] = e.tool_call_id;
                          j["success"] = e.success;
                          j["output"] = e.output;
                          j["summary"] = e.summary;
                          return j;
                        },
                        [](const TurnDoneEvent& e) {
                          ordered_json j = typed("done");
                          j["message_id"] = e.message_id;
                          // The usage goes through its text form and is parsed back as
                          // ordered_json, so its keys keep the order in which the serialiser wrote
                          // them.
                          j["usage"] = ordered_json::parse(json::to_text(e.usage));
                          return j;
                        },
                        [](const ChatErrorEvent& e) {
                          ordered_json j = typed("error");
                          j["message"] = e.message;
                          return j;
                        },
                    },
                    event);
}

Result<ContentBlockTag> read_content_block_tag(std::string_view tag) {
  static constexpr std::array<std::string_view, 4> kTags{"text", "image", "tool_use", "tool_result"};
  // The index is cast straight to the enum, so kTags must list the tags in the order of
  // ContentBlockTag: "tool_use" is found at 2, the value of ContentBlockTag::tool_use. Reordering
  // one without the other would return wrong tags with no error.
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (tag == kTags[i]) return static_cast<ContentBlockTag>(i);
  return Error{json::unknown_variant_text(tag, kTags)};
}

}  // namespace dovize::chat
