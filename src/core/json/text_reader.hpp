// Strict JSON text reader: the token source of the record codec engine.
//
// A pull parser: each next() reads one token from the text, and a value
// that a codec skips is read over by RapidJSON in one go without storing
// anything of it (no tokens, no decoded strings), so a large unknown value
// costs time but no memory. The structure between values (brackets,
// commas, colons) is followed by a small state machine that reports its
// faults with the same codes and places as RapidJSON's iterative parser;
// every scalar (string, key, number, literal) and every skipped value is
// read by RapidJSON itself. The first fault met in text order wins, whether
// it is a syntax fault or a codec fault (wrong type, duplicate key, ...),
// and nothing after a value is looked at before the value has been decoded.
//
// What the reader guarantees:
//   * keys are reported as they stand, repeated keys included;
//   * numbers are delivered as their raw text (the codec decides the type);
//   * strings are validated UTF-8 with escapes decoded, and every escape
//     must name a Unicode scalar value: a lone leading or trailing surrogate
//     is "lone leading surrogate in hex escape" at its backslash; a string
//     or key without escapes is not copied (its text points into the
//     source), one with escapes is decoded when a codec asks for its text;
//   * every token carries the line and column of its first byte and of the
//     byte after it; error texts end with " at line L column C" (both from
//     1; column 0 means "before the first byte of the line", which only
//     end-of-input errors can give);
//   * nesting is counted by `enter()` (codecs call it for every object or
//     array they read into): at most `kMaxDepth` levels may be open at once,
//     the next one fails with "recursion limit exceeded"; values skipped with
//     `skip_value()` are not counted, values read over with `skip_counted()`
//     are;
//   * `finish()` refuses anything but white space after the root value
//     ("trailing characters").
// A UTF-8 byte-order mark is not white space: it fails with "expected value".
//
// A buffered reader reads one value again from where an earlier reader of
// the same text met it, with value-tree rules: its errors carry no position
// (the caller places them) and codecs that differ between text and tree
// (record array length, enumeration maps) follow the tree's rules, while
// repeated keys stay visible to the codec.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::json {

using Value = nlohmann::json;

enum class TokenKind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,  // text(): the raw number text, e.g. "-1", "3.0", "1e5"
  kString,  // text(): the decoded UTF-8 string
  kKey,     // text(): the decoded key
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kEnd,    // after the root value
  kError,  // a syntax fault; next() turns it into its error text
};

// A place in the text: the byte offset, and the line (from 1) and offset of
// the first byte of that line. A reader takes texts shorter than 4 GiB, so
// 32 bits hold each.
struct Mark {
  std::uint32_t offset = 0;
  std::uint32_t line = 1;
  std::uint32_t line_start = 0;
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  bool in_source = false;        // text lies in the source
  mutable bool decoded = false;  // strings with escapes: text decoded into the reader
  std::uint8_t error_code = 0;   // kError only: the parser's fault code
  std::uint32_t text_begin = 0;  // in the source (strings with escapes: after the quote)
  std::uint32_t text_size = 0;
  mutable std::uint32_t decoded_at = 0;  // index of the decoded text
  Mark start;                            // first byte (kError: where the faulty token begins)
  Mark end;                              // byte after it (kError: `end.offset` is the fault offset)
};

// The tokens of one reader, in blocks that never move (a token stays where
// it is until the store is rewound past it), each block twice the size of
// the one before: a few allocations for a whole document instead of one
// every few tokens. A rewind keeps the blocks, and the tokens added after
// it take the places of the ones it gave back.
class TokenStore {
 public:
  // A token in its starting state, made in place.
  Token& emplace_back() {
    if (used_ == capacity_) grow();
    return *::new (blocks_[block_].get() + used_++) Token();
  }
  // Where the store stands, and a return to it: the tokens added since go.
  struct Place {
    std::size_t block = 0, used = 0;
  };
  Place place() const { return {block_, used_}; }
  void rewind(const Place& p) {
    block_ = p.block;
    used_ = p.used;
    capacity_ = blocks_.empty() ? 0 : block_capacity(block_);
  }

