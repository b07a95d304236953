#define PCRE2_CODE_UNIT_WIDTH 8
#include "input/text_rules.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::input {

// One application of one rule to one text (every start position and every
// replacement together) may take this many matcher steps; a step is one
// automatic callout, taken before each item of the pattern the matcher tries,
// backtracking included. PCRE2's own limits bound a single attempt on top.
constexpr std::uint64_t kStepBudget = 2'000'000;
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

class CompiledPattern {
 public:
  explicit CompiledPattern(pcre2_code* code) : code_(code) {}
  ~CompiledPattern() { pcre2_code_free(code_); }
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_;
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct StepBudget {
  std::uint64_t left = kStepBudget;
};

int count_step(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<StepBudget*>(data);
  if (budget->left == 0) return PCRE2_ERROR_CALLOUT;  // abandons the whole match
  --budget->left;
  return 0;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the replacement with its group references expanded.
void expand(const CompiledPattern& pattern, const std::string& subject, PCRE2_SIZE* ovector, uint32_t pairs,
            const std::string& replacement, std::string& out) {
  auto group = [&](const std::string& name) {
    int index = -1;
    bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      if (name.size() > 6) return;
      index = std::stoi(name);
    } else {
      index = pcre2_substring_number_from_name(pattern.code(), reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    }
    if (index < 0 || static_cast<uint32_t>(index) >= pairs) return;
    PCRE2_SIZE start = ovector[2 * index], end = ovector[2 * index + 1];
    if (start == PCRE2_UNSET || end == PCRE2_UNSET) return;
    out.append(subject, start, end - start);
  };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '$') {
      out += '$';
      ++i;
    } else if (next == '{') {
      auto close = replacement.find('}', i + 2);
      if (close == std::string::npos) {
        out += c;
        continue;
      }
      std::string name = replacement.substr(i + 2, close - i - 2);
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
        out += c;
        continue;
      }
      group(name);
      i = close;
    } else if (is_name_char(next)) {
      std::size_t j = i + 1;
      while (j < replacement.size() && is_name_char(replacement[j])) ++j;
      group(replacement.substr(i + 1, j - i - 1));
      i = j - 1;
    } else {
      out += c;
    }
  }
}

}  // namespace

Result<std::shared_ptr<const CompiledPattern>> compile_pattern(const std::string& pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_AUTO_CALLOUT, &error_code,
                                   &error_offset, nullptr);
  if (!code) return err(pcre2_message(error_code) + " at offset " + std::to_string(error_offset));
  return std::shared_ptr<const CompiledPattern>(std::make_shared<CompiledPattern>(code));
}

Result<std::string> replace_all(const CompiledPattern& pattern, const std::string& text,
                                const std::string& replacement) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(pattern.code(), nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  StepBudget budget;
  pcre2_set_callout(mc, count_step, &budget);
  pcre2_set_match_limit(mc, kMatchLimit);
  pcre2_set_depth_limit(mc, kDepthLimit);
  pcre2_set_heap_limit(mc, kHeapLimitKiB);
  std::string out;
  PCRE2_SIZE offset = 0, copied = 0;
  uint32_t options = 0;
  Result<std::string> result = std::string();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  for (;;) {
    if (offset > text.size()) break;
    int rc = pcre2_match(pattern.code(), subject, text.size(), offset, options, md, mc);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // No non-empty match here: step over one character and go on.
      options = 0;
      if (offset >= text.size()) break;
      offset += std::max<std::size_t>(1, unicode::utf8_lead_length(static_cast<unsigned char>(text[offset])));
      continue;
    }
    if (rc < 0) {
      if (rc == PCRE2_ERROR_CALLOUT || rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
          rc == PCRE2_ERROR_HEAPLIMIT)
        result = err("Regex match limit exceeded");
      else
        result = err("Regex match failed: " + pcre2_message(rc));
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    uint32_t pairs = pcre2_get_ovector_count(md);
    PCRE2_SIZE start = ov[0], end = ov[1];
    out.append(text, copied, start - copied);
    expand(pattern, text, ov, pairs, replacement, out);
    copied = end;
    offset = end;
    // After an empty match, the next match must not be empty at the same place.
    options = start == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    if (start == end && offset >= text.size()) break;
  }
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  if (!result.ok()) return result;
  out.append(text, copied, std::string::npos);
  return out;
}

std::vector<TextRule> compile_builtin_text_rules() {
  static const std::pair<const char*, const char*> table[] = {
      {"[Cc]loud\\s+[Cc]ode", "Claude Code"},
      {"[Oo]pen\\s+[Cc]loud", "Openclaw"},
      {"\xE7\x82\xB9\\s*[Mm][Dd]", ".md"},
  };
  std::vector<TextRule> rules;
  for (const auto& [pattern, replacement] : table) {
    auto compiled = compile_pattern(pattern);
    if (!compiled.ok()) {
      log::error("[TextNorm] Failed to compile built-in rule '{}': {}", pattern, compiled.error());
      continue;
    }
    rules.push_back({std::move(compiled).value(), pattern, replacement});
  }
  return rules;
}

const std::vector<TextRule>& builtin_text_rules() {
  static const std::vector<TextRule> rules = compile_builtin_text_rules();
  return rules;
}

std::string apply_text_normalization(const std::string& text) {
  const auto& rules = builtin_text_rules();
  if (rules.empty()) return text;
  std::string current = text;
  int applied = 0;
  for (const auto& rule : rules) {
    auto next = replace_all(*rule.pattern, current, rule.replacement);
    if (!next.ok()) continue;  // the built-in patterns cannot run away; keep the text
    if (*next != current) ++applied;
    current = std::move(next).value();
  }
  if (applied > 0)
    log::info("[TextNorm] Built-in: applied {} rule(s), {} -> {} chars", applied, unicode::code_point_count(text),
              unicode::code_point_count(current));
  return current;
}

std::string unescape_replacement(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char next = text[i + 1];
    switch (next) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 's':
        out += ' ';
        break;
      default:
        out += '\\';
        out += next;
        break;
    }
    ++i;
  }
  return out;
}

Result<std::vector<TextRule>> parse_text_normalization_rules(const std::string& rules_text) {
  std::vector<TextRule> rules;
  std::size_t start = 0;
  int line_number = 0;
  while (start < rules_text.size()) {
    auto end = rules_text.find('\n', start);
    std::string raw = rules_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? rules_text.size() : end + 1;
    ++line_number;
    std::string_view line = unicode::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto arrow = line.find("=>");
    if (arrow == std::string_view::npos)
      return err("Invalid format on line " + std::to_string(line_number) + ". Expected: pattern => replacement");
    std::string pattern(unicode::trim(line.substr(0, arrow)));
    std::string replacement = unescape_replacement(std::string(unicode::trim(line.substr(arrow + 2))));
    auto compiled = compile_pattern(pattern);
    if (!compiled.ok()) return err("Regex error on line " + std::to_string(line_number) + ": " + compiled.error());
    rules.push_back({std::move(compiled).value(), pattern, replacement});
  }
  if (rules.empty()) return err("No valid replacement rules found");
  return rules;
}

Result<std::string> apply_text_rules(const std::vector<TextRule>& rules, const std::string& text) {
  std::string current = text;
  for (const auto& rule : rules) {
    auto next = replace_all(*rule.pattern, current, rule.replacement);
    if (!next.ok()) {
      log::warn("[TextNorm] Rule '{}' stopped on a text of {} chars: {}; the text is left as it was", rule.pattern_text,
                unicode::code_point_count(current), next.error());
      return next;
    }
    current = std::move(next).value();
  }
  return current;
}

}  // namespace dovize::input
