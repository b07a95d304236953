// JSON text writer of the record codec engine: members in the order they are
// written, in one of two styles:
//   kCompact: no white space at all ("{"a":1,"b":[true]}");
//   kPretty:  two spaces per level, each member or element on its own line,
//             ": " between key and value, "{}" and "[]" for empty containers,
//             no trailing newline.
// Strings are written with the escapes JSON requires: \" \\ \b \f \n \r \t
// and \u00xx (lowercase hex) for the other control characters; everything
// else, non-ASCII included, is written unchanged as UTF-8. Ill-formed UTF-8
// in a string or key is written with U+FFFD in place of each bad sequence:
// the writer never emits text that its reader refuses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovize::json {

enum class Style { kCompact, kPretty };

class TextWriter {
 public:
  explicit TextWriter(Style style = Style::kCompact) : style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next value written is this member's value.
  void key(std::string_view k);
  // The same for a key already quoted and escaped, followed by ": ".
  void escaped_key(std::string_view quoted_and_colon);

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);  // non-finite values are written as null
  void number(float v);
  void string(std::string_view s);
  // Writes a value tree (objects in the tree's own key order).
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

  std::string_view str() const { return std::string_view(out_.data(), used_); }
  std::string take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  struct Sink;
  void open(char c);
  void close(char c);
  void before_value();
  void indent(std::size_t level);
  template <class J>
  void write_tree(const J& v);
  // Room for `n` more bytes after the text; they count once `used_` grows.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    return out_.data() + used_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* p, std::size_t n) {
    if (n == 0) return;  // `p` may be null then
    std::memcpy(room(n), p, n);
    used_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void put_indentation(const char* from, std::size_t n);

  Style style_;
  // The text is the first `used_` bytes; the bytes after them are room,
  // so that a write is one check and a copy.
  std::string out_;
  std::size_t used_ = 0;
  // One entry per open container: whether it has a member yet.
  std::vector<std::uint8_t> has_items_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal.
void append_escaped(std::string& out, std::string_view s);

}  // namespace dovize::json
