#include "core/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "core/json/errors.hpp"

namespace dovize::json {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Memory stream for RapidJSON that counts lines while it is read.
//
// The parser runs in its in-situ mode, which hands every decoded string to
// the stream's output side (PutBegin/Put/PutEnd) instead of its own stack.
// Nothing is written into the text: as long as the decoded bytes are the
// source bytes (no escape met yet) the stream only counts them, and the
// string is taken straight from the source; at the first escape the bytes
// decoded so far are copied into the arena and the rest follows them there.
struct CountingStream {
  using Ch = char;
  const char* begin;
  const char* p;
  const char* end;
  std::size_t line = 1;
  const char* line_start;
  std::string* arena;
  // Output side of the string being decoded.
  const char* put_begin = nullptr;
  std::size_t put_count = 0;
  bool put_in_source = true;
  std::size_t arena_begin = 0;
  unsigned char last_put = 0;
  // Offset of the backslash of a \u escape that named a lone trailing
  // surrogate (U+DC00..U+DFFF), which the parser lets through; once set the
  // stream reads as ended, so the parse stops right there.
  std::size_t lone_surrogate_at = std::string_view::npos;

  CountingStream(std::string_view text, std::string* a)
      : begin(text.data()), p(text.data()), end(text.data() + text.size()), line_start(text.data()), arena(a) {}
  bool stopped() const { return p == end || lone_surrogate_at != std::string_view::npos; }
  Ch Peek() const { return stopped() ? '\0' : *p; }
  Ch Take() {
    if (stopped()) return '\0';
    char c = *p++;
    if (c == '\n') {
      ++line;
      line_start = p;
    }
    return c;
  }
  std::size_t Tell() const { return static_cast<std::size_t>(p - begin); }
  Mark mark() const {
    return Mark{Tell(), line, static_cast<std::size_t>(line_start - begin)};
  }
  Ch* PutBegin() {
    put_begin = p;
    put_count = 0;
    put_in_source = true;
    return const_cast<Ch*>(p);  // never written through
  }
  void Put(Ch c) {
    // The closing quote was just taken: the parser's terminator, not content.
    // (Content NULs come from a \u0000 escape, which ends with a hex digit.)
    if (c == '\0' && p[-1] == '"') {
      ++put_count;
      return;
    }
    // ED A0..BF is an encoded surrogate. Raw bytes are copied here as they
    // are taken (and refused by the encoding check), so they equal the byte
    // just taken; decoded escape bytes follow the escape's last hex digit.
    // A surrogate pair never encodes to ED, so this is a lone trailing one.
    const unsigned char u = static_cast<unsigned char>(c);
    if (last_put == 0xED && u >= 0xA0 && u <= 0xBF && static_cast<unsigned char>(p[-1]) != u)
      lone_surrogate_at = Tell() - 6;
    last_put = u;
    if (put_in_source) {
      if (p == put_begin + put_count + 1 && p[-1] == c) {
        ++put_count;
        return;
      }
      put_in_source = false;
      arena_begin = arena->size();
      arena->append(put_begin, put_count);
    }
    arena->push_back(c);
    ++put_count;
  }
  void Flush() {}
  std::size_t PutEnd(Ch*) { return put_count; }
};

// The parser's working stack comes from operator new like every other
// allocation of the reader.
struct NewAllocator {
  static const bool kNeedFree = true;
  void* Malloc(std::size_t size) { return size ? ::operator new(size) : nullptr; }
  void* Realloc(void* original, std::size_t original_size, std::size_t new_size) {
    if (new_size == 0) {
      Free(original);
      return nullptr;
    }
    void* p = ::operator new(new_size);
    if (original != nullptr) std::memcpy(p, original, std::min(original_size, new_size));
    Free(original);
    return p;
  }
  static void Free(void* p) { ::operator delete(p); }
};

// Returns the mark of byte index `index`, counting lines from `from`
// (which must not lie after `index`).
Mark mark_at(std::string_view text, const Mark& from, std::size_t index) {
  Mark m = from;
  for (std::size_t i = from.offset; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.line_start = i + 1;
    }
  }
  m.offset = index;
  return m;
}

}  // namespace

struct TapeBuilder {
  TextReader& r;
  CountingStream& s;

