// The reader's fault texts: where a fault lies ("at line L column C"), what
// a value is, and the text of each syntax fault the parser reports.
#include <rapidjson/error/error.h>

#include <algorithm>
#include <string>

#include "core/json/errors.hpp"
#include "core/json/text_marks.hpp"
#include "core/json/text_reader.hpp"

namespace dovize::json {

using detail::is_blank;
using detail::mark_at;

// The column counts bytes from the line's start, so an index just past a byte names that byte from
// 1: with line_start 10, index 13 gives column 3, the byte at offset 12.
std::string TextReader::position_text(const Mark& from, std::size_t index) const {
  Mark m;
  if (index >= from.offset) {
    m = mark_at(text_, from, index);
  } else {
    // Going back keeps the line of `from`, so this is right only when no line break lies between
    // the two offsets.
    m = from;
    m.offset = static_cast<std::uint32_t>(index);
  }
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.offset - m.line_start);
}

Error TextReader::placed(std::string message, const Mark& from, std::size_t index) const {
  // Every fault built below ends here, so this one test drops the position from them all.
  if (buffered_) return Error{std::move(message)};
  return Error{std::move(message) + position_text(from, index)};
}

Error TextReader::after(const Token& t, std::string message) const {
  return placed(std::move(message), t.end, t.end.offset);
}

Error TextReader::before(const Token& t, std::string message) const {
  // One byte back from the token's end: a bracket that is the first byte of its line gives column
  // 0.
  return placed(std::move(message), t.end, t.end.offset - 1);
}

Error TextReader::at_start(const Token& t, std::string message) const {
  // Names the token's first byte, held to the text's size for a token that starts at its end.
  return placed(std::move(message), t.start, std::min<std::size_t>(t.start.offset + 1, text_.size()));
}

Error TextReader::at_gap(const Token& t, std::string message) const {
  std::size_t q = t.end.offset;
  while (q < text_.size() && is_blank(text_[q])) ++q;
  // No one is added to q here, so the column counts the bytes before the first one that is not
  // blank.
  return placed(std::move(message), t.end, q);
}

Error TextReader::invalid_type(const Token& t, std::string_view expected) const {
  std::string message = invalid_type_text(describe(t), expected);
  if (t.kind == TokenKind::kBeginArray || t.kind == TokenKind::kBeginObject) return before(t, std::move(message));
  return after(t, std::move(message));
}

std::string TextReader::describe(const Token& t) const {
  switch (t.kind) {
    case TokenKind::kNull:
      return "null";
    case TokenKind::kTrue:
      return "boolean `true`";
    case TokenKind::kFalse:
      return "boolean `false`";
    case TokenKind::kNumber: {
      NumberValue n;
      if (!parse_number(text(t), n)) return "floating point `inf`";
      if (n.kind == NumberValue::kUnsigned) return describe_unsigned(n.u);
      if (n.kind == NumberValue::kSigned) return describe_integer(n.i);
      return describe_float(n.f);
    }
    case TokenKind::kString:
      return describe_string(text(t));
    case TokenKind::kBeginArray:
      return "sequence";
    case TokenKind::kBeginObject:
      return "map";
    default:
      return "end of value";
  }
}

Error TextReader::syntax_error(const Token& t) const {
  const std::size_t offset = t.end.offset;
  const std::size_t len = text_.size();
  // At the end there is no byte at `offset`, so the cases below test eof before they read
  // text_[offset].
  const bool eof = offset >= len;
  const std::size_t start = t.start.offset;
  // The last byte before the fault that is not blank, or zero when there is none. In `[1, ]` the
  // fault at offset 4 looks back over the space to the comma, which makes it a trailing comma.
  auto prev_char = [&]() -> char {
    std::size_t q = std::min(offset, len);
    while (q > 0 && is_blank(text_[q - 1])) --q;
    return q == 0 ? '\0' : text_[q - 1];
  };
  const char* message = "expected value";
  switch (t.error_code) {
    case rapidjson::kParseErrorDocumentEmpty:
      message = eof ? "EOF while parsing a value" : "expected value";
      break;
    case rapidjson::kParseErrorObjectMissName:
      if (eof)
        message = prev_char() == '{' ? "EOF while parsing an object" : "EOF while parsing a value";
      else if (text_[offset] == '}' && prev_char() == ',')
        message = "trailing comma";
      else
        message = "key must be a string";
      break;
    case rapidjson::kParseErrorObjectMissColon:
      message = eof ? "EOF while parsing an object" : "expected `:`";
      break;
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      message = eof ? "EOF while parsing an object" : "expected `,` or `}`";
      break;
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      message = eof ? "EOF while parsing a list" : "expected `,` or `]`";
      break;
    case rapidjson::kParseErrorValueInvalid:
      // An offset not past `start` means that nothing of the value was read. Otherwise it broke
      // off inside: `tru` at the end of the text is an EOF, `trx` gives "expected ident" and `-x`
      // "invalid number".
      if (offset <= start) {
        if (eof)
          message = prev_char() == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
        else if (text_[offset] == ']' && prev_char() == ',')
          message = "trailing comma";
        else
          message = "expected value";
      } else if (eof) {
        message = "EOF while parsing a value";
      } else {
        char c0 = start < len ? text_[start] : '\0';
        message = (c0 == 't' || c0 == 'f' || c0 == 'n') ? "expected ident" : "invalid number";
      }
      break;
    case rapidjson::kParseErrorStringMissQuotationMark:
      // RapidJSON reports a missing quote on a zero byte; one met before the end of the text is
      // itself a control character.
      message = eof ? "EOF while parsing a string" : "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case rapidjson::kParseErrorStringEscapeInvalid:
      // The byte at the fault decides: a raw tab (0x09) is told as a control character, not as a
      // bad escape.
      if (!eof && static_cast<unsigned char>(text_[offset]) < 0x20)
        message = "control character (\\u0000-\\u001F) found while parsing a string";
      else
        message = "invalid escape";
      break;
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      message = "invalid escape";
      break;
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      message = "lone leading surrogate in hex escape";
      break;
    case rapidjson::kParseErrorStringInvalidEncoding:
      message = "invalid unicode code point";
      break;
    case rapidjson::kParseErrorNumberTooBig:
      message = "number out of range";
      break;
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      message = eof ? "EOF while parsing a value" : "invalid number";
      break;
    case rapidjson::kParseErrorTermination:
      message = "document too large";
      break;
    default:
      message = "expected value";
      break;
  }
  Mark from = t.start;
  // One is added to name the byte at fault: offset 4 on the first line gives column 5.
  std::size_t at = eof ? len : offset + 1;
  // For a fault before t.start the count restarts from a default Mark, since position_text going
  // back would keep the line of t.start.
  if (at < from.offset) from = Mark{};
  return placed(std::string(message), from, at);
}
}  // namespace dovize::json
