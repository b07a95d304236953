#include "core/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "core/json/counting_stream.hpp"
#include "core/json/errors.hpp"
#include "core/json/plain_bytes.hpp"
#include "core/json/text_marks.hpp"
#include "core/json/value_end.hpp"
#include "core/unicode.hpp"

namespace dovize::json {
namespace {

using detail::CountingStream;
using detail::is_blank;
using detail::kNone;
using detail::mark_at;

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

using Parser = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, NewAllocator>;

constexpr unsigned kScalarFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseInsituFlag |
                                  rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
// Skipped values may nest without bound: the iterative parser does not recurse.
constexpr unsigned kSkipFlags = kScalarFlags | rapidjson::kParseIterativeFlag;

// One scalar value (string, number, literal), read into a token.
struct ScalarHandler {
  CountingStream& s;
  Token& t;

  bool Null() { return t.kind = TokenKind::kNull, true; }
  bool Bool(bool b) { return t.kind = b ? TokenKind::kTrue : TokenKind::kFalse, true; }
  // Numbers arrive as raw text (kParseNumbersAsStringsFlag); these stay unused.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    t.kind = TokenKind::kNumber;
    t.in_source = true;
    t.text_begin = static_cast<std::uint32_t>(s.Tell() - len);
    t.text_size = len;
    return true;
  }
  bool String(const char*, rapidjson::SizeType len, bool) {
    t.kind = TokenKind::kString;
    t.in_source = s.put_in_source;
    t.text_begin = static_cast<std::uint32_t>(s.put_begin - s.begin);
    t.text_size = len;
    return true;
  }
  bool Key(const char*, rapidjson::SizeType, bool) { return false; }
  bool StartObject() { return false; }
  bool EndObject(rapidjson::SizeType) { return false; }
  bool StartArray() { return false; }
  bool EndArray(rapidjson::SizeType) { return false; }
};

// A whole value read over: nothing is kept but where the last token ended
// (to place a fault) and, when counted, the nesting.
struct SkipHandler {
  // Uncounted values nested deeper than this go on token by token (see
  // TextReader::skip): RapidJSON's stack costs 8 bytes a level.
  static constexpr std::size_t kHandOverLevel = 1024;

  CountingStream& s;
  int depth;
  bool counted;
  Mark last_end;
  bool too_deep = false;
  // The containers open inside the value (true: an object), and where the
  // bracket stands that opens one level past kHandOverLevel.
  std::vector<bool> kinds = {};
  std::optional<Mark> hand_over = {};

  bool scalar() { return last_end = s.mark(), true; }
  // Brackets are reported before the stream takes them; a bracket is never
  // a line break, so the byte after it is one further.
  bool bracket() {
    last_end = s.mark();
    ++last_end.offset;
    return true;
  }
  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool String(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return scalar(); }
  bool open(bool object) {
    if (!counted && kinds.size() == kHandOverLevel) {
      hand_over = s.mark();
      return false;
    }
    bracket();
    if (counted && ++depth > TextReader::kMaxDepth) {
      too_deep = true;
      return false;
    }
    kinds.push_back(object);
    return true;
  }
  bool close() {
    --depth;
    if (!kinds.empty()) kinds.pop_back();
    return bracket();
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};

// The deepest nesting of the value whose bracket is at `from` (brackets in
// strings not counted): an upper bound of what reading it keeps open.
std::size_t deepest_nesting(std::string_view text, std::size_t from) {
  std::size_t depth = 0, deepest = 0;
  StructureScan bytes;
  for (std::size_t i = from; i < text.size(); ++i) {
    const StructureScan::Byte byte = bytes.step(text[i]);
    if (byte == StructureScan::Byte::open)
      deepest = std::max(deepest, ++depth);
    else if (byte == StructureScan::Byte::close && depth > 0 && --depth == 0)
      break;
  }
  return deepest;
}

}  // namespace

// The structure between values: the states of RapidJSON's iterative parser,
// with its fault codes, so that every fault reads and is placed as if the
// whole text had been parsed in one go.
struct TextReader::Lexer {
  enum class State {
    kStart,
    kObjectInitial,      // after '{'
    kMemberKey,          // after a key
    kKeyValueDelimiter,  // after ':'
    kMemberValue,        // after a member's value
    kMemberDelimiter,    // after ',' in an object
    kArrayInitial,       // after '['
    kElement,            // after an element
    kElementDelimiter,   // after ',' in an array
    kFinish,             // after the root value
  };

