#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

namespace dovize::unicode {
namespace {

TEST(Unicode, TrimRemovesWhiteSpacePropertyOnly) {
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  ", "", "", ""},
      {" \t\n\v\f\rab c\r\n", "ab c", "ab c\r\n", " \t\n\v\f\rab c"},
      // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 NEL
      {"\u3000\u00a0x\u2028\u0085", "x", "x\u2028\u0085", "\u3000\u00a0x"},
      // U+200B zero width space and U+FEFF are not White_Space
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u2009\u4f60\u597d\u2009", "\u4f60\u597d", "\u4f60\u597d\u2009", "\u2009\u4f60\u597d"},
      // An ill-formed byte is kept and stops trimming.
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank(" a"));
  EXPECT_TRUE(is_white_space(U'\u1680'));
  EXPECT_FALSE(is_white_space(U'\u200b'));
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_lower("HeLLo WORLD"), "hello world");
  EXPECT_EQ(to_lower("\u00c4\u00d6\u00dc"), "\u00e4\u00f6\u00fc");
  // U+0130 lowers to two code points: i + combining dot above.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  // Final sigma.
  EXPECT_EQ(to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(to_lower("\u4f60\u597dABC"), "\u4f60\u597dabc");
  EXPECT_EQ(to_upper("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(fold_case("Stra\u00dfe"), fold_case("STRASSE"));
  EXPECT_EQ(ascii_lower("\u00c4BC"), "\u00c4bc");
  EXPECT_EQ(to_lower(""), "");
}

// ICU's own lower case of the root locale, the reference.
std::string icu_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  return out;
}

// Lower case takes a quicker road for most text: every code point, alone
// and between others, and the texts whose mapping has context or more than
// one code point, lower exactly as ICU lowers them.
TEST(Unicode, LowerCaseIsIcusForEveryCodePoint) {
  std::size_t differ = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    std::string one;
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool failed = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, c, failed);
    ASSERT_FALSE(failed);
    one.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    const std::string framed = "A" + one + "\u4f60" + one + "z";
    if (to_lower(one) != icu_lower(one) || to_lower(framed) != icu_lower(framed)) {
      ADD_FAILURE() << "U+" << std::hex << c;
      if (++differ > 10) break;
    }
  }
  for (std::string_view text : {"\u039f\u0394\u039f\u03a3 \u03a3A\u03a3 A\u03a3\u0301b", "\u0130stanbul \u0130I",
                                "\u4f60\u597d ABC \u2014 \u00c4\u00d6\u00dc", "bad \xff\xfe byte \xe4\xbd", ""})
    EXPECT_EQ(to_lower(text), icu_lower(text)) << text;
}

TEST(Unicode, Utf8ValidityAndCounts) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t code_points, utf16;
  };
  const Case cases[] = {
      {"", true, 0, 0},
      {"abc", true, 3, 3},
      {"\u00e9\u4f60", true, 2, 2},
      {"\U0001f600x", true, 2, 3},
      {std::string("a\0b", 3), true, 3, 3},
      {"\xc3", false, 1, 1},              // truncated
      {"\xc0\xaf", false, 2, 2},          // overlong
      {"\xed\xa0\x80", false, 3, 3},      // surrogate
      {"\xf4\x90\x80\x80", false, 4, 4},  // above U+10FFFF
      {"\xff", false, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(code_point_count(c.in), c.code_points) << c.in;
    EXPECT_EQ(utf16_length(c.in), c.utf16) << c.in;
  }
}

TEST(Unicode, Utf8LeadLengthsOfEveryByte) {
  for (int v = 0; v < 256; ++v) {
    const auto lead = static_cast<unsigned char>(v);
    // The length of the shortest well-formed character the byte can begin, found by trying every
    // second byte with continuation bytes after it; 0 when there is none.
    std::size_t well_formed = 0;
    for (std::size_t n = 1; n <= 4 && well_formed == 0; ++n)
      for (int second = 0x80; second <= 0xBF && well_formed == 0; ++second) {
        std::string s(1, static_cast<char>(lead));
        if (n > 1) s += static_cast<char>(second);
        s.resize(n, '\x80');
        if (is_valid_utf8(s)) well_formed = n;
      }
    const std::size_t by_bits = lead < 0x80   ? 1
                                : lead < 0xC0 ? 0
                                : lead < 0xE0 ? 2
                                : lead < 0xF0 ? 3
                                : lead < 0xF8 ? 4
                                              : 0;
    const std::size_t step = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    EXPECT_EQ(utf8_well_formed_lead_length(lead), well_formed) << v;
    EXPECT_EQ(utf8_lead_length(lead), by_bits) << v;
    EXPECT_EQ(utf8_lead_step(lead), step) << v;
  }
}

TEST(Unicode, TakeCodePointsNeverSplitsACharacter) {
  EXPECT_EQ(take_code_points("\u4f60\u597d\U0001f600!", 0), "");
  EXPECT_EQ(take_code_points("\u4f60\u597d\U0001f600!", 2), "\u4f60\u597d");
  EXPECT_EQ(take_code_points("\u4f60\u597d\U0001f600!", 3), "\u4f60\u597d\U0001f600");
  EXPECT_EQ(take_code_points("ab", 10), "ab");
}

TEST(Unicode, Utf8PrefixEndsOnACharacterBoundary) {
  const std::string text = "a\u4f60\U0001f600";  // 1 + 3 + 4 bytes
  const struct {
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "a\u4f60"}, {7, "a\u4f60"}, {8, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(text, c.max), c.want) << c.max;
  // Only continuation bytes are backed over: a stray lead byte is cut as it stands.
  EXPECT_EQ(utf8_prefix("ab\xe4\xbd", 3), "ab");
  EXPECT_EQ(utf8_prefix("a\xe4"
                        "b",
                        2),
            "a\xe4");
  EXPECT_EQ(utf8_prefix("\x80\x80\x80", 2), "");
}

TEST(Unicode, Utf16RoundTripAndReplacement) {
  EXPECT_EQ(to_utf16("a\U0001f600"), u"a\U0001f600");
  EXPECT_EQ(from_utf16(u"\u4f60\U0001f600"), "\u4f60\U0001f600");
  EXPECT_EQ(to_utf16("a\xff"), u"a\ufffd");
  EXPECT_EQ(from_code_point(U'\u00e9'), "\u00e9");
  EXPECT_EQ(from_code_point(0xD800), "\ufffd");
}

// Texts past 2 GiB: sizes and offsets are full-width. The text is a sparse
// mapping (pages of zero bytes that take no memory) with a few bytes set
// near its end, past the 32-bit range.
TEST(Unicode, TextsPastTwoGibibytes) {
  constexpr std::size_t kSize = (std::size_t{1} << 31) + 4096 * 3;
  void* map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no 2 GiB mapping on this machine";
  char* bytes = static_cast<char*>(map);
  std::string_view text(bytes, kSize);
  EXPECT_TRUE(is_valid_utf8(text));
  bytes[kSize - 100] = '\xFF';  // a bad byte past 2 GiB
  EXPECT_FALSE(is_valid_utf8(text));
  bytes[kSize - 100] = 'a';
  bytes[kSize - 2] = ' ';
  bytes[kSize - 1] = '\n';
  EXPECT_EQ(trim_end(text).size(), kSize - 2);
  EXPECT_EQ(take_code_points(text, 3).size(), 3u);
  EXPECT_EQ(trim_start(text.substr(0, 5)).size(), 5u);
  ::munmap(map, kSize);
}

}  // namespace
}  // namespace dovize::unicode
