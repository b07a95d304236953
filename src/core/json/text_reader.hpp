// Strict JSON text reader: the token source of the record codec engine.
//
// The whole text is tokenised once by RapidJSON's iterative (non-recursive)
// parser into a flat token tape; codecs then pull tokens one by one, so a
// reader behaves like a streaming pull parser: the first fault met in text
// order wins, whether it is a syntax fault or a codec fault (wrong type,
// duplicate key, ...), and nothing after a value is looked at before the
// value has been decoded.
//
// What the reader guarantees:
//   * keys are reported as they stand, repeated keys included;
//   * numbers are delivered as their raw text (the codec decides the type);
//   * strings are validated UTF-8 with escapes decoded, and every escape
//     must name a Unicode scalar value: a lone leading or trailing surrogate
//     is "lone leading surrogate in hex escape" at its backslash; a string or key
//     without escapes is not copied (its token points into the text), so a
//     large value under an unknown key costs a few tokens, not its size;
//   * every token carries the line and column of the byte after it, counted
//     by the input stream while tokenising; error texts end with
//     " at line L column C" (both from 1; column 0 means "before the first
//     byte of the line", which only end-of-input errors can give);
//   * nesting is counted by `enter()` (codecs call it for every object or
//     array they read into): at most `kMaxDepth` levels may be open at once,
//     the next one fails with "recursion limit exceeded"; values skipped with
//     `skip_value()` are not counted;
//   * `finish()` refuses anything but white space after the root value
//     ("trailing characters").
// A UTF-8 byte-order mark is not white space: it fails with "expected value".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::json {

using Value = nlohmann::json;

enum class TokenKind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,       // text(): the raw number text, e.g. "-1", "3.0", "1e5"
  kString,       // text(): the decoded UTF-8 string
  kKey,          // text(): the decoded key
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kEnd,          // after the root value
  kError,        // a syntax fault; next() turns it into its error text
};

// Where a token ends: the byte offset just after it, and the line (from 1)
// and offset of the first byte of that line.
struct Mark {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  bool in_source = false;        // text lies in the source, not the arena
  std::uint32_t text_begin = 0;  // into the reader's string arena or the source
  std::uint32_t text_size = 0;
  std::uint32_t error_code = 0;  // kError only: the parser's fault code
  Mark end;                      // kError: `end.offset` is the fault offset
};

class TextReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Pulls the next token; a syntax fault at this place is returned as its error.
  Status next(const Token*& token);

  std::string_view text(const Token& t) const {
    const char* base = t.in_source ? text_.data() : arena_.data();
    return std::string_view(base + t.text_begin, t.text_size);
  }

  // Nesting accounting for containers a codec reads into. `token` is the
  // kBeginObject/kBeginArray just pulled.
  Status enter(const Token& token);
  void leave() { --depth_; }
  int depth() const { return depth_; }

  // Skips the value that starts with `first` (already pulled), at any depth,
  // without counting its nesting.
  Status skip_value(const Token& first);

  // Builds a value tree from the value that starts with `first`; its
  // containers count against the nesting limit like any read value.
  // Json is nlohmann::json or nlohmann::ordered_json (which keeps the
  // text's key order; a repeated key keeps its last value in both).
  template <class Json>
  Status read_tree(const Token& first, Json& out);

  // After the root value: only white space may follow.
  Status finish();

  // Position suffix " at line L column C" for the byte index `index`, which
  // must lie at or after `from.line_start`.
  std::string position_text(const Mark& from, std::size_t index) const;

  // Error texts placed the way the codecs need them:
  //  - after(t): just after the token (the usual place for type errors of
  //    scalars, duplicate keys, missing fields after '}', short arrays after ']');
  //  - before(t): just before a container's opening bracket (type errors
  //    where a sequence or map was found);
  //  - at_start(t): at the first byte of the token (like a look-ahead fault);
  //  - at_gap(t): at the first non-blank byte after token `t` (unconsumed).
  Error after(const Token& t, std::string message) const;
  Error before(const Token& t, std::string message) const;
  Error at_start(const Token& t, std::string message) const;
  Error at_gap(const Token& t, std::string message) const;
  // "invalid type: <found>, expected <expected>" placed by the token's kind.
  Error invalid_type(const Token& t, std::string_view expected) const;

  // Describes the value that starts with `t` the way type errors name it.
  std::string describe(const Token& t) const;

  // Index of the next token; a reader can be moved back to a saved index
  // (used to read buffered entries after a pass over an object).
  std::size_t tell() const { return pos_; }
  // The token pulled last (valid after at least one next()).
  const Token& last() const { return tape_[pos_ == 0 ? 0 : pos_ - 1]; }
  void seek(std::size_t pos) { pos_ = pos; }
  void set_depth(int depth) { depth_ = depth; }

  std::string_view source() const { return text_; }

 private:
  friend struct TapeBuilder;
  std::size_t token_start(std::size_t token_index) const;
  Error syntax_error(const Token& t) const;

  std::string_view text_;
  std::vector<Token> tape_;
  std::string arena_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Number classification shared by codecs and tree building: an integer
// that fits u64 (non-negative) or i64 (negative), else a double.
struct NumberValue {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
// False when the number is beyond the range of a double.
bool parse_number(std::string_view raw, NumberValue& out);

}  // namespace dovize::json
