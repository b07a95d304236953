/*
 * Checks percent and form decoding side by side, then that form encoding can be undone. The two
 * decoders differ only in a literal "+", which form decoding turns into a space.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/form_encoding.hpp"

namespace {

struct DecodeCase {
  std::string in;
  std::string percent;  // percent_decode
  std::string form;     // form_urldecode
};

// In "%%41" the first "%" has no two hex digits behind it, so it stays and decoding goes on at the
// next byte, where "%41" gives "A".
TEST(FormEncoding, DecodesEscapesAndKeepsWhatIsNotOne) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b%2fc", "a b/c", "a b/c"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},         // a decoded "+" is a plus in both
      {"%zz%4", "%zz%4", "%zz%4"},  // broken escapes stay
      {"100%", "100%", "100%"},
      {"%%41", "%A", "%A"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%ff", "\xff", "\xff"},  // no UTF-8 check here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dovize::percent_decode(c.in), c.percent) << c.in;
    EXPECT_EQ(dovize::form_urldecode(c.in), c.form) << c.in;
  }
}

TEST(FormEncoding, FormEncodingRoundTrips) {
  const std::string text = "a b+c/é*-._~%";
  // "é" is two UTF-8 bytes, each escaped by itself.
  EXPECT_EQ(dovize::form_urlencode(text), "a+b%2Bc%2F%C3%A9*-._%7E%25");
  EXPECT_EQ(dovize::form_urldecode(dovize::form_urlencode(text)), text);
}

}  // namespace
