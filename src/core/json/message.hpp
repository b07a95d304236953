// Messages from outside the process (a command line on standard input, a
// page's call through the web view bridge) read into an ordered value tree
// with the strict reader: its positioned errors, its refusal of lone
// surrogate escapes and its nesting limit, so a message nested a hundred
// thousand levels deep is an error answer, not a crash. Every other JSON
// from outside goes through parse_outside, nlohmann's reader held to the
// same nesting limit.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace dovize::json {

// One JSON value and nothing but white space after it. The error is the
// reader's text, e.g. "recursion limit exceeded at line 1 column 128".
Result<nlohmann::ordered_json> parse_message(std::string_view text);

// Whether a JSON text opens no more than the reader's limit of nested
// arrays and objects (TextReader::kMaxDepth, 127), brackets inside strings
// not counted. One pass over the bytes, nothing built.
bool nesting_within_limit(std::string_view text);

// nlohmann's reading of a JSON text from outside (a provider's reply, a
// peer's message, a tool's answer, the coding-agent program's line), after
// nesting_within_limit: a value nested deeper than the limit is refused as
// a syntax error before any tree is built, so nothing that later walks,
// copies or prints the tree recursively can run out of stack. Otherwise
// exactly nlohmann::json::parse(text, nullptr, allow_exceptions): a parse
// error is thrown, or with allow_exceptions false a discarded value returned.
// Too deep reads "... parse error at byte N: recursion limit exceeded".
nlohmann::json parse_outside(std::string_view text, bool allow_exceptions = true);
nlohmann::ordered_json parse_outside_ordered(std::string_view text, bool allow_exceptions = true);

}  // namespace dovize::json
