/*
 * Checks base64 in both directions. A table of pairs goes through both encoding overloads, the
 * length function and the decoder, so each pair must agree on all four. A second table holds texts
 * the decoder must refuse, with the offset it reports for each.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dovize;

TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 3 keeps the zero byte, where a bare literal would end.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {std::string("\xff\xfe\x00", 3), "//4A"},
                        {"\xfb\xff\xfe", "+//+"}};
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data());
    EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(p, c.in.size())), c.out) << c.in;
    EXPECT_EQ(base64_encode(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(base64_length(c.in.size()), c.out.size());
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
  // No line breaks in a long input, and it comes back whole.
  const std::vector<std::uint8_t> long_input(1000, 0xAB);
  const auto text = base64_encode(long_input);
  EXPECT_EQ(text.size(), base64_length(1000));
  EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
  // 1000 is 333 * 3 + 1, so one byte is left over: 0xAB splits into 101010 and 110000, giving "qw"
  // and two pads.
  EXPECT_EQ(text.substr(text.size() - 4), "qw==");
  EXPECT_EQ(base64_decode(text), std::string(1000, '\xAB'));
}

TEST(Base64, DecodingIsStrictAndNamesWhereItStopped) {
  struct Case {
    const char* text;
    std::size_t bad_at;
  };
  const Case cases[] = {{"QQ", 2}, {"QQ=", 3}, {"not base64!", 3}, {"QUJD\nRA==", 4}, {"QUJD RA==", 4}};
  for (const auto& c : cases) {
    // 99 is no offset in the table, so a decoder that leaves it unset fails the check.
    std::size_t bad_at = 99;
    EXPECT_EQ(base64_decode(c.text, &bad_at), std::nullopt) << c.text;
    EXPECT_EQ(bad_at, c.bad_at) << c.text;
  }
  EXPECT_EQ(base64_decode("Q==="), std::nullopt);
  EXPECT_EQ(base64_decode("QUJD"), "ABC");
}
