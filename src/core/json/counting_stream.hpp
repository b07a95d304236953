// The text reader's cursor for RapidJSON (private to core/json/text_reader.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/text_reader.hpp"

namespace dovize::json::detail {

constexpr std::size_t kNone = std::string_view::npos;

// The reader's cursor over the text, for RapidJSON: counts lines while it is
// read, and takes what the parser decodes.
//
// The parser runs in its in-situ mode, which hands every decoded string to
// the stream's output side (PutBegin/Put/PutEnd) instead of its own stack.
// Nothing is written into the text. While checking, the stream only notes
// whether the decoded bytes are the source bytes (no escape met), in which
// case the string is taken straight from the source; a string with escapes
// is decoded again, into `out`, when its text is asked for.
struct CountingStream {
  using Ch = char;
  const char* begin;
  const char* p;
  const char* end;
  std::size_t line = 1;
  const char* line_start;
  std::string* out = nullptr;  // decoding: where the string's bytes go
  // Output side of the string being read.
  const char* put_begin = nullptr;
  std::size_t put_count = 0;
  bool put_in_source = true;
  unsigned char last_put = 0;
  // Offset of the backslash of a \u escape that named a lone trailing
  // surrogate (U+DC00..U+DFFF), which the parser lets through; once set the
  // stream reads as ended, so the parse stops right there.
  std::size_t lone_surrogate_at = kNone;

  // The exponent digits the parser is not shown: those after the first of a
  // number whose value is zero ("0e309", "-0.000E+400"), as [from, to)
  // offsets in order. RapidJSON refuses a positive exponent above 308 whatever
  // the digits before it, so such a zero would read as out of range; with a
  // one-digit exponent it reads, and the number's text (taken from the source
  // by offsets) still spans it whole. Empty until a number was refused.
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  std::size_t next_hidden = 0;
  bool hidden_scanned = false;

  explicit CountingStream(std::string_view text)
      : begin(text.data()), p(text.data()), end(text.data() + text.size()), line_start(text.data()) {}
  bool stopped() const { return p == end || lone_surrogate_at != kNone; }
  Ch Peek() const { return stopped() ? '\0' : *p; }
  Ch Take() {
    if (stopped()) return '\0';
    char c = *p++;
    if (c == '\n') {
      ++line;
      line_start = p;
    }
    if (next_hidden < hidden.size()) pass_hidden();
    return c;
  }
  // Takes a bracket, colon or comma that Peek() has shown: never a line
  // break, and never within a number, where hidden digits lie.
  void step() { ++p; }
  void pass_hidden() {
    const std::size_t at = Tell();
    while (next_hidden < hidden.size() && hidden[next_hidden].first < at) ++next_hidden;
    if (next_hidden < hidden.size() && hidden[next_hidden].first == at) p = begin + hidden[next_hidden++].second;
  }
  std::size_t Tell() const { return static_cast<std::size_t>(p - begin); }
  // The reader refuses texts of 4 GiB or more, so every place fits a Mark.
  Mark mark() const {
    return Mark{static_cast<std::uint32_t>(Tell()), static_cast<std::uint32_t>(line),
                static_cast<std::uint32_t>(line_start - begin)};
  }
  void seek(const Mark& m) {
    p = begin + m.offset;
    line = m.line;
    line_start = begin + m.line_start;
    if (!hidden.empty()) {
      next_hidden = static_cast<std::size_t>(
          std::lower_bound(hidden.begin(), hidden.end(), std::make_pair(std::size_t{m.offset}, std::size_t{0})) -
          hidden.begin());
    }
  }
  // After the parser refused the number at `offset` as too big: whether it
  // is a zero whose exponent is now hidden, so that reading it again passes.
  // The whole text is scanned for such numbers once, at the first refusal.
  bool hides_zero_exponent_of(std::size_t offset) {
    if (!hidden_scanned) {
      hidden_scanned = true;
      scan_zero_exponents();
    }
    const std::size_t exponent_end = number_end(offset);
    return std::any_of(hidden.begin(), hidden.end(),
                       [&](const auto& h) { return h.first > offset && h.second == exponent_end; });
  }
  std::size_t number_end(std::size_t i) const {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    while (i < n && std::strchr("0123456789+-.eE", begin[i]) != nullptr && begin[i] != '\0') ++i;
    return i;
  }
  void scan_zero_exponents() {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    auto digit = [&](std::size_t i) { return i < n && begin[i] >= '0' && begin[i] <= '9'; };
    bool in_string = false;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = begin[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
        continue;
      }
      if (c != '-' && !digit(i)) continue;
      // A number starts here (nothing of a number stands before it).
      std::size_t j = i + (c == '-' ? 1 : 0);
      bool zero = j < n && begin[j] == '0' && !digit(j + 1);
      while (digit(j)) ++j;
      if (j < n && begin[j] == '.') {
        ++j;
        for (; digit(j); ++j) zero = zero && begin[j] == '0';
      }
      if (zero && j < n && (begin[j] == 'e' || begin[j] == 'E')) {
        ++j;
        if (j < n && begin[j] == '+') ++j;
        if (digit(j)) {
          const std::size_t first = j;
          while (digit(j)) ++j;
          if (j > first + 1) hidden.emplace_back(first + 1, j);
        }
      }
      i = number_end(j) - 1;
    }
    next_hidden = 0;
    const std::size_t here = Tell();
    while (next_hidden < hidden.size() && hidden[next_hidden].first < here) ++next_hidden;
  }
  Ch* PutBegin() {
    put_begin = p;
    put_count = 0;
    put_in_source = true;
    last_put = 0;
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
    if (put_in_source && !(p == put_begin + put_count + 1 && p[-1] == c)) put_in_source = false;
    if (out != nullptr) out->push_back(c);
    ++put_count;
  }
  void Flush() {}
  std::size_t PutEnd(Ch*) { return put_count; }
};

}  // namespace dovize::json::detail