  void push(TokenKind kind) {
    Token t;
    t.kind = kind;
    t.end = s.mark();
    r.tape_.push_back(t);
  }
  // Brackets are reported before the stream takes them; the mark is the
  // byte after the bracket (a bracket is never a line break).
  void push_bracket(TokenKind kind) {
    push(kind);
    ++r.tape_.back().end.offset;
  }
  // A string or key just decoded through the stream's output side.
  void push_string(TokenKind kind, rapidjson::SizeType len) {
    Token t;
    t.kind = kind;
    t.in_source = s.put_in_source;
    t.text_begin = static_cast<std::uint32_t>(s.put_in_source ? s.put_begin - s.begin : s.arena_begin);
    t.text_size = len;
    t.end = s.mark();
    r.tape_.push_back(t);
  }
  // A number: its raw text ends where the stream stands.
  void push_number(rapidjson::SizeType len) {
    Token t;
    t.kind = TokenKind::kNumber;
    t.in_source = true;
    t.text_begin = static_cast<std::uint32_t>(s.Tell() - len);
    t.text_size = len;
    t.end = s.mark();
    r.tape_.push_back(t);
  }

  bool Null() { return push(TokenKind::kNull), true; }
  bool Bool(bool b) { return push(b ? TokenKind::kTrue : TokenKind::kFalse), true; }
  // Numbers arrive as raw text (kParseNumbersAsStringsFlag); these stay unused.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType len, bool) { return push_number(len), true; }
  bool String(const char*, rapidjson::SizeType len, bool) { return push_string(TokenKind::kString, len), true; }
  bool Key(const char*, rapidjson::SizeType len, bool) { return push_string(TokenKind::kKey, len), true; }
  bool StartObject() { return push_bracket(TokenKind::kBeginObject), true; }
  bool EndObject(rapidjson::SizeType) { return push_bracket(TokenKind::kEndObject), true; }
  bool StartArray() { return push_bracket(TokenKind::kBeginArray), true; }
  bool EndArray(rapidjson::SizeType) { return push_bracket(TokenKind::kEndArray), true; }
};

TextReader::TextReader(std::string_view text) : text_(text) {
  // Modest reservations: a large text is mostly a few large strings, which
  // take neither tokens nor arena space.
  tape_.reserve(std::min<std::size_t>(text.size() / 8, 16384) + 4);
  arena_.reserve(std::min<std::size_t>(text.size() / 8, 16384) + 16);
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    Token t;
    t.kind = TokenKind::kError;
    t.error_code = rapidjson::kParseErrorTermination;
    tape_.push_back(t);
    return;
  }
  CountingStream stream(text, &arena_);
  TapeBuilder builder{*this, stream};
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, NewAllocator> reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseInsituFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult res = reader.Parse<kFlags>(stream, builder);
  Token last;
  if (stream.lone_surrogate_at != std::string_view::npos) {
    last.kind = TokenKind::kError;
    last.error_code = rapidjson::kParseErrorStringUnicodeSurrogateInvalid;
    Mark from = tape_.empty() ? Mark{} : tape_.back().end;
    last.end = mark_at(text_, from, stream.lone_surrogate_at);
  } else if (res.IsError()) {
    last.kind = TokenKind::kError;
    last.error_code = static_cast<std::uint32_t>(res.Code());
    Mark from = tape_.empty() ? Mark{} : tape_.back().end;
    last.end = mark_at(text_, from, res.Offset());
  } else {
    last.kind = TokenKind::kEnd;
    last.end = stream.mark();
  }
  tape_.push_back(last);
}

Status TextReader::next(const Token*& token) {
  const Token& t = tape_[pos_];
  if (t.kind == TokenKind::kError) return syntax_error(t);
  if (t.kind != TokenKind::kEnd) ++pos_;
  token = &t;
  return {};
}

Status TextReader::enter(const Token& token) {
  if (++depth_ > kMaxDepth) return after(token, "recursion limit exceeded");
  return {};
}

Status TextReader::skip_value(const Token& first) {
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return {};
  std::size_t level = 1;
  while (level > 0) {
    const Token* t;
    DOVIZE_TRY(next(t));
    switch (t->kind) {
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray:
        ++level;
        break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        --level;
        break;
      default:
        break;
    }
  }
  return {};
}

template <class Json>
Status TextReader::read_tree(const Token& first, Json& out) {
  switch (first.kind) {
    case TokenKind::kNull:
      out = nullptr;
      return {};
    case TokenKind::kTrue:
      out = true;
      return {};
    case TokenKind::kFalse:
      out = false;
      return {};
    case TokenKind::kNumber: {
      NumberValue n;
      if (!parse_number(text(first), n)) return after(first, "number out of range");
      if (n.kind == NumberValue::kUnsigned)
        out = n.u;
      else if (n.kind == NumberValue::kSigned)
        out = n.i;
      else
        out = n.f;
      return {};
    }
    case TokenKind::kString:
      out = std::string(text(first));
      return {};
    case TokenKind::kBeginArray: {
      DOVIZE_TRY(enter(first));
      out = Json::array();
      for (;;) {
        const Token* t;
        DOVIZE_TRY(next(t));
        if (t->kind == TokenKind::kEndArray) break;
        Json element;
        DOVIZE_TRY(read_tree(*t, element));
        out.push_back(std::move(element));
      }
      leave();
      return {};
    }
    case TokenKind::kBeginObject: {
      DOVIZE_TRY(enter(first));
      out = Json::object();
      for (;;) {
        const Token* t;
        DOVIZE_TRY(next(t));
        if (t->kind == TokenKind::kEndObject) break;
        std::string key(text(*t));
        const Token* v;
        DOVIZE_TRY(next(v));
        Json member;
        DOVIZE_TRY(read_tree(*v, member));
        out[std::move(key)] = std::move(member);
      }
      leave();
      return {};
    }
    default:
      return after(first, "expected value");
  }
}

