#include "agent/tool_api.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "agent/context_window.hpp"
#include "agent/tool_context.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

namespace {

constexpr std::string_view kInlineDataPattern = "data:[^;]+;base64,[A-Za-z0-9+/=]{200,}";
constexpr std::string_view kInlineDataReplacement = "[base64 data removed]";
constexpr std::string_view kLongLineReplacement = "[long binary/minified line removed]";
constexpr std::size_t kLongLineBytes = 2000;
constexpr std::uint32_t kMatchLimit = 10'000'000;

constexpr std::string_view kMarker = "\n\n⚠️ [... middle content omitted — showing head and tail ...]\n\n";
constexpr std::size_t kMarkerChars = 63;
constexpr std::size_t kTailMax = 4000;
constexpr std::size_t kProbeChars = 2000;

// The inline data pattern, compiled (and JIT-compiled where available) once.
class InlineDataPattern {
 public:
  InlineDataPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kInlineDataPattern.data()), kInlineDataPattern.size(), 0, &error,
                          &offset, nullptr);
    if (code_ != nullptr) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~InlineDataPattern() { pcre2_code_free(code_); }
  InlineDataPattern(const InlineDataPattern&) = delete;
  InlineDataPattern& operator=(const InlineDataPattern&) = delete;

  // Every match replaced, left to right; a match that hits the limit ends
  // the search and the rest is kept.
  std::string replace_all(std::string_view text) const {
    if (code_ == nullptr || text.find("data:") == std::string_view::npos) return std::string(text);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mc, kMatchLimit);
    std::string out;
    std::size_t from = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (from <= text.size()) {
      const int rc = pcre2_match(code_, subject, text.size(), from, 0, md, mc);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(text.substr(from, ov[0] - from));
      out += kInlineDataReplacement;
      from = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    if (from < text.size()) out.append(text.substr(from));
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const InlineDataPattern& inline_data_pattern() {
  static const InlineDataPattern pattern;
  return pattern;
}

std::mutex& catalogue_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, ToolFactory, std::less<>>& catalogue() {
  static std::map<std::string, ToolFactory, std::less<>> c;
  return c;
}

// Byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t n) { return unicode::take_code_points(s, n).size(); }

// Cuts a head back to its last line feed when that lies in its last fifth.
std::string_view cut_head(std::string_view head) {
  auto nl = head.rfind('\n');
  if (nl != std::string_view::npos && nl > head.size() * 80 / 100) return head.substr(0, nl);
  return head;
}

bool important_end(std::string_view text, std::size_t total) {
  const std::size_t skip = total > kProbeChars ? total - kProbeChars : 0;
  const std::string_view probe = text.substr(prefix_bytes(text, skip));
  const std::string lower = unicode::to_lower(probe);
  for (std::string_view word : {"error", "exception", "failed", "fatal", "traceback", "panic", "stack trace",
                                "exit code", "total", "summary", "result", "complete", "finished"})
    if (lower.find(word) != std::string::npos) return true;
  const std::string_view trimmed = unicode::trim_end(probe);
  return !trimmed.empty() && trimmed.back() == '}';
}

}  // namespace

// ---- registry -------------------------------------------------------------------
void ToolRegistry::register_tool(std::shared_ptr<const Tool> tool) {
  std::string name = tool->name();
  auto [it, added] = tools_.insert_or_assign(name, std::move(tool));
  if (added) order_.push_back(std::move(name));
}

void ToolRegistry::configure_output_limits(std::string_view model_id) {
  const std::uint64_t window = model_context_window(model_id);
  max_output_chars_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(window * 120 / 100, 2000, 16000));
  read_file_max_output_chars_ = read_char_budget_for_window(window);
  log::info("[ToolRegistry] Model '{}' context={}K → max_output_chars={}, read_file_max_output_chars={}", model_id,
            window / 1000, max_output_chars_, read_file_max_output_chars_);
}

std::shared_ptr<const Tool> ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(tools_.at(name)->definition());
  return out;
}

Status ToolRegistry::tool_rate_limit() const {
  std::lock_guard lock(rate_mutex_);
  const auto now = clock_->now();
  const auto window = std::chrono::seconds(window_secs_);
  const auto cutoff = now.time_since_epoch() >= window ? now - window : now;
  std::erase_if(recent_calls_, [&](auto t) { return t <= cutoff; });
  if (recent_calls_.size() < max_calls_) {
    recent_calls_.push_back(now);
    return ok_status();
  }
  return err("Rate limit: " + std::to_string(recent_calls_.size()) + " tool calls in " + std::to_string(window_secs_) +
             " seconds (max " + std::to_string(max_calls_) + "). Please slow down.");
}

bool is_reading_tool(std::string_view name) { return name == "read_file" || name == "read_knowledge_note"; }

