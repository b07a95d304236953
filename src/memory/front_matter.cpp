#include "memory/front_matter.hpp"

#include "core/unicode.hpp"
#include "memory/text_util.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace dovize::memory {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return is_blank_char(c); });
}

std::size_t leading_spaces(std::string_view line) {
  const std::size_t n = line.find_first_not_of(' ');
  return n == npos ? line.size() : n;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// A comment line: blanks, then "#".
bool is_comment_line(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at != npos && line[at] == '#';
}

// Where a comment starts in a line's tail: "#" after a blank (or at its
// start, when the tail follows a blank).
std::size_t comment_start(std::string_view s, bool after_blank) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '#' && (i == 0 ? after_blank : is_blank_char(s[i - 1]))) return i;
  return npos;
}

// What may follow a value on its line: blanks and a comment.
bool only_comment_after(std::string_view rest) {
  const std::string_view t = trim_blanks(rest);
  return t.empty() || (t.front() == '#' && (rest.empty() || is_blank_char(rest.front())));
}

// A colon that makes plain text a mapping: one followed by a blank, or last.
bool has_mapping_colon(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == ':' && (i + 1 == s.size() || is_blank_char(s[i + 1]))) return true;
  return false;
}

// The characters that cannot begin plain text; "-", "?" and ":" can when
// something other than a blank follows.
bool starts_with_indicator(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kAlways = ",[]{}#&*!|>'\"%@`";
  if (kAlways.find(s.front()) != npos) return true;
  if (s.front() == '-' || s.front() == '?' || s.front() == ':') return s.size() == 1 || is_blank_char(s[1]);
  return false;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class BlockReader {
 public:
  explicit BlockReader(std::string_view block) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = block.find('\n', start);
      std::string_view line = block.substr(start, end == npos ? npos : end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
      if (end == npos) break;
      start = end + 1;
    }
  }

  Result<FrontMatterEntries> read() {
    FrontMatterEntries entries;
    std::unordered_set<std::string_view> keys;
    // The first line is what follows the opening "---" on its line.
    if (!is_blank_line(lines_[0]) && !(is_blank_char(lines_[0].front()) && is_comment_line(lines_[0])))
      return fault(0, "text after the opening delimiter");
    for (i_ = 1; i_ < lines_.size();) {
      const std::string_view line = lines_[i_];
      if (is_blank_line(line) || is_comment_line(line)) {
        ++i_;
        continue;
      }
      if (is_blank_char(line.front())) return fault(i_, "an indented line outside a value");
      std::size_t colon = 0;
      while ((colon = line.find(':', colon)) != npos && colon + 1 < line.size() && !is_blank_char(line[colon + 1]))
        ++colon;
      if (colon == npos) return fault(i_, "a line that is not \"key: value\"");
      const std::string_view key = trim_blanks(line.substr(0, colon));
      if (key.empty() || starts_with_indicator(key) || comment_start(key, false) != npos)
        return fault(i_, "a key that is not plain text");
      if (!keys.insert(key).second) return fault(i_, "the key `" + std::string(key) + "` given twice");
      std::string_view rest = line.substr(colon + 1);
      const std::size_t at = rest.find_first_not_of(" \t");
      col_ = at == npos ? line.size() : colon + 1 + at;
      auto value = read_value();
      if (!value.ok()) return err(value.error());
      entries.push_back(FrontMatterEntry{std::string(key), std::move(*value)});
    }
    return entries;
  }

 private:
  // Line numbers count the opening delimiter's line as the first.
  static Error fault(std::size_t line, const std::string& what) {
    return err("line " + std::to_string(line + 1) + ": " + what);
  }

  // The value that starts at lines_[i_][col_]; i_ ends on the line after it.
  Result<FrontMatterValue> read_value() {
    const std::string_view tail = lines_[i_].substr(col_);
    FrontMatterValue v;
    if (tail.empty() || tail.front() == '#') {  // nothing, or a comment after the colon's blank
      ++i_;
      return v;
    }
    switch (tail.front()) {
      case '"':
      case '\'': {
        auto text = quoted();
        if (!text.ok()) return err(text.error());
        if (!only_comment_after(lines_[i_].substr(col_))) return fault(i_, "text after a quoted value");
        ++i_;
        v.kind = FrontMatterValue::Kind::text;
        v.text = std::move(*text);
        return v;
      }
      case '|':
      case '>':
        return block_scalar(tail.front() == '>');
      case '[':
      case '{':
        return flow_collection();
      default:
        break;
    }
    if (starts_with_indicator(tail)) return fault(i_, "a value that is not a single text");
    return plain();
  }

  // Plain text, continued on indented lines; a comment ends it.
  Result<FrontMatterValue> plain() {
    std::string_view first = lines_[i_].substr(col_);
    bool ended = false;
    if (const std::size_t c = comment_start(first, false); c != npos) {
      first = first.substr(0, c);
      ended = true;
    }
    first = trim_blanks(first);
    if (has_mapping_colon(first)) return fault(i_, "a colon and a blank inside plain text");
    std::string text(first);
    bool continued = false;
    ++i_;
    while (!ended) {
      std::size_t j = i_, empty = 0;
      while (j < lines_.size() && is_blank_line(lines_[j])) ++j, ++empty;
      if (j == lines_.size() || lines_[j].front() != ' ' || is_comment_line(lines_[j])) break;
      std::string_view more = trim_blanks(lines_[j]);
      if (const std::size_t c = comment_start(more, false); c != npos) {
        more = trim_blanks(more.substr(0, c));
        ended = true;
      }
      if (has_mapping_colon(more)) return fault(j, "a colon and a blank inside plain text");
      if (empty == 0)
        text += ' ';
      else
        text.append(empty, '\n');
      text.append(more);
      continued = true;
      i_ = j + 1;
    }
    FrontMatterValue v;
    if (!continued && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) return v;
    v.kind = FrontMatterValue::Kind::text;
    v.text = std::move(text);
    return v;
  }

  // Moves to the next line of a multi-line flow value, past blank lines
  // (counted); the line must be indented. False at the block's end or on a
  // line at the start of a line.
  bool next_flow_line(std::size_t& empty) {
    empty = 0;
    ++i_;
    while (i_ < lines_.size() && is_blank_line(lines_[i_])) ++i_, ++empty;
    if (i_ == lines_.size() || lines_[i_].front() != ' ') return false;
    col_ = lines_[i_].find_first_not_of(" \t");
    return true;
  }

  // A quoted text from the quote at lines_[i_][col_]; i_/col_ end past the
  // closing quote.
  Result<std::string> quoted() {
    const char q = lines_[i_][col_];
    const bool dq = q == '"';
    const std::size_t opened = i_;
    std::string out;
    std::size_t keep = 0;  // out's length up to what a line break does not trim
    ++col_;
    while (true) {
      const std::string_view line = lines_[i_];
      bool joined = false;
      while (col_ < line.size()) {
        const char c = line[col_];
        if (c == q) {
          if (!dq && col_ + 1 < line.size() && line[col_ + 1] == '\'') {
            out += '\'';
            col_ += 2;
            keep = out.size();
            continue;
          }
          ++col_;
          return out;
        }
        if (dq && c == '\\') {
          if (col_ + 1 == line.size()) {  // an escaped line break joins the lines
            joined = true;
            break;
          }
          if (auto st = escape(line, out); !st) return err(st.error());
          keep = out.size();
          continue;
        }
        out += c;
        ++col_;
        if (!is_blank_char(c)) keep = out.size();
      }
      if (!joined) out.resize(keep);
      std::size_t empty = 0;
      if (!next_flow_line(empty)) return fault(opened, "a quoted value that is not closed");
      if (joined)
        out.append(empty, '\n');
      else if (empty == 0)
        out += ' ';
      else
        out.append(empty, '\n');
      keep = out.size();
    }
  }

  // One escape of a double-quoted text at line[col_] ("\\" and more).
  Status escape(std::string_view line, std::string& out) {
    const char e = line[col_ + 1];
    col_ += 2;
    std::size_t digits = 0;
    switch (e) {
      case '0':
        out += '\0';
        return {};
      case 'a':
        out += '\a';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 't':
      case '\t':
        out += '\t';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'v':
        out += '\v';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 'e':
        out += '\x1b';
        return {};
      case ' ':
      case '"':
      case '/':
      case '\\':
        out += e;
        return {};
      case 'N':
        append_code_point(out, 0x85);
        return {};
      case '_':
        append_code_point(out, 0xA0);
        return {};
      case 'L':
        append_code_point(out, 0x2028);
        return {};
      case 'P':
        append_code_point(out, 0x2029);
        return {};
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return fault(i_, "an unknown escape in a quoted value");
    }
    if (col_ + digits > line.size()) return fault(i_, "a short escape in a quoted value");
    char32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char h = line[col_ + k];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return fault(i_, "an escape with a character that is not hexadecimal");
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    col_ += digits;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return fault(i_, "an escape of no character");
    append_code_point(out, cp);
    return {};
  }

  // A literal ("|") or folded (">") block from its header at lines_[i_][col_].
  Result<FrontMatterValue> block_scalar(bool folded) {
    const std::string_view header = lines_[i_].substr(col_ + 1);
    enum class Chomp { clip, strip, keep } chomp = Chomp::clip;
    std::size_t indent = 0, h = 0;
    for (; h < header.size() && h < 2; ++h) {
      const char c = header[h];
      if ((c == '-' || c == '+') && chomp == Chomp::clip)
        chomp = c == '-' ? Chomp::strip : Chomp::keep;
      else if (c >= '1' && c <= '9' && indent == 0)
        indent = static_cast<std::size_t>(c - '0');
      else
        break;
    }
    if (!only_comment_after(header.substr(h))) return fault(i_, "a block header with more after it");
    std::size_t j = i_ + 1;
    if (indent == 0) {
      std::size_t deepest_empty = 0, k = j;
      for (; k < lines_.size() && leading_spaces(lines_[k]) == lines_[k].size(); ++k)
        deepest_empty = std::max(deepest_empty, lines_[k].size());
      indent = k < lines_.size() ? leading_spaces(lines_[k]) : 0;
      if (indent == 0) {  // no text: the block holds only its line breaks
        i_ = k;
        FrontMatterValue v;
        v.kind = FrontMatterValue::Kind::text;
        if (chomp == Chomp::keep) v.text.assign(k - j, '\n');
        return v;
      }
      if (deepest_empty > indent) return fault(j, "a block whose first lines are indented deeper than its text");
    }
    // Empty lines from `j` on, as line breaks; `j` ends on the next other line.
    auto breaks = [&](std::size_t& at) {
      std::size_t n = 0;
      while (at < lines_.size()) {
        const std::string_view l = lines_[at];
        const std::size_t spaces = std::min(leading_spaces(l), indent);
        if (spaces != l.size()) break;
        ++n;
        ++at;
      }
      return n;
    };
    auto is_text_line = [&](std::size_t at) { return at < lines_.size() && leading_spaces(lines_[at]) >= indent; };
    std::string out;
    std::size_t pending = breaks(j);
    bool had_text = false;
    while (is_text_line(j)) {
      out.append(pending, '\n');
      const std::string_view text = lines_[j].substr(indent);
      const bool leading_non_blank = !text.empty() && !is_blank_char(text.front());
      out.append(text);
      had_text = true;
      ++j;
      pending = breaks(j);
      if (!is_text_line(j)) break;
      const std::string_view next = lines_[j].substr(indent);
      if (folded && leading_non_blank && !next.empty() && !is_blank_char(next.front())) {
        if (pending == 0) out += ' ';
      } else {
        out += '\n';
      }
    }
    if (had_text && chomp != Chomp::strip) out += '\n';
    if (chomp == Chomp::keep) out.append(pending, '\n');
    i_ = j;
    FrontMatterValue v;
    v.kind = FrontMatterValue::Kind::text;
    v.text = std::move(out);
    return v;
  }

  // A flow sequence or mapping, checked for balanced brackets and closed
  // quotes only: its content is never read.
  Result<FrontMatterValue> flow_collection() {
    FrontMatterValue v;
    v.kind = lines_[i_][col_] == '[' ? FrontMatterValue::Kind::sequence : FrontMatterValue::Kind::mapping;
    const std::size_t opened = i_;
    std::string open;  // the brackets not yet closed
    while (true) {
      const std::string_view line = lines_[i_];
      if (col_ >= line.size()) {
        std::size_t empty = 0;
        if (!next_flow_line(empty)) return fault(opened, "a flow value that is not closed");
        continue;
      }
      const char c = line[col_];
      const char before = col_ == 0 ? ' ' : line[col_ - 1];
      if (c == '[' || c == '{') {
        open += c;
      } else if (c == ']' || c == '}') {
        if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return fault(i_, "a bracket that closes none");
        open.pop_back();
        if (open.empty()) {
          if (!only_comment_after(line.substr(col_ + 1))) return fault(i_, "text after a flow value");
          ++i_;
          return v;
        }
      } else if ((c == '"' || c == '\'') && std::string_view("[{,: \t").find(before) != npos) {
        auto skipped = quoted();  // moves past the closing quote
        if (!skipped.ok()) return err(skipped.error());
        continue;
      } else if (c == '#' && is_blank_char(before)) {
        col_ = line.size();  // a comment to the line's end
        continue;
      }
      ++col_;
    }
  }

  std::vector<std::string_view> lines_;
  std::size_t i_ = 0;    // the current line
  std::size_t col_ = 0;  // the current byte of it
};