 private:
  // A block's tokens are made as they are added; its storage starts raw
  // (tokens need no destruction).
  static_assert(std::is_trivially_destructible_v<Token> && std::is_trivially_copyable_v<Token>);
  struct Release {
    void operator()(Token* p) const { ::operator delete(p); }
  };
  static std::size_t block_capacity(std::size_t block) { return block >= 7 ? 4096 : std::size_t{32} << block; }
  void grow() {
    if (capacity_ != 0) ++block_;
    capacity_ = block_capacity(block_);
    if (block_ == blocks_.size()) blocks_.emplace_back(static_cast<Token*>(::operator new(capacity_ * sizeof(Token))));
    used_ = 0;
  }
  std::vector<std::unique_ptr<Token, Release>> blocks_;
  std::size_t block_ = 0;  // the block tokens are added to
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

class TextReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text);
  // A buffered reader of the one value that starts at `from` in `text`, with
  // `depth` levels already open.
  TextReader(std::string_view text, const Mark& from, int depth);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // Pulls the next token; a syntax fault at this place is returned as its error.
  // A token stays valid until the container it was read in closes: the
  // tokens read inside an object or array are given back at its closing
  // bracket, whose token (like the opening one) belongs to the container
  // around it. Tokens outside any container, and a fault's token, stay as
  // long as the reader. Texts taken from tokens (text()) stay as long as
  // the reader.
  Status next(const Token*& token);

  std::string_view text(const Token& t) const {
    if (t.in_source) return std::string_view(text_.data() + t.text_begin, t.text_size);
    return decoded_text(t);
  }

  // Nesting accounting for containers a codec reads into. `token` is the
  // kBeginObject/kBeginArray just pulled.
  Status enter(const Token& token);
  void leave() { --depth_; }
  int depth() const { return depth_; }

  // Skips the value that starts with `first` (already pulled), at any depth,
  // without counting its nesting and without keeping any of it.
  Status skip_value(const Token& first);
  // The same, but its containers count against the nesting limit on top of
  // the levels open now.
  Status skip_counted(const Token& first);

  // Builds a value tree from the value that starts with `first`; its
  // containers count against the nesting limit like any read value.
  // Json is nlohmann::json or nlohmann::ordered_json (which keeps the
  // text's key order; a repeated key keeps its last value in both).
  template <class Json>
  Status read_tree(const Token& first, Json& out);

  // After the root value: only white space may follow.
  Status finish();

  // Whether this reader reads a buffered value with value-tree rules.
  bool buffered() const { return buffered_; }

  // Position suffix " at line L column C" for the byte index `index`, which
  // must lie at or after `from.line_start`.
  std::string position_text(const Mark& from, std::size_t index) const;

  // Error texts placed the way the codecs need them (unplaced in a
  // buffered reader):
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

  // A place to come back to: tell() just after a token, seek() with what it
  // returned makes the reader go on from there again, reading the tokens
  // after it once more (used to read an object twice).
  std::size_t tell();
  void seek(std::size_t place);
  void set_depth(int depth) { depth_ = depth; }

  // The token pulled last (valid after at least one next()).
  const Token& last() const { return *last_; }
  // Where reading stands: after the token pulled last, or after the value
  // skipped last.
  Mark position() const;

  std::string_view source() const { return text_; }

  struct Lexer;

 private:
  // The text of a string or key that does not lie in the source as it stands.
  std::string_view decoded_text(const Token& t) const;
  Error syntax_error(const Token& t) const;
  Error placed(std::string message, const Mark& from, std::size_t index) const;
  Status skip(const Token& first, bool counted);
  Status skip_deep(const std::vector<bool>& kinds, const Mark& bracket);

  std::string_view text_;
  TokenStore tokens_;
  mutable std::deque<std::string> decoded_;
  std::unique_ptr<Lexer> lexer_;
  const Token* last_ = nullptr;
  int depth_ = 0;
  bool buffered_ = false;
};

// Number classification shared by codecs and tree building: an integer
// that fits u64 (non-negative, -0 included) or i64 (negative), else a double.
struct NumberValue {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
// False when the number is beyond the range of a double.
bool parse_number(std::string_view raw, NumberValue& out);

}  // namespace dovize::json