Task<Result<ToolResult>> execute_tool(std::shared_ptr<const ToolRegistry> registry, std::string name,
                                      nlohmann::json arguments, std::shared_ptr<ToolContext> context) {
  auto tool = registry->find(name);
  if (tool == nullptr) co_return err("Unknown tool: " + name);
  if (auto slot = registry->tool_rate_limit(); !slot.ok()) co_return Error{std::move(slot).error()};
  const auto start = registry->clock().now();
  Result<ToolResult> outcome = co_await tool->execute(std::move(arguments), std::move(context));
  if (!outcome.ok()) co_return outcome;
  ToolResult result = std::move(*outcome);
  const auto elapsed = registry->clock().now() - start;
  const auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  log::info("[Tool] {} finished in {}ms", name, ms);
  result.duration_ms = ms;
  const bool reader = is_reading_tool(name);
  if (!reader) result.output = clean_tool_output(result.output);
  const std::size_t cap = reader ? registry->read_file_max_output_chars() : registry->max_output_chars();
  if (!(reader && result.truncated) && unicode::code_point_count(result.output) > cap) {
    result.output = truncate_tool_output(result.output, cap);
    result.truncated = true;
  }
  co_return result;
}

// ---- output ---------------------------------------------------------------------
std::string clean_tool_output(std::string_view output) {
  const std::string replaced = inline_data_pattern().replace_all(output);
  std::string_view rest = replaced;
  // Fast path: no line is long enough to be replaced.
  bool any_long = false;
  for (std::size_t pos = 0; pos < rest.size();) {
    auto nl = rest.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? rest.size() : nl;
    if (end - pos > kLongLineBytes && rest.substr(pos, end - pos).find(' ') == std::string_view::npos) {
      any_long = true;
      break;
    }
    pos = end + 1;
  }
  if (!any_long) return replaced;
  std::string out;
  out.reserve(replaced.size());
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kLongLineBytes && line.find(' ') == std::string_view::npos)
      out += kLongLineReplacement;
    else
      out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string truncate_tool_output(std::string_view output, std::size_t limit) {
  const std::size_t total = unicode::code_point_count(output);
  const std::string suffix =
      "\n\n(Output truncated: " + std::to_string(total) + " → " + std::to_string(limit) + " chars)";
  const std::size_t suffix_chars = unicode::code_point_count(suffix);
  const std::size_t budget = limit > suffix_chars ? limit - suffix_chars : 0;
  if (budget > kMarkerChars + kTailMax && important_end(output, total)) {
    const std::size_t tail_chars = std::min<std::size_t>(kTailMax, budget * 30 / 100);
    const std::size_t head_chars = budget - kMarkerChars - tail_chars;
    std::string_view head = cut_head(output.substr(0, prefix_bytes(output, head_chars)));
    std::string_view tail = output.substr(prefix_bytes(output, total > tail_chars ? total - tail_chars : 0));
    if (auto nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
    std::string out;
    out.reserve(head.size() + kMarker.size() + tail.size() + suffix.size());
    out.append(head).append(kMarker).append(tail).append(suffix);
    return out;
  }
  std::string_view head = cut_head(output.substr(0, prefix_bytes(output, budget)));
  return std::string(head) + suffix;
}

nlohmann::json tool_definitions_json(const std::vector<ToolDefinition>& definitions) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : definitions)
    out.push_back({{"type", "function"},
                   {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}}}});
  return out;
}

// ---- catalogue ------------------------------------------------------------------
void register_tool_factory(std::string name, ToolFactory factory) {
  std::lock_guard lock(catalogue_mutex());
  catalogue().insert_or_assign(std::move(name), std::move(factory));
}

std::shared_ptr<const Tool> make_catalogue_tool(std::string_view name) {
  ToolFactory factory;
  {
    std::lock_guard lock(catalogue_mutex());
    auto it = catalogue().find(name);
    if (it == catalogue().end()) return nullptr;
    factory = it->second;
  }
  return factory();
}

const std::vector<std::string_view>& voice_agent_tool_names() {
  static const std::vector<std::string_view> names = {"read_file",
                                                      "read_knowledge_note",
                                                      "inspect_knowledge_asset",
                                                      "respond",
                                                      "write_file",
                                                      "edit_file",
                                                      "clipboard",
                                                      "shell",
                                                      "text_field",
                                                      "http_request",
                                                      "open_url",
                                                      "plan"};
  return names;
}

std::shared_ptr<ToolRegistry> build_voice_agent_registry(const Clock& clock) {
  auto registry = std::make_shared<ToolRegistry>(clock);
  for (auto name : voice_agent_tool_names())
    if (auto tool = make_catalogue_tool(name)) registry->register_tool(std::move(tool));
  return registry;
}

void add_recent_context_tool(ToolRegistry& registry) {
  if (auto tool = make_catalogue_tool(kRecentContextToolName)) registry.register_tool(std::move(tool));
}

}  // namespace dovize::agent
