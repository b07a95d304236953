/*
 * Builds the JSON forms of the agent's usage, enumerations, plan steps, attachment summaries and
 * events, resolves the attachment references of a reply and takes the body out of a fenced text.
 * The describe_json functions hand out constant tables of field and value names for the json
 * layer, and the small to_value wrappers go through json::to_value. Events take another path:
 * std::visit picks a to_json overload, typed starts the object with its tag, all_text_valid walks
 * the finished value, and agent_event_to_json adds the profile and run id. The only shared state
 * is the constant tables, so no order of calls is needed.
 */
#include "agent/types.hpp"

#include <set>

#include "core/unicode.hpp"

using namespace dovize::unicode;

namespace dovize::agent {

// ---- usage --------------------------------------------------------------------
const json::Record<SessionUsage>& describe_json(json::Tag<SessionUsage>) {
  using U = SessionUsage;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Of these fields only credits carries kWriteIfPresent.
  static const json::Record<U> record{"SessionUsage",
                                      json::kArrayNeedsAll,
                                      json::field("input_tokens", &U::input_tokens),
                                      json::field("output_tokens", &U::output_tokens),
                                      json::field("cache_read_tokens", &U::cache_read_tokens),
                                      json::field("credits", &U::credits, json::kWriteIfPresent),
                                      json::field("tool_calls", &U::tool_calls),
                                      json::field("tool_duration_ms", &U::tool_duration_ms),
                                      json::field("llm_calls", &U::llm_calls),
                                      json::field("retries", &U::retries)};
  return record;
}

nlohmann::json usage_to_value(const SessionUsage& usage) { return json::to_value(usage); }

// ---- enumerations -------------------------------------------------------------
const json::Enum<AgentOutputMode>& describe_json(json::Tag<AgentOutputMode>) {
  using M = AgentOutputMode;
  // Each text is spelled out beside its enumerator, so renaming the enumerator in C++ leaves the
  // string as it was. A new enumerator needs its own entry here.
  static const json::Enum<M> e{"AgentOutputMode",
                               {{M::paste_at_cursor, "paste_at_cursor"},
                                {M::reply_bundle, "reply_bundle"},
                                {M::notify, "notify"},
                                {M::notify_warning, "notify_warning"},
                                {M::notify_error, "notify_error"}}};
  return e;
}

const json::Enum<AgentEventProfile>& describe_json(json::Tag<AgentEventProfile>) {
  using P = AgentEventProfile;
  static const json::Enum<P> e{"AgentEventProfile",
                               {{P::voice_assistant, "voice_assistant"},
                                {P::veziz_avovaz_learning, "veziz_avovaz_learning"},
                                {P::assistant_chat, "assistant_chat"}}};
  return e;
}

const json::Enum<SessionStatus>& describe_json(json::Tag<SessionStatus>) {
  using S = SessionStatus;
  static const json::Enum<S> e{"SessionStatus",
                               {{S::idle, "idle"},
                                {S::thinking, "thinking"},
                                {S::tool_running, "tool_running"},
                                {S::retrying, "retrying"},
                                {S::compacting, "compacting"},
                                {S::cancelled, "cancelled"},
                                {S::completed, "completed"},
                                {S::error, "error"}}};
  return e;
}

// ---- plan steps and attachment summaries --------------------------------------
const json::Record<PlanStep>& describe_json(json::Tag<PlanStep>) {
  static const json::Record<PlanStep> record{"PlanStep", json::kArrayNeedsAll, json::field("step", &PlanStep::step),
                                             json::field("status", &PlanStep::status)};
  return record;
}

nlohmann::json plan_step_to_value(const PlanStep& step) { return json::to_value(step); }

const json::Record<AttachmentEvidenceSummary>& describe_json(json::Tag<AttachmentEvidenceSummary>) {
  using A = AttachmentEvidenceSummary;
  static const json::Record<A> record{"AttachmentEvidenceSummary",
                                      json::kArrayNeedsAll,
                                      json::field("attachment_ref", &A::attachment_ref),
                                      json::field("display_name", &A::display_name),
                                      json::field("media_type", &A::media_type),
                                      json::field("kind", &A::kind),
                                      json::field("size_bytes", &A::size_bytes)};
  return record;
}

nlohmann::json attachment_summary_to_value(const AttachmentEvidenceSummary& summary) { return json::to_value(summary); }

nlohmann::json attachment_summaries_to_value(const std::vector<AttachmentEvidenceSummary>& summaries) {
  return json::to_value(summaries);
}

// ---- reply bundles ------------------------------------------------------------
Result<std::vector<AttachmentEvidence>> validate_reply_bundle(const AttachmentLedger& ledger,
                                                              const std::vector<std::string>& refs) {
  // Checks run from cheap to costly: empty list, too many, duplicates, then the ledger. The first
  // failure ends the call, so the caller gets either every attachment or one error, never part of
  // the list.
  if (refs.empty()) return err("reply_bundle requires at least one attachment_ref");
  if (refs.size() > kMaxReplyAttachments)
    return err("reply_bundle supports at most " + std::to_string(kMaxReplyAttachments) + " attachments");
  // Duplicates are found before any lookup, so a repeated unknown
  // reference is reported as the repetition.
  std::set<std::string_view> seen;
  // The set holds views into refs, which outlives it, so no text is copied. insert reports false
  // in second when an equal reference is already there.
  for (const auto& ref : refs)
    if (!seen.insert(ref).second) return err("reply_bundle contains a duplicate attachment_ref");
  std::vector<AttachmentEvidence> out;
  // Walking refs rather than the sorted set keeps the caller's order in the result. The ledger is
  // const, so entries are copied out and remain in it.
  for (const auto& ref : refs) {
    auto it = ledger.find(ref);
    if (it == ledger.end())
      return err("Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.");
    out.push_back(it->second);
  }
  return out;
}

// Returns the inside of a text that is one fenced block and nothing else, and nullopt for all
// other input. For a first line "```json", a second line "x = 1" and a last line "```" the result
// is "x = 1"; a sentence before or after the fence gives nullopt.
std::optional<std::string> unwrap_code_fence(std::string_view text) {
  std::string_view body = trim(text);
  std::vector<std::string_view> lines;
  // Splits at newlines and drops one trailing carriage return per line, so CRLF input comes out
  // with plain newlines. At least one line is pushed even for empty text, so front and back below
  // always have an element.
  for (;;) {
    auto nl = body.find('\n');
    // When no newline is left, nl is npos and substr takes the whole rest as the last line.
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  std::string_view first = trim(lines.front());
  if (first.size() <= 2 || !first.starts_with("```")) return std::nullopt;
  // The last line must be exactly three backticks once trimmed, however many the opening line has.
  if (trim(lines.back()) != "```") return std::nullopt;
  // Skips the whole run of opening backticks. If the line is nothing but backticks the search
  // gives npos, and substr(npos) would throw, so size() is used instead and info is empty.
  std::string_view info = first.substr(
      first.find_first_not_of('`') == std::string_view::npos ? first.size() : first.find_first_not_of('`'));
  // A further backtick after the info text, as in "```a``` b", means inline code and not an
  // opening fence.
  if (info.find('`') != std::string_view::npos) return std::nullopt;
  std::string inner;
  // Visits only the lines between the first and the last. With two lines in all it doesn't run,
  // and the empty result becomes nullopt below.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // Without this, two separate blocks with prose between them would pass as one, since the first
    // and last lines still look like a matching pair.
    if (trim_start(lines[i]).starts_with("```")) return std::nullopt;
    if (i > 1) inner += '\n';
    inner += lines[i];
  }
  // Trimming also removes the indentation of the first content line; later lines keep theirs.
  std::string_view result = trim(inner);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

// ---- events -------------------------------------------------------------------
namespace {

using nlohmann::json;

json typed(std::string_view type) {
  json v = json::object();
  v["type"] = type;
  return v;
}

// The overloads from here on are chosen by the visitor in serialize_agent_event. An event
// alternative that no overload accepts stops the build there.
json to_json(const event::ToolCallStart& e) {
  json v = typed("tool_call_start");
  v["tool"] = e.tool;
  v["id"] = e.id;
  return v;
}
json to_json(const event::ToolExecuting& e) {
  json v = typed("tool_executing");
  v["id"] = e.id;
  v["title"] = e.title;
  return v;
}
json to_json(const event::ToolActivity& e) {
  json v = typed("tool_activity");
  v["id"] = e.id;
  v["tool"] = e.tool;
  v["title"] = e.title;
  return v;
}
json to_json(const event::ToolResult& e) {
  json v = typed("tool_result");
  v["id"] = e.id;
  v["title"] = e.title;
  v["preview"] = e.preview;
  v["truncated"] = e.truncated;
  v["duration_ms"] = e.duration_ms;
  return v;
}
json to_json(const event::ToolError& e) {
  json v = typed("tool_error");
  v["id"] = e.id;
  v["error"] = e.error;
  return v;
}
json to_json(const event::StatusChange& e) {
  json v = typed("status_change");
  v["status"] = wire_name(e.status);
  return v;
}
json to_json(const event::UsageUpdate& e) {
  json v = typed("usage_update");
  v["usage"] = usage_to_value(e.usage);
  return v;
}
json to_json(const event::Error& e) {
  json v = typed("error");
  v["message"] = e.message;
  return v;
}
json to_json(const event::Completed& e) {
  json v = typed("completed");
  v["message"] = e.message;
  return v;
}
json to_json(const event::TaskStart& e) {
  json v = typed("task_start");
  v["task"] = e.task;
  return v;
}
json to_json(const event::IterationStart& e) {
  json v = typed("iteration_start");
  v["iteration"] = e.iteration;
  v["max_iterations"] = e.max_iterations;
  return v;
}
json to_json(const event::ThinkingComplete& e) {
  json v = typed("thinking_complete");
  v["duration_ms"] = e.duration_ms;
  return v;
}
json to_json(const event::PlanUpdate& e) {
  json v = typed("plan_update");
  // Set before the loop so that a plan without steps still carries an empty array instead of
  // lacking the key.
  v["steps"] = json::array();
  for (const auto& s : e.steps) v["steps"].push_back(plan_step_to_value(s));
  // The key is left out, not written as null, when there is no explanation.
  if (e.explanation) v["explanation"] = *e.explanation;
  return v;
}

// Checks strings and object keys at every depth by recursion and stops at the first bad one.
// Numbers, booleans, null and empty containers pass.
bool all_text_valid(const json& v) {
  if (v.is_string()) return is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!is_valid_utf8(it.key()) || !all_text_valid(it.value())) return false;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (!all_text_valid(e)) return false;
  }
  return true;
}

}  // namespace

// nlohmann's dump throws on invalid UTF-8 by default, so bad event text is turned into an error
// result here, before the value reaches a writer.
Result<nlohmann::json> serialize_agent_event(const AgentEvent& event) {
  json v = std::visit([](const auto& e) { return to_json(e); }, event);
  if (!all_text_valid(v)) return err("invalid UTF-8 in agent event");
  return v;
}

// Always yields an object with a type. If, say, a tool_result preview holds a broken byte
// sequence, the whole event is replaced by an error event with a fixed message, and none of its
// own fields are kept.
nlohmann::json agent_event_to_json(const AgentEvent& event, AgentEventProfile profile,
                                   const std::optional<std::string>& run_id) {
  auto value = serialize_agent_event(event);
  json out;
  if (value.ok()) {
    out = std::move(*value);
  } else {
    out = typed("error");
    out["message"] = "Failed to serialize agent event";
  }
  // Added to normal and fallback events alike. No to_json overload writes profile or run_id at the
  // top level, so nothing is overwritten.
  out["profile"] = wire_name(profile);
  if (run_id) out["run_id"] = *run_id;
  return out;
}

}  // namespace dovize::agent