  explicit Lexer(std::string_view text) : s(text) {}

  void skip_blanks() {
    if (s.lone_surrogate_at != kNone || s.next_hidden < s.hidden.size()) {
      while (!s.stopped() && is_blank(*s.p)) s.Take();
      return;
    }
    // The stream's Take, without its checks for what blanks never meet;
    // runs of spaces (indentation) eight at a time.
    const char* p = s.p;
    while (p < s.end) {
      const char c = *p;
      if (c == ' ') {
        p = detail::past_spaces(p + 1, s.end);
      } else if (c == '\n') {
        ++s.line;
        s.line_start = ++p;
      } else if (c == '\t' || c == '\r') {
        ++p;
      } else {
        break;
      }
    }
    s.p = p;
  }
  // After a value: the enclosing container's state, or the end.
  void after_value() {
    if (open.empty())
      state = State::kFinish;
    else
      state = open.back() ? State::kMemberValue : State::kElement;
  }

  CountingStream s;
  Parser parser;
  std::vector<bool> open;  // one per open container: true for an object
  // For the open containers whose bracket next() read (levels counted from
  // 1): where the token store stood just after the bracket's token. When
  // the container closes, the tokens read inside it are given back.
  struct Inside {
    std::size_t level;
    TokenStore::Place tokens;
  };
  std::vector<Inside> inside;
  bool note_inside = true;  // off while a deep skip reads token by token
  State state = State::kStart;
  const Token* error = nullptr;  // the fault met, returned from then on
  const Token* end_token = nullptr;

  // Where the reader stood, for tell() and seek().
  struct Place {
    Mark at;
    std::vector<bool> open;
    std::vector<Inside> inside;
    State state;
    const Token* last;
  };
  std::vector<Place> places;
};

TextReader::TextReader(std::string_view text) : text_(text), lexer_(std::make_unique<Lexer>(text)) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    Token& t = tokens_.emplace_back();
    t.kind = TokenKind::kError;
    t.error_code = static_cast<std::uint8_t>(rapidjson::kParseErrorTermination);
    lexer_->error = &t;
    last_ = &t;
  }
}

TextReader::TextReader(std::string_view text, const Mark& from, int depth) : TextReader(text) {
  lexer_->s.seek(from);
  depth_ = depth;
  buffered_ = true;
}

TextReader::~TextReader() = default;

