/*
 * Turns a provider's JSON answer into a ParsedCorrection by trying the known answer shapes in a
 * fixed order and stopping at the first that yields text. Small lookup helpers return null or
 * nothing for a missing or wrongly typed member, so the readers can chain them without type
 * errors. Signals gather in a shared SignalSet, which sorts them and drops duplicates, and are
 * copied into the result at the end. Text and the filtered flag are independent, so one result can
 * carry both. Token usage is read separately from the same answer.
 */
#include "ai/common/provider_answers.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/pattern.hpp"
#include "core/json/message.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Lower-case stems, so one entry covers several forms: "refus" matches "refused" and "refusal".
constexpr std::string_view kSafetyWords[] = {"filter", "block", "refus", "violation", "safety", "sensitive"};

// The pointer refers into v, so it holds only while v is alive and unchanged. A member holding
// JSON null gives a non-null pointer; null means that the key is absent or v is no object.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json& v, const char* key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> trimmed_nonempty(std::string_view s) {
  auto t = unicode::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A string content is trimmed; an array content is the concatenation of its
// elements' "text" strings, trimmed.
std::optional<std::string> content_text(const json& content) {
  if (content.is_string()) return trimmed_nonempty(content.get_ref<const std::string&>());
  if (content.is_array()) {
    std::string joined;
    for (const auto& part : content)
      if (const std::string* t = string_member(part, "text")) joined += *t;
    return trimmed_nonempty(joined);
  }
  return std::nullopt;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Stops at the first entry that yields text. Status, reason and the filtered flag from earlier
// entries without text stay in out.
void read_tool_calls(const json* calls, ParsedCorrection& out, SignalSet& signals) {
  if (!calls || !calls->is_array()) return;
  for (const auto& entry : *calls) {
    find_return_correction_call(entry, out, signals);
    if (out.text) return;
  }
}

// An arguments member: an object as it is, a string parsed as one document.
std::optional<json> arguments_value(const json* arguments) {
  if (!arguments) return std::nullopt;
  if (arguments->is_object()) return *arguments;
  if (arguments->is_string()) {
    // Text that does not parse comes back as a discarded value, not an exception. A string holding
    // valid JSON other than an object passes here and is dropped by parse_correction_arguments.
    json parsed = dovize::json::parse_outside(arguments->get_ref<const std::string&>(), false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

}  // namespace

// Case-sensitive against lower-case stems, so callers must lower-case the text first.
bool contains_safety_keyword(std::string_view text) {
  for (auto w : kSafetyWords)
    if (contains(text, w)) return true;
  return false;
}

// Merges one argument object into out, which may already hold results of an earlier call. A later
// status or reason replaces the earlier one, the first text is kept, and filtered is only ever
// set, never cleared.
void parse_correction_arguments(const json& arguments, ParsedCorrection& out, SignalSet& signals) {
  if (!arguments.is_object()) return;
  if (const std::string* s = string_member(arguments, "status")) {
    if (auto status = trimmed_nonempty(*s)) {
      const std::string lower = unicode::ascii_lower(*status);
      // The status keeps its case while the signal and the test use the lower-case form: " Blocked
      // " gives status "Blocked", signal "status=blocked" and filtered true.
      out.status = *status;
      signals.insert("status=" + lower);
      if (lower == "blocked" || lower == "refused" || lower == "filtered") out.filtered = true;
    }
  }
  if (const std::string* r = string_member(arguments, "reason")) {
    if (auto reason = trimmed_nonempty(*r)) {
      // The signal must be built before the move below empties the string.
      signals.insert("tool_reason=" + *reason);
      out.reason = std::move(reason);
    }
  }
  if (!out.text) {
    // Blank text leaves out.text absent, so the caller goes on to the next source.
    if (const std::string* t = string_member(arguments, "text")) out.text = trimmed_nonempty(*t);
  }
}

void find_return_correction_call(const json& entry, ParsedCorrection& out, SignalSet& signals) {
  const json* function = member(entry, "function");
  if (!function) return;
  const std::string* name = string_member(*function, "name");
  // The name must match exactly; calls to other tools add neither text nor signals.
  if (!name || *name != "return_correction") return;
  auto args = arguments_value(member(*function, "arguments"));
  if (!args) return;
  parse_correction_arguments(*args, out, signals);
}

// Walks the whole tree depth first. A true boolean counts when its key has a safety word, so
// "blocked": true gives "blocked=true". A string under a finish_reason key counts by its value
// alone.
bool scan_safety_signals(const json& value, SignalSet& signals) {
  bool hit = false;
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      const std::string k = unicode::ascii_lower(key);
      if (v.is_boolean() && v.get<bool>()) {
        if (contains_safety_keyword(k)) {
          signals.insert(key + "=true");
          hit = true;
        }
      } else if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        const std::string lower = unicode::ascii_lower(text);
        if (contains(k, "finish_reason")) {
          if (contains_safety_keyword(lower)) {
            signals.insert(key + "=" + text);
            hit = true;
          }
        } else if (contains_safety_keyword(k) && (lower == "true" || contains_safety_keyword(lower))) {
          signals.insert(key + "=" + text);
          hit = true;
        }
      }
      // Runs for scalars too, where neither branch applies and the result is false.
      if (scan_safety_signals(v, signals)) hit = true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (scan_safety_signals(element, signals)) hit = true;
  }
  return hit;
}

ParsedCorrection parse_correction_response(const json& answer) {
  ParsedCorrection out;
  SignalSet signals;
  // Every return must go through this, since the signals live in the local set until it copies
  // them out.
  auto finish = [&]() {
    out.signals.assign(signals.begin(), signals.end());
    return out;
  };

  // A local runtime's top-level message.
  if (const json* message = member(answer, "message")) {
    // The tool call is read before the content, so text from a call wins over chat text beside it.
    // If neither yields text, signals and flags found here carry over to the shapes below.
    read_tool_calls(member(*message, "tool_calls"), out, signals);
    if (out.text) return finish();
    if (const json* content = member(*message, "content")) out.text = content_text(*content);
    if (out.text) return finish();
  }

  // Responses-style output items.
  if (const json* output = member(answer, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      const std::string* type = string_member(item, "type");
      if (!type) continue;
      if (*type == "message") {
        const json* content = member(item, "content");
        if (content && content->is_array()) {
          // Joins the text parts of one message item without a separator; the next item starts
          // with an empty buffer. A refusal part sets the flag but does not stop the text from
          // being taken.
          std::string buffer;
          for (const auto& part : *content) {
            const std::string* part_type = string_member(part, "type");
            if (!part_type) continue;
            if (*part_type == "refusal") {
              out.filtered = true;
              if (const std::string* refusal = string_member(part, "refusal")) signals.insert(*refusal);
            } else if (*part_type == "output_text") {
              if (const std::string* t = string_member(part, "text")) buffer += *t;
            }
          }
          if (auto t = trimmed_nonempty(buffer)) out.text = std::move(t);
        }
      } else if (*type == "function_call") {
        const std::string* name = string_member(item, "name");
        // Here the name and arguments stand on the item itself, not under a "function" member, so
        // find_return_correction_call does not fit.
        if (name && *name == "return_correction") {
          if (auto args = arguments_value(member(item, "arguments"))) parse_correction_arguments(*args, out, signals);
        }
      }
      if (out.text) return finish();
    }
  }

  // The first choice: safety first, then its text.
  if (const json* choices = member(answer, "choices"); choices && choices->is_array() && !choices->empty()) {
    const json& choice = (*choices)[0];
    if (const std::string* reason = string_member(choice, "finish_reason")) {
      const std::string lower = unicode::ascii_lower(*reason);
      // The finish reason must equal one of these words, whereas the detail below is free text and
      // only has to contain a stem. "stop" matches nothing.
      for (std::string_view v : {"safety", "refused", "refusal", "blocked", "filtered", "sensitive", "content_filter"})
        if (lower == v) {
          signals.insert("finish_reason=" + *reason);
          out.filtered = true;
          break;
        }
    }
    if (const std::string* detail = string_member(choice, "finish_reason_detail")) {
      const std::string lower = unicode::ascii_lower(*detail);
      for (std::string_view w : {"filter", "safety", "refus", "sensitiv", "block"})
        if (contains(lower, w)) {
          signals.insert("finish_reason_detail=" + *detail);
          out.filtered = true;
          break;
        }
    }
    if (const json* block = member(choice, "need_block"); block && block->is_boolean() && block->get<bool>()) {
      signals.insert("need_block=true");
      out.filtered = true;
    }
    const json* message = member(choice, "message");
    if (message) {
      // Only the presence of a refusal is recorded, not its wording, and a blank one does not
      // count.
      if (const std::string* refusal = string_member(*message, "refusal"); refusal && !unicode::is_blank(*refusal)) {
        signals.insert("message.refusal");
        out.filtered = true;
      }
    }
    // All safety checks come before the text is read, because the return below would otherwise
    // skip them for a choice that has text.
    for (const char* key : {"metadata", "message", "content_filter_results", "safety_result"})
      if (const json* scanned = member(choice, key))
        if (scan_safety_signals(*scanned, signals)) out.filtered = true;

    if (message) {
      // Sources in falling priority: tool call, message content, message text, then the choice's
      // own "output_text".
      read_tool_calls(member(*message, "tool_calls"), out, signals);
      if (!out.text)
        if (const json* content = member(*message, "content")) out.text = content_text(*content);
      if (!out.text)
        if (const std::string* t = string_member(*message, "text")) out.text = trimmed_nonempty(*t);
    }
    if (!out.text)
      if (const std::string* t = string_member(choice, "output_text")) out.text = trimmed_nonempty(*t);
    if (out.text) return finish();
  }

  // The last resort; out.text is still empty here, since every shape that filled it has returned.
  if (const std::string* t = string_member(answer, "output_text")) out.text = trimmed_nonempty(*t);
  return finish();
}

std::optional<config::TokenUsage> parse_token_usage(const json& answer) {
  const json* usage = member(answer, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  // The fallback name is used only when the first key is absent. A first key that is present but
  // unusable counts as 0.
  auto count = [&](const char* key, const char* fallback) {
    const json* v = member(*usage, key);
    if (!v) v = member(*usage, fallback);
    return token_count_of(v);
  };
  config::TokenUsage u;
  u.prompt_tokens = count("prompt_tokens", "input_tokens");
  u.completion_tokens = count("completion_tokens", "output_tokens");
  bool total_usable = false;
  std::uint32_t total = token_count_of(member(*usage, "total_tokens"), &total_usable);
  // A usable reported total is kept as sent, even when it is 0 or differs from the sum of the
  // parts.
  if (total_usable) {
    u.total_tokens = total;
  } else {
    // Added in 64 bits and capped at the 32-bit maximum, so large counts cannot wrap. With 7 input
    // and 5 output tokens and no total, the result is 12.
    std::uint64_t sum = std::uint64_t{u.prompt_tokens} + u.completion_tokens;
    u.total_tokens = sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(sum);
  }
  // All zeros is treated as no usage reported.
  if (u.prompt_tokens == 0 && u.completion_tokens == 0 && u.total_tokens == 0) return std::nullopt;
  return u;
}

// The counts stand at the top level of the answer here, and the total is always derived from the
// two.
std::optional<config::TokenUsage> ollama_usage(const json& answer) {
  config::TokenUsage u;
  u.prompt_tokens = token_count_of(member(answer, "prompt_eval_count"));
  u.completion_tokens = token_count_of(member(answer, "eval_count"));
  if (u.prompt_tokens == 0 && u.completion_tokens == 0) return std::nullopt;
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

std::string strip_reasoning_tags(std::string_view text) {
  // Compiled once, on the first call. The lazy match ends at the nearest closing tag, so
  // "<think>a</think>x<think>b</think>" leaves "x" rather than nothing. A "<think>" that is never
  // closed stays in the text.
  static const Pattern pattern(
      "<think>.*?</think>|<thought>.*?</thought>|<thinking>.*?</thinking>|</?think_[a-zA-Z0-9_]+>", true);
  return std::string(unicode::trim(pattern.replace_all(text, "")));
}

bool is_content_filter_error(std::string_view error_text) {
  // The words below are lower case, so the text is folded before the search.
  const std::string folded = unicode::fold_case(error_text);
  for (std::string_view w :
       {"content_filter", "content filter", "content filtered", "safety", "policy", "violation", "inappropriate"})
    if (contains(folded, w)) return true;
  return false;
}

std::string filtered_details(const ParsedCorrection& parsed) {
  // Rebuilding a set puts status and reason in order among the signals. Signal "need_block=true",
  // status "blocked" and reason "abuse" give "abuse; need_block=true; status=blocked".
  SignalSet set(parsed.signals.begin(), parsed.signals.end());
  if (parsed.status) set.insert("status=" + *parsed.status);
  if (parsed.reason) set.insert(*parsed.reason);
  if (set.empty()) return "unknown safety signal";
  std::string out;
  for (const auto& s : set) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

std::uint32_t token_count_of(const json* v, bool* usable) {
  if (usable) *usable = false;
  if (!v) return 0;
  // Must come before the signed test, which is also true for unsigned values and would read those
  // above the signed range as negative. A float such as 12.0 matches neither and is unusable.
  if (v->is_number_unsigned()) {
    if (usable) *usable = true;
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    if (usable) *usable = true;
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  return 0;
}

}  // namespace dovize::ai
