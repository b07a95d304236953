#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/errors.hpp"
#include "core/json/plain_bytes.hpp"
#include "core/unicode.hpp"

namespace dovize::json {

namespace {

// Writes `s` as a JSON string literal into `out`, anything with
// push_back(char) and append(const char*, size).
template <class Out>
void escape_into(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // Most strings are plain ASCII with nothing to escape: one copy.
  const char* special = detail::first_special_byte(begin, end);
  if (special == end) {
    out.push_back('"');
    out.append(begin, s.size());
    out.push_back('"');
    return;
  }
  // Text from outside (device names, window titles, ...) may be ill-formed;
  // what is written is always well-formed UTF-8, so that it reads back. The
  // bytes before the first special one are ASCII.
  if (!unicode::is_valid_utf8(std::string_view(special, static_cast<std::size_t>(end - special)))) {
    const std::string fixed = unicode::to_well_formed_utf8(s);
    escape_into(out, fixed);
    return;
  }
  out.push_back('"');
  const char* run = begin;
  const char* p = special;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // A run of characters beyond ASCII (already checked) is taken whole.
      while (++p < end && static_cast<unsigned char>(*p) >= 0x80) {
      }
      p = detail::first_special_byte(p, end);
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      p = detail::first_special_byte(p + 1, end);
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    run = ++p;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

// A comma, a line break and the indentation of up to 127 levels, so that
// what goes before a member is one copy, made in whole blocks of kBlock
// bytes (the text is padded to a whole block).
constexpr std::size_t kIndentLevels = 127;
constexpr std::size_t kBlock = 16;
constexpr auto kCommaBreakAndSpaces = [] {
  std::array<char, 2 + kIndentLevels * 2 + kBlock> text{};
  text[0] = ',';
  text[1] = '\n';
  for (std::size_t i = 2; i < text.size(); ++i) text[i] = ' ';
  return text;
}();

}  // namespace

void append_escaped(std::string& out, std::string_view s) { escape_into(out, s); }

// The writer's own end of escape_into.
struct TextWriter::Sink {
  TextWriter& w;
  void push_back(char c) { w.put(c); }
  void append(const char* p, std::size_t n) { w.put(p, n); }
};

void TextWriter::grow(std::size_t n) {
  // The room doubles; resize() also makes the bytes of the room.
  out_.resize(std::max(out_.size() * 2, used_ + n + 256));
}

// Copies the first `n` bytes of `from`, a part of kCommaBreakAndSpaces, in
// whole blocks: the copy may run past `n` into the room, which costs
// nothing, and its length is always one block for the usual levels.
void TextWriter::put_indentation(const char* from, std::size_t n) {
  char* to = room(n + kBlock);
  for (std::size_t i = 0; i < n; i += kBlock) std::memcpy(to + i, from + i, kBlock);
  used_ += n;
}

void TextWriter::indent(std::size_t level) {
  if (level > kIndentLevels) {
    put('\n');
    std::memset(room(level * 2), ' ', level * 2);
    used_ += level * 2;
    return;
  }
  put_indentation(kCommaBreakAndSpaces.data() + 1, 1 + level * 2);
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  const bool comma = has_items_.back() != 0;
  has_items_.back() = 1;
  const std::size_t level = has_items_.size();
  if (style_ == Style::kPretty && level <= kIndentLevels) {
    put_indentation(kCommaBreakAndSpaces.data() + (comma ? 0 : 1), (comma ? 2 : 1) + level * 2);
    return;
  }
  if (comma) put(',');
  if (style_ == Style::kPretty) indent(level);
}

void TextWriter::key(std::string_view k) {
  before_value();
  Sink sink{*this};
  escape_into(sink, k);
  if (style_ == Style::kPretty)
    put(": ", 2);
  else
    put(':');
  after_key_ = true;
}

void TextWriter::escaped_key(std::string_view quoted_and_colon) {
  before_value();
  // The compact style leaves out the space.
  put(quoted_and_colon.data(), quoted_and_colon.size() - (style_ == Style::kPretty ? 0 : 1));
  after_key_ = true;
}

void TextWriter::open(char c) {
  before_value();
  put(c);
  has_items_.push_back(0);
}

void TextWriter::close(char c) {
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (had && style_ == Style::kPretty) indent(has_items_.size());
  put(c);
}

void TextWriter::null() {
  before_value();
  put("null", 4);
}

void TextWriter::boolean(bool b) {
  before_value();
  if (b)
    put("true", 4);
  else
    put("false", 5);
}

void TextWriter::integer(std::int64_t v) {
  before_value();
  char* at = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at);
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char* at = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - at);
}

void TextWriter::number(double v) {
  before_value();
  if (std::isfinite(v))
    put(format_float(v));
  else
    put("null", 4);
}

void TextWriter::number(float v) {
  before_value();
  if (std::isfinite(v))
    put(format_float(v));
  else
    put("null", 4);
}

void TextWriter::string(std::string_view s) {
  before_value();
  Sink sink{*this};
  escape_into(sink, s);
}

template <class J>
void TextWriter::write_tree(const J& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(v.template get<bool>());
      break;
    case T::number_integer:
      integer(v.template get<std::int64_t>());
      break;
    case T::number_unsigned:
      unsigned_integer(v.template get<std::uint64_t>());
      break;
    case T::number_float:
      number(v.template get<double>());
      break;
    case T::string:
      string(v.template get_ref<const std::string&>());
      break;
    case T::array:
    case T::binary:
      begin_array();
      if (v.is_array())
        for (const auto& e : v) write_tree(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_tree(it.value());
      }
      end_object();
      break;
  }
}

void TextWriter::value(const nlohmann::json& v) { write_tree(v); }
void TextWriter::value(const nlohmann::ordered_json& v) { write_tree(v); }

std::string tree_number_text(double v) { return nlohmann::json(v).dump(); }

std::size_t retext_number_member(std::string& text, std::string_view key, double v, std::size_t from) {
  std::string needle = ",\"";
  needle.append(key);
  needle += "\":";
  const std::size_t at = text.find(needle, from);
  if (at == std::string::npos) return std::string::npos;
  const std::size_t start = at + needle.size();
  std::size_t end = start;
  while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
  const std::string number = tree_number_text(v);
  text.replace(start, end - start, number);
  return start + number.size();
}

}  // namespace dovize::json
