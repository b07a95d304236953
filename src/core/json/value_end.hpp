// Where a JSON value ends, found from its brackets and strings alone: the one
// reader of a value's extent for texts read by their layout rather than
// parsed whole (the history document's index scan and its salvage, the
// nesting check before a message is parsed, the text reader's bound of what
// a value keeps open). A string is read as a string,
// so a bracket or an escaped quote inside one does not count. Nothing else of
// the value is checked: one whose brackets balance but that does not parse is
// ended all the same, and the reader that decodes it (TextReader) refuses it
// then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovize::json {

// A text's bytes one at a time, each told by what it is to the structure:
// an opening or closing bracket outside strings, the quote that closes a
// string, or anything else (strings' insides included).
class StructureScan {
 public:
  enum class Byte : std::uint8_t { other, open, close, string_end };

  Byte step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        return Byte::string_end;
      }
      return Byte::other;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      return Byte::open;
    } else if (c == '}' || c == ']') {
      return Byte::close;
    }
    return Byte::other;
  }

  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// The end of the object, array or string that opens at the first byte the
// scan is given, read in one text or in pieces that follow one another (a
// file read a piece at a time): the scan keeps where it stands between them.
class ValueEndScan {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // Reads text[from, ...) as the value's next bytes: the offset in `text`
  // past the value's end, or npos when the text ends first (the value goes on
  // in the next piece) or it closes more than it opened (`overclosed()`,
  // after which the scan reads nothing more).
  std::size_t scan(std::string_view text, std::size_t from) {
    if (overclosed_) return npos;
    for (std::size_t i = from; i < text.size(); ++i) {
      switch (bytes_.step(text[i])) {
        case StructureScan::Byte::string_end:
          if (depth_ == 0) return i + 1;
          break;
        case StructureScan::Byte::open:
          ++depth_;
          break;
        case StructureScan::Byte::close:
          if (--depth_ == 0) return i + 1;
          if (depth_ < 0) {
            overclosed_ = true;
            return npos;
          }
          break;
        case StructureScan::Byte::other:
          break;
      }
    }
    return npos;
  }

  bool overclosed() const { return overclosed_; }

 private:
  StructureScan bytes_;
  int depth_ = 0;
  bool overclosed_ = false;
};

// Past the end of the object, array or string that opens at `at` in `text`;
// npos when the text ends first or the value closes more than it opened.
inline std::size_t value_end(std::string_view text, std::size_t at) { return ValueEndScan{}.scan(text, at); }

}  // namespace dovize::json
