#include "core/json/text_writer.hpp"

#include <gtest/gtest.h>

namespace dovize::json {
namespace {

void sample(TextWriter& w) {
  w.begin_object();
  w.key("a");
  w.integer(-1);
  w.key("b");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.key("d");
  w.string("x");
  w.end_object();
  w.key("e");
  w.number(0.5);
  w.end_object();
}

TEST(TextWriter, CompactHasNoWhiteSpace) {
  TextWriter w(Style::kCompact);
  sample(w);
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[true,null,{},[]],"c":{"d":"x"},"e":0.5})");
}

TEST(TextWriter, PrettyUsesTwoSpacesAndNoTrailingNewline) {
  TextWriter w(Style::kPretty);
  sample(w);
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": -1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"x\"\n"
            "  },\n"
            "  \"e\": 0.5\n"
            "}");
}

TEST(TextWriter, IllFormedUtf8IsWrittenWithReplacementCharacters) {
  // Encoded surrogates, a stray continuation byte, a cut-off sequence and an
  // overlong form: each bad part becomes U+FFFD, in strings and keys alike.
  const std::string bad = "a\xED\xB0\x80" "b\x80" "c\xE2\x82" "d\xC0\xAF";
  const std::string fixed = "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFDd\uFFFD\uFFFD";
  TextWriter w;
  w.begin_object();
  w.key(bad);
  w.string(bad);
  w.end_object();
  EXPECT_EQ(w.str(), "{\"" + fixed + "\":\"" + fixed + "\"}");
  TextWriter ok;
  ok.string("\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ok.str(), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(TextWriter, StringsUseTheJsonEscapesOnly) {
  TextWriter w;
  w.string(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0z\xC3\xA9", 18));
  EXPECT_EQ(w.str(), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000z\xC3\xA9\"");
}

TEST(TextWriter, NonFiniteNumbersAreNull) {
  TextWriter w;
  w.begin_array();
  w.number(std::numeric_limits<double>::infinity());
  w.number(1.0);
  w.number(1e300);
  w.end_array();
  EXPECT_EQ(w.str(), "[null,1.0,1e300]");
}

}  // namespace
}  // namespace dovize::json