Status TextReader::next(const Token*& token) {
  Lexer& L = *lexer_;
  if (L.error != nullptr) {
    token = L.error;
    return syntax_error(*L.error);
  }
  using State = Lexer::State;
  if (L.state == State::kFinish) {
    if (L.end_token == nullptr) {
      Token& t = tokens_.emplace_back();
      t.kind = TokenKind::kEnd;
      t.start = t.end = L.s.mark();
      L.end_token = &t;
    }
    token = L.end_token;
    return {};
  }
  auto emit = [&](TokenKind kind, const Mark& at) -> Status {
    Token& t = tokens_.emplace_back();
    t.kind = kind;
    t.start = at;
    t.end = L.s.mark();
    last_ = token = &t;
    return {};
  };
  auto fail = [&](rapidjson::ParseErrorCode code, const Mark& at, std::size_t offset) -> Status {
    Token& t = tokens_.emplace_back();
    t.kind = TokenKind::kError;
    t.error_code = static_cast<std::uint8_t>(code);
    t.start = at;
    t.end = mark_at(text_, at, offset);
    L.error = last_ = token = &t;
    return syntax_error(t);
  };
  auto open = [&](bool object, const Mark& at) {
    L.s.step();
    L.open.push_back(object);
    L.state = object ? State::kObjectInitial : State::kArrayInitial;
    Status s = emit(object ? TokenKind::kBeginObject : TokenKind::kBeginArray, at);
    if (L.note_inside) L.inside.push_back({L.open.size(), tokens_.place()});
    return s;
  };
  auto close = [&](TokenKind kind, const Mark& at) {
    L.s.step();
    if (!L.inside.empty() && L.inside.back().level == L.open.size()) {
      tokens_.rewind(L.inside.back().tokens);
      L.inside.pop_back();
    }
    L.open.pop_back();
    L.after_value();
    return emit(kind, at);
  };
  // A string, key, number or literal, read by RapidJSON.
  auto scalar = [&](bool key, const Mark& at) -> Status {
    // Made in the store at once (a fault leaves it there unused).
    Token& t = tokens_.emplace_back();
    t.start = at;
    auto done = [&]() -> Status {
      if (key) {
        t.kind = TokenKind::kKey;
        L.state = State::kMemberKey;
      } else {
        L.after_value();
      }
      t.end = L.s.mark();
      last_ = token = &t;
      return {};
    };
    // The literals, as the parser takes them (what follows is the lexer's).
    if (!key && L.s.end - L.s.p >= 4) {
      const char* p = L.s.p;
      TokenKind kind = TokenKind::kError;
      std::size_t length = 4;
      if (std::memcmp(p, "null", 4) == 0) {
        kind = TokenKind::kNull;
      } else if (std::memcmp(p, "true", 4) == 0) {
        kind = TokenKind::kTrue;
      } else if (L.s.end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
        kind = TokenKind::kFalse;
        length = 5;
      }
      if (kind != TokenKind::kError) {
        t.kind = kind;
        L.s.p += length;
        return done();
      }
    }
    // A string of valid UTF-8 without control characters whose escapes are
    // all of one character (\" \\ \/ \b \f \n \r \t) is read here, without
    // the parser's byte-by-byte pass: without escapes it is taken from the
    // source as it stands, with them it is decoded at once. Any other string
    // (\u escapes, faults) goes through the parser, which places its fault.
    // No line break can lie inside.
    if (!L.s.stopped() && *L.s.p == '"') {
      const char* from = L.s.p + 1;
      const char* q = from;
      std::size_t escapes = 0;
      bool plain = true;
      bool ascii = true;
      while (q < L.s.end) {
        q = detail::first_special_byte(q, L.s.end);
        if (q == L.s.end || *q == '"') break;
        const auto b = static_cast<unsigned char>(*q);
        if (b >= 0x80) {
          // The run of bytes beyond ASCII is checked as UTF-8 afterwards.
          ascii = false;
          while (++q < L.s.end && static_cast<unsigned char>(*q) >= 0x80) {
          }
          continue;
        }
        if (b < 0x20) {
          plain = false;
          break;
        }
        if (b == '\\') {
          if (q + 1 >= L.s.end || std::strchr("\"\\/bfnrt", q[1]) == nullptr || q[1] == '\0') {
            plain = false;
            break;
          }
          ++escapes;
          q += 2;
          continue;
        }
        ++q;
      }
      const std::string_view raw(from, static_cast<std::size_t>(q - from));
      // The UTF-8 check indexes in 32 bits: a longer string goes through the parser.
      const bool checkable = raw.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
      if (plain && q < L.s.end && checkable && (ascii || unicode::is_valid_utf8(raw))) {
        t.kind = TokenKind::kString;
        t.text_begin = static_cast<std::uint32_t>(from - L.s.begin);
        t.text_size = static_cast<std::uint32_t>(raw.size() - escapes);
        if (escapes == 0) {
          t.in_source = true;
        } else {
          std::string& out = decoded_.emplace_back();
          out.reserve(t.text_size);
          // The runs between escapes are copied whole.
          const char* r = raw.data();
          const char* const r_end = r + raw.size();
          while (r < r_end) {
            const auto* backslash = static_cast<const char*>(std::memchr(r, '\\', static_cast<std::size_t>(r_end - r)));
            if (!backslash) {
              out.append(r, static_cast<std::size_t>(r_end - r));
              break;
            }
            out.append(r, static_cast<std::size_t>(backslash - r));
            switch (backslash[1]) {
              case 'b':
                out.push_back('\b');
                break;
              case 'f':
                out.push_back('\f');
                break;
              case 'n':
                out.push_back('\n');
                break;
              case 'r':
                out.push_back('\r');
                break;
              case 't':
                out.push_back('\t');
                break;
              default:
                out.push_back(backslash[1]);
                break;  // " \ /
            }
            r = backslash + 2;
          }
          t.decoded = true;
          t.decoded_at = static_cast<std::uint32_t>(decoded_.size() - 1);
        }
        L.s.p = q + 1;
        return done();
      }
    }
    ScalarHandler h{L.s, t};
    rapidjson::ParseResult res = L.parser.Parse<kScalarFlags>(L.s, h);
    if (res.Code() == rapidjson::kParseErrorNumberTooBig && L.s.hides_zero_exponent_of(res.Offset())) {
      L.s.seek(at);
      res = L.parser.Parse<kScalarFlags>(L.s, h);
    }
    if (L.s.lone_surrogate_at != kNone)
      return fail(rapidjson::kParseErrorStringUnicodeSurrogateInvalid, at, L.s.lone_surrogate_at);
    if (res.IsError()) return fail(res.Code(), at, res.Offset());
    return done();
  };

  for (;;) {
    L.skip_blanks();
    const Mark at = L.s.mark();
    const char c = L.s.Peek();
    switch (L.state) {
      case State::kStart:
      case State::kKeyValueDelimiter:
      case State::kArrayInitial:
      case State::kElementDelimiter: {
        if (c == ']' && L.state == State::kArrayInitial) return close(TokenKind::kEndArray, at);
        if (c == '{' || c == '[') return open(c == '{', at);
        if (c == '\0' || c == '}' || c == ']' || c == ',' || c == ':') {
          return fail(
              L.state == State::kStart ? rapidjson::kParseErrorDocumentEmpty : rapidjson::kParseErrorValueInvalid, at,
              at.offset);
        }
        return scalar(false, at);
      }
      case State::kObjectInitial:
      case State::kMemberDelimiter:
        if (c == '}' && L.state == State::kObjectInitial) return close(TokenKind::kEndObject, at);
        if (c == '"') return scalar(true, at);
        return fail(rapidjson::kParseErrorObjectMissName, at, at.offset);
      case State::kMemberKey:
        if (c != ':') return fail(rapidjson::kParseErrorObjectMissColon, at, at.offset);
        L.s.step();
        L.state = State::kKeyValueDelimiter;
        continue;
      case State::kMemberValue:
        if (c == '}') return close(TokenKind::kEndObject, at);
        if (c != ',') return fail(rapidjson::kParseErrorObjectMissCommaOrCurlyBracket, at, at.offset);
        L.s.step();
        L.state = State::kMemberDelimiter;
        continue;
      case State::kElement:
        if (c == ']') return close(TokenKind::kEndArray, at);
        if (c != ',') return fail(rapidjson::kParseErrorArrayMissCommaOrSquareBracket, at, at.offset);
        L.s.step();
        L.state = State::kElementDelimiter;
        continue;
      case State::kFinish:
        break;
    }
    return {};  // not reached
  }
}