// Whether the code point cannot stand in plain text, or must be escaped in
// quoted text: controls, line and paragraph separators, the byte-order mark.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

bool reads_back_plain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return false;
  if (!unicode::is_valid_utf8(text) || starts_with_indicator(text)) return false;
  if (has_mapping_colon(text) || comment_start(text, false) != npos) return false;
  if (unicode::trim(text).size() != text.size()) return false;
  bool plain = true;
  // (A no-break space inside plain text is text; the trim above keeps it off the ends.)
  for_each_code_point(text, [&](char32_t cp, std::string_view) { plain = plain && (!needs_escape(cp) || cp == 0xA0); });
  return plain;
}

}  // namespace

Result<FrontMatterEntries> read_front_matter(std::string_view block) { return BlockReader(block).read(); }

const FrontMatterValue* front_matter_value(const FrontMatterEntries& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

std::string front_matter_text(std::string_view text) {
  if (reads_back_plain(text)) return std::string(text);
  std::string out = "\"";
  for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\b':
        out += "\\b";
        return;
      default:
        break;
    }
    // An ill-formed byte stays as it is: the reader gives it back unchanged.
    if (cp == 0xFFFD || !needs_escape(cp)) {
      out.append(bytes);
      return;
    }
    char escaped[12];
    if (cp <= 0xFF)
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(cp));
    else
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
    out += escaped;
  });
  return out + "\"";
}

}  // namespace dovize::memory
