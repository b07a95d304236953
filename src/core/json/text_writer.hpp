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

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void indent(std::size_t level);
  template <class J>
  void write_tree(const J& v);

  Style style_;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal.
void append_escaped(std::string& out, std::string_view s);

}  // namespace dovize::json
