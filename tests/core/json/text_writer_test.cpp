#include "core/json/text_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/record.hpp"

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
  const std::string bad =
      "a\xED\xB0\x80"
      "b\x80"
      "c\xE2\x82"
      "d\xC0\xAF";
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

// The string scans take eight bytes at a time: every byte that needs an
// escape or a UTF-8 check, at every place of a word and across the word's
// end, is found; the reader takes back what was written, and its place
// for a control character (other than a line break) counts the bytes
// before it.
TEST(TextWriter, EscapesAreFoundAtEveryPlaceOfAWord) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\x7f",
                                  "\xC3\xA9",
                                  "\xE4\xB8\xAD\xE6\x96\x87",
                                  "\xF0\x9F\x98\x80"};
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c < 0x20)
        out += c == 0 ? "\\u0000" : "\\u001f";
      else
        out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
      TextWriter w;
      w.begin_array();
      w.string(text);
      w.end_array();
      EXPECT_EQ(w.str(), "[" + reference(text) + "]") << "at " << at;
      auto back = from_text<nlohmann::ordered_json>(w.str());
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ((*back)[0].get<std::string>(), text) << "at " << at;
      if (special.size() == 1 && static_cast<unsigned char>(special[0]) < 0x20 && special != "\n") {
        auto raw = from_text<nlohmann::ordered_json>("[\"" + text + "\"]");
        ASSERT_FALSE(raw.ok());
        EXPECT_NE(raw.error().find("column " + std::to_string(at + 3)), std::string::npos) << raw.error();
      }
    }
  }
}

// Containers `depth` levels deep (arrays and objects by turns), the
// innermost a list of strings of every length up to `longest`.
nlohmann::ordered_json nested(int depth, int longest) {
  auto inner = nlohmann::ordered_json::array();
  for (int n = 0; n <= longest; ++n) inner.push_back(std::string(static_cast<std::size_t>(n), 'a' + n % 26));
  for (int level = 0; level < depth; ++level) {
    auto outer = level % 2 ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
    if (level % 2) {
      outer["k" + std::to_string(level)] = std::move(inner);
      outer["after"] = level;
      outer["empty"] = nlohmann::ordered_json::object();
    } else {
      outer.push_back(level);
      outer.push_back(std::move(inner));
      outer.push_back(nlohmann::ordered_json::array());
    }
    inner = std::move(outer);
  }
  return inner;
}

TEST(TextWriter, TextIsTheTreeDumpAtEveryDepthAndLength) {
  // Indentation past the prepared levels, and a text that outgrows its
  // room many times over.
  for (int depth : {0, 1, 2, 7, 125, 126, 127, 128, 129, 300}) {
    const auto tree = nested(depth, 300);
    TextWriter pretty(Style::kPretty);
    pretty.value(tree);
    EXPECT_EQ(pretty.str(), tree.dump(2)) << "depth " << depth;
    EXPECT_EQ(pretty.take(), tree.dump(2)) << "depth " << depth;
    TextWriter compact(Style::kCompact);
    compact.value(tree);
    EXPECT_EQ(compact.str(), tree.dump()) << "depth " << depth;
  }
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