std::string_view TextReader::decoded_text(const Token& t) const {
  if (!t.decoded) {
    // A string with escapes: decoded now, from its opening quote.
    std::string& out = decoded_.emplace_back();
    out.reserve(t.text_size);
    CountingStream s(text_);
    s.seek(t.start);
    s.out = &out;
    Token scratch;
    ScalarHandler h{s, scratch};
    Parser parser;
    parser.Parse<kScalarFlags>(s, h);  // checked when the token was read
    t.decoded_at = static_cast<std::uint32_t>(decoded_.size() - 1);
    t.decoded = true;
  }
  return decoded_[t.decoded_at];
}

Mark TextReader::position() const { return lexer_->s.mark(); }

std::size_t TextReader::tell() {
  Lexer& L = *lexer_;
  L.places.push_back(Lexer::Place{L.s.mark(), L.open, L.inside, L.state, last_});
  return L.places.size() - 1;
}

void TextReader::seek(std::size_t place) {
  Lexer& L = *lexer_;
  const Lexer::Place& p = L.places.at(place);
  L.s.seek(p.at);
  L.open = p.open;
  L.inside = p.inside;
  L.state = p.state;
  L.end_token = nullptr;
  last_ = p.last;
}

Status TextReader::enter(const Token& token) {
  if (++depth_ > kMaxDepth) return after(token, "recursion limit exceeded");
  return {};
}