template Status TextReader::read_tree<nlohmann::json>(const Token&, nlohmann::json&);
template Status TextReader::read_tree<nlohmann::ordered_json>(const Token&, nlohmann::ordered_json&);

Status TextReader::finish() {
  const Token* t;
  DOVIZE_TRY(next(t));
  if (t->kind != TokenKind::kEnd) return at_start(*t, "trailing characters");
  std::size_t q = t->end.offset;
  while (q < text_.size() && is_blank(text_[q])) ++q;
  if (q < text_.size()) return Error{"trailing characters" + position_text(t->end, q + 1)};
  return {};
}

std::string TextReader::position_text(const Mark& from, std::size_t index) const {
  Mark m;
  if (index >= from.offset) {
    m = mark_at(text_, from, index);
  } else {
    m = from;
    m.offset = index;
  }
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.offset - m.line_start);
}

std::size_t TextReader::token_start(std::size_t index) const {
  std::size_t q = index == 0 ? 0 : tape_[index - 1].end.offset;
  while (q < text_.size() && is_blank(text_[q])) ++q;
  if (index > 0 && q < text_.size() && (text_[q] == ',' || text_[q] == ':')) {
    ++q;
    while (q < text_.size() && is_blank(text_[q])) ++q;
  }
  return q;
}

Error TextReader::after(const Token& t, std::string message) const {
  return Error{std::move(message) + position_text(t.end, t.end.offset)};
}

Error TextReader::before(const Token& t, std::string message) const {
  return Error{std::move(message) + position_text(t.end, t.end.offset - 1)};
}

Error TextReader::at_start(const Token& t, std::string message) const {
  std::size_t index = static_cast<std::size_t>(&t - tape_.data());
  std::size_t start = token_start(index);
  Mark from = index == 0 ? Mark{} : tape_[index - 1].end;
  return Error{std::move(message) + position_text(from, std::min(start + 1, text_.size()))};
}

Error TextReader::at_gap(const Token& t, std::string message) const {
  std::size_t q = t.end.offset;
  while (q < text_.size() && is_blank(text_[q])) ++q;
  return Error{std::move(message) + position_text(t.end, q)};
}

Error TextReader::invalid_type(const Token& t, std::string_view expected) const {
  std::string message = invalid_type_text(describe(t), expected);
  if (t.kind == TokenKind::kBeginArray || t.kind == TokenKind::kBeginObject)
    return before(t, std::move(message));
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
  const bool eof = offset >= len;
  const std::size_t index = static_cast<std::size_t>(&t - tape_.data());
  const std::size_t start = token_start(index);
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
      message = eof ? "EOF while parsing a string"
                    : "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case rapidjson::kParseErrorStringEscapeInvalid:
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
  Mark from = index == 0 ? Mark{} : tape_[index - 1].end;
  std::size_t at = eof ? len : offset + 1;
  if (at < from.offset) from = Mark{};
  return Error{std::string(message) + position_text(from, at)};
}

bool parse_number(std::string_view raw, NumberValue& out) {
  const char* b = raw.data();
  const char* e = raw.data() + raw.size();
  bool is_float = raw.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    if (!raw.empty() && raw[0] == '-') {
      auto r = std::from_chars(b, e, out.i);
      if (r.ec == std::errc() && r.ptr == e) {
        // -0 is the integer 0, as in a value tree.
        out.kind = out.i == 0 ? NumberValue::kUnsigned : NumberValue::kSigned;
        out.u = 0;
        return true;
      }
    } else {
      auto r = std::from_chars(b, e, out.u);
      if (r.ec == std::errc() && r.ptr == e) {
        out.kind = NumberValue::kUnsigned;
        return true;
      }
    }
  }
  auto r = std::from_chars(b, e, out.f);
  out.kind = NumberValue::kFloat;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    double probe = std::strtod(std::string(raw).c_str(), nullptr);
    if (std::isinf(probe)) return false;
    out.f = probe;
    return true;
  }
  return r.ec == std::errc() && std::isfinite(out.f);
}

}  // namespace dovize::json
