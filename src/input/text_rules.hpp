// Text normalisation: ordered regular-expression replacements applied to
// recognised text. The built-in rules run on every recognition result; the
// user's rules text is parsed here for the settings page's test box.
//
// Patterns are PCRE2 with UTF and Unicode properties (\s is any Unicode
// white space). One application of a rule to a text has one budget of
// matcher steps for all its match attempts together, besides PCRE2's match,
// depth and heap limits, so that no pattern can hang a dictation: whatever
// the rule, a text of ten thousand characters gets its result or the error.
// Replacements insert groups with $1, ${1}, $name or ${name}; $$ is a dollar.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace dovize::input {

class CompiledPattern;

struct TextRule {
  std::shared_ptr<const CompiledPattern> pattern;
  std::string pattern_text;
  std::string replacement;
};

// Compiles one pattern; the error is the compiler's message.
Result<std::shared_ptr<const CompiledPattern>> compile_pattern(const std::string& pattern);

// Replaces every non-overlapping match. Fails only when the matching runs
// out of its step budget or into a PCRE2 limit ("Regex match limit exceeded").
Result<std::string> replace_all(const CompiledPattern& pattern, const std::string& text,
                                const std::string& replacement);

// The fixed table, compiled; a rule that fails to compile is logged and left out.
std::vector<TextRule> compile_builtin_text_rules();
// Built once per process, on first use.
const std::vector<TextRule>& builtin_text_rules();
// The text after all built-in rules.
std::string apply_text_normalization(const std::string& text);

// Parses the user's rules text ("pattern => replacement" per line, '#'
// comments, blank lines), stopping at the first faulty line.
Result<std::vector<TextRule>> parse_text_normalization_rules(const std::string& rules_text);
// Applies rules in order, each to the output of the one before. A rule that
// fails ends it: the error is logged once and is the answer; no partial
// result is given.
Result<std::string> apply_text_rules(const std::vector<TextRule>& rules, const std::string& text);

// The replacement escapes \\ \n \r \t \s; any other backslash stays.
std::string unescape_replacement(const std::string& text);

}  // namespace dovize::input
