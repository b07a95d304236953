#include "core/json/text_writer.hpp"
#include "core/json/tree_numbers.hpp"

#include <charconv>
#include <cmath>

#include "core/json/errors.hpp"
#include "core/json/plain_bytes.hpp"
#include "core/unicode.hpp"

namespace dovize::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // Most strings are plain ASCII with nothing to escape: one copy.
  const char* special = detail::first_special_byte(begin, end);
  if (special == end) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Text from outside (device names, window titles, ...) may be ill-formed;
  // what is written is always well-formed UTF-8, so that it reads back. The
  // bytes before the first special one are ASCII.
  if (!unicode::is_valid_utf8(std::string_view(special, static_cast<std::size_t>(end - special)))) {
    const std::string fixed = unicode::to_well_formed_utf8(s);
    append_escaped(out, fixed);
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
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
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

namespace {

// A comma, a line break and the indentation of up to 127 levels, so that
// what goes before a member is one append.
constexpr std::size_t kIndentLevels = 127;
const char* comma_break_and_spaces() {
  static const std::string text = ",\n" + std::string(kIndentLevels * 2, ' ');
  return text.data();
}

}  // namespace

void TextWriter::indent(std::size_t level) {
  if (level > kIndentLevels) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
    return;
  }
  out_.append(comma_break_and_spaces() + 1, 1 + level * 2);
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  const bool comma = has_items_.back();
  has_items_.back() = true;
  const std::size_t level = has_items_.size();
  if (style_ == Style::kPretty && level <= kIndentLevels) {
    out_.append(comma_break_and_spaces() + (comma ? 0 : 1), (comma ? 2 : 1) + level * 2);
    return;
  }
  if (comma) out_.push_back(',');
  if (style_ == Style::kPretty) indent(level);
}

void TextWriter::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  if (style_ == Style::kPretty)
    out_ += ": ";
  else
    out_.push_back(':');
  after_key_ = true;
}

void TextWriter::open(char c) {
  before_value();
  out_.push_back(c);
  has_items_.push_back(false);
}

void TextWriter::close(char c) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::kPretty) indent(has_items_.size());
  out_.push_back(c);
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::number(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_float(v) : "null";
}

void TextWriter::number(float v) {
  before_value();
  out_ += std::isfinite(v) ? format_float(v) : "null";
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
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