Status TextReader::skip_value(const Token& first) { return skip(first, false); }
Status TextReader::skip_counted(const Token& first) { return skip(first, true); }

Status TextReader::skip(const Token& first, bool counted) {
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return {};
  Lexer& L = *lexer_;
  // `first` is the token pulled last: RapidJSON reads the whole value again
  // from its bracket, and the reader goes on after it.
  L.s.seek(first.start);
  if (!L.inside.empty() && L.inside.back().level == L.open.size()) L.inside.pop_back();
  L.open.pop_back();
  SkipHandler h{L.s, depth_, counted, first.start};
  rapidjson::ParseResult res = L.parser.Parse<kSkipFlags>(L.s, h);
  if (res.Code() == rapidjson::kParseErrorNumberTooBig && !h.too_deep && L.s.hides_zero_exponent_of(res.Offset())) {
    // Read again with the exponents of the zeros hidden (the whole text was
    // scanned for them, so one more pass suffices).
    L.s.seek(first.start);
    h.depth = depth_;
    h.last_end = first.start;
    h.kinds.clear();
    res = L.parser.Parse<kSkipFlags>(L.s, h);
  }
  if (h.hand_over) return skip_deep(h.kinds, *h.hand_over);
  if (h.too_deep) {
    Token& t = tokens_.emplace_back();
    t.kind = TokenKind::kBeginArray;
    t.start = h.last_end;
    t.end = h.last_end;
    return after(t, "recursion limit exceeded");
  }
  if (L.s.lone_surrogate_at != kNone || res.IsError()) {
    // Placed like a fault of the whole text: its token begins after the last
    // token read over, its blanks and at most one delimiter.
    std::size_t q = h.last_end.offset;
    while (q < text_.size() && is_blank(text_[q])) ++q;
    if (q < text_.size() && (text_[q] == ',' || text_[q] == ':')) {
      ++q;
      while (q < text_.size() && is_blank(text_[q])) ++q;
    }
    const bool lone = L.s.lone_surrogate_at != kNone;
    const std::size_t offset = lone ? L.s.lone_surrogate_at : res.Offset();
    Token& t = tokens_.emplace_back();
    t.kind = TokenKind::kError;
    t.error_code = static_cast<std::uint8_t>(lone ? rapidjson::kParseErrorStringUnicodeSurrogateInvalid : res.Code());
    t.start = mark_at(text_, h.last_end, std::min(q, offset));
    t.end = mark_at(text_, t.start, offset);
    L.error = last_ = &t;
    return syntax_error(t);
  }
  L.after_value();
  return {};
}

// A skipped value nested past SkipHandler::kHandOverLevel: from the bracket
// that opens the next level the lexer reads on token by token, as it reads
// any value (so every fault reads and is placed the same), and each token is
// dropped once read. What stays open is one bit a level on the lexer's
// stack, sized once for the deepest nesting ahead: a value of ten million
// levels holds about 1.2 MB while it is read over.
Status TextReader::skip_deep(const std::vector<bool>& kinds, const Mark& bracket) {
  Lexer& L = *lexer_;
  const std::size_t outside = L.open.size();
  L.open.reserve(outside + kinds.size() + deepest_nesting(text_, bracket.offset));
  L.open.insert(L.open.end(), kinds.begin(), kinds.end());
  // The bracket stands where a value is expected.
  L.state = kinds.back() ? Lexer::State::kKeyValueDelimiter : Lexer::State::kElementDelimiter;
  L.s.seek(bracket);
  const Token* const last = last_;
  const TokenStore::Place tokens = tokens_.place();
  const std::size_t decoded = decoded_.size();
  // Each token is dropped at once, so the levels inside need no note.
  L.note_inside = false;
  while (L.open.size() > outside) {
    const Token* t = nullptr;
    Status s = next(t);
    if (!s.ok()) {
      L.note_inside = true;
      return s;  // a fault's token stays, as the reader's answer
    }
    tokens_.rewind(tokens);
    decoded_.resize(decoded);
  }
  L.note_inside = true;
  last_ = last;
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
