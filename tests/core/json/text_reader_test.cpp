#include "core/json/text_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/errors.hpp"
#include "core/json/record.hpp"

namespace dovize::json {
namespace {

// Reads a whole document as a raw value (every container counted).
Result<nlohmann::ordered_json> read_raw(std::string_view text) { return from_text<nlohmann::ordered_json>(text); }

std::string error_of(std::string_view text) {
  auto r = read_raw(text);
  return r.ok() ? std::string("<ok>") : r.error();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(TextReader, SyntaxErrorsCarryTheirPlace) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \n x", "trailing characters at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[x]", "expected value at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[\"ab", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\qb\"]", "invalid escape at line 1 column 4"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\xC3\x28\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      // Every escape must name a Unicode scalar value; the fault is placed at
      // its backslash, and nothing after it is looked at.
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"[\"ab\\uDFFFc\"]", "lone leading surrogate in hex escape at line 1 column 5"},
      {"[\"\\udc00\\q\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"[\"\\ud800\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"[\"\\ud800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"[\"\\ude00\\ud83d\"]", "lone leading surrogate in hex escape at line 1 column 3"},
      {"{\"k\\udc00\":1}", "lone leading surrogate in hex escape at line 1 column 4"},
      {"{\"a\":1,\n \"b\":\"\\udfff\"}", "lone leading surrogate in hex escape at line 2 column 7"},
      // Literals: a whole one is taken, whatever follows is the structure's.
      {"[nul]", "expected ident at line 1 column 5"},
      {"[nulL]", "expected ident at line 1 column 5"},
      {"[nullx]", "expected `,` or `]` at line 1 column 6"},
      {"[truefalse]", "expected `,` or `]` at line 1 column 6"},
      {"{\"a\":falsy}", "expected ident at line 1 column 10"},
      {"nulll", "trailing characters at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[fals", "EOF while parsing a value at line 1 column 5"},
      {"[null", "EOF while parsing a list at line 1 column 5"},
      // Raw surrogate bytes are ill-formed UTF-8, not an escape fault.
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xED\xB0\x80\"]", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
  }
  // An embedded NUL byte is not the end of the text.
  EXPECT_EQ(error_of(std::string_view("{}\0", 3)), "trailing characters at line 1 column 3");
  EXPECT_EQ(error_of(std::string_view("[1\0]", 4)), "expected `,` or `]` at line 1 column 3");
}

TEST(TextReader, ValidTextsRoundTrip) {
  auto r = read_raw(" {\"b\":[1,-2,3.5,1e2,\"x\\u00e9\\ud83d\\ude00\",true,false,null],\"a\":{}} \n\t");
  ASSERT_TRUE(r.ok()) << r.error();
  TextWriter w;
  w.value(*r);
  EXPECT_EQ(w.str(), "{\"b\":[1,-2,3.5,100.0,\"x\xC3\xA9\xF0\x9F\x98\x80\",true,false,null],\"a\":{}}");
}

std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(TextReader, NestingLimitCountsOpenLevels) {
  // Counted: 127 open levels pass, the 128th fails at its bracket.
  EXPECT_TRUE(read_raw(nested_arrays(127)).ok());
  EXPECT_EQ(error_of(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(read_raw("{\"k\":" + nested_arrays(126) + "}").ok());
  EXPECT_EQ(error_of("{\"k\":" + nested_arrays(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

struct Skipper {
  std::optional<bool> a;
  bool operator==(const Skipper&) const = default;
};
const Record<Skipper>& describe_json(Tag<Skipper>) {
  static const Record<Skipper> r{"Skipper", field("a", &Skipper::a)};
  return r;
}

struct Listed {
  std::string name;
  std::vector<nlohmann::ordered_json> items;
  bool operator==(const Listed&) const = default;
};
const Record<Listed>& describe_json(Tag<Listed>) {
  static const Record<Listed> r{"Listed", field("name", &Listed::name), field("items", &Listed::items, kOrDefault)};
  return r;
}

// A list of `n` small objects: a few thousand tokens, several blocks of the
// reader's token store.
std::string many_objects(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) text += (i ? ",{\"x\":[" : "{\"x\":[") + std::to_string(i) + ",\"s\\n\",null]}";
  return text + "]";
}

TEST(TextReader, TokensOfOpenContainersOutliveTheValuesReadInThem) {
  // The map codec takes each key's text after reading its value, and the
  // record engine places a missing field after its closing bracket: what
  // was read inside a value that has closed is given back, and these stay.
  const std::string big = many_objects(3000);
  const auto tree = nlohmann::ordered_json::parse(big);
  const std::string text = "{\"plain\":" + big + ",\"esc\\\"aped\":" + big + ",\"last\":{\"k\":" + big +
                           ",\"k2\":" + big + "},\"after\":true}";
  auto r = from_text<std::map<std::string, nlohmann::ordered_json>>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->at("plain"), tree);
  EXPECT_EQ(r->at("esc\"aped"), tree);
  EXPECT_EQ(r->at("last").at("k"), tree);
  EXPECT_EQ(r->at("last").at("k2"), tree);
  EXPECT_EQ(r->at("after"), true);
  auto nested = from_text<std::map<std::string, std::map<std::string, nlohmann::ordered_json>>>(
      "{\"outer\":{\"a\":" + big + ",\"b\":1},\"second\":{}}");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested->at("outer").at("a"), tree);
  EXPECT_EQ(nested->at("outer").at("b"), 1);
  EXPECT_TRUE(nested->at("second").empty());
  const std::string unnamed = "{\"items\":" + big + "}";
  EXPECT_EQ(from_text<Listed>(unnamed).error(),
            "missing field `name` at line 1 column " + std::to_string(unnamed.size()));
  EXPECT_EQ(from_text<Listed>("{\"name\":\"n\",\"items\":" + big + ",\"name\":\"m\"}").error(),
            "duplicate field `name` at line 1 column " + std::to_string(27 + big.size()));
}

TEST(TextReader, EscapesOfScalarValuesAreDecoded) {
  auto r = read_raw(R"(["\ud7ff\ue000\uffff\ud800\udc00\udbff\udfff\u0000"])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].get<std::string>(),
            std::string("\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\0", 18));
}

TEST(TextReader, StringsAreTakenAsTheyStandOrDecoded) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"(["plain text"])", "plain text"},
      {R"(["a\"b\\c\/d\be\ff\ng\rh\ti"])", "a\"b\\c/d\be\ff\ng\rh\ti"},
      {"[\"\xE4\xB8\xAD\\n\xE6\x96\x87 after eight bytes \xC3\xA9\"]",
       "\xE4\xB8\xAD\n\xE6\x96\x87 after eight bytes \xC3\xA9"},
      {R"(["one \n and one \u00e9"])", "one \n and one \xC3\xA9"},
      {R"([""])", ""},
      {R"(["\\"])", "\\"},
  };
  for (const auto& c : cases) {
    auto r = read_raw(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ((*r)[0].get<std::string>(), c.want) << c.text;
  }
  auto keyed = read_raw(R"({"k\"ey":1,"plain":2})");
  ASSERT_TRUE(keyed.ok()) << keyed.error();
  EXPECT_EQ(keyed->dump(), R"({"k\"ey":1,"plain":2})");
  // Faults after an escape are still placed at their byte.
  EXPECT_EQ(error_of("[\"a\\nb\x01\"]"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7");
  EXPECT_EQ(error_of("[\"ab\\n\xFF\"]"), "invalid unicode code point at line 1 column 7");
  EXPECT_EQ(error_of("[\"abcdefghij\\n\xC3\x28\"]"), "invalid unicode code point at line 1 column 15");
  EXPECT_EQ(error_of("[\"ab\\"), "invalid escape at line 1 column 5");
}

TEST(TextReader, SkippedValuesAreNotCountedButMustBeWellFormed) {
  auto deep = "{\"unknown\":" + nested_arrays(5000) + ",\"a\":true}";
  auto r = from_text<Skipper>(deep);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->a, true);
  EXPECT_EQ(from_text<Skipper>("{\"unknown\":[1,{\"x\":}],\"a\":true}").error(), "expected value at line 1 column 20");
  EXPECT_EQ(from_text<Skipper>(R"({"unknown":["x\udc00y"],"a":true})").error(),
            "lone leading surrogate in hex escape at line 1 column 15");
  EXPECT_EQ(from_text<Skipper>(R"({"\udc00":1,"a":true})").error(),
            "lone leading surrogate in hex escape at line 1 column 3");
}

TEST(TextReader, MinusZeroIsTheIntegerZero) {
  auto r = read_raw("[-0,0,-1,-0.0]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_EQ((*r)[0], (*r)[1]);
  EXPECT_TRUE((*r)[2].is_number_integer());
  EXPECT_TRUE((*r)[3].is_number_float());
  EXPECT_EQ(from_text<std::uint32_t>("-0").value(), 0u);
  EXPECT_EQ(from_text<std::int8_t>("-0").value(), 0);
}

TEST(TextReader, NumbersKeepTheirKind) {
  auto r = read_raw("[0,18446744073709551615,18446744073709551616,-9223372036854775808,-1.5e-7,1e400]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "number out of range at line 1 column 75");
  auto ok = read_raw("[0,18446744073709551615,18446744073709551616,-9223372036854775808,-1.5e-7]");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE((*ok)[1].is_number_unsigned());
  EXPECT_TRUE((*ok)[2].is_number_float());
  EXPECT_TRUE((*ok)[3].is_number_integer());
}

// A zero written with an exponent past the double range is zero, read or
// skipped; a non-zero one stays out of range, and the fault keeps its place.
TEST(TextReader, ZeroWithAHugeExponentIsZero) {
  auto r = read_raw(R"([0e309,0.0e400,-0.000E+99999,0e-400,{"a":0E310}])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"([0.0,0.0,-0.0,0.0,{"a":0.0}])");
  auto skipped = from_text<Skipper>(R"({"x":[0e309,{"y":0.0e400}],"z":[1,0e999],"a":true})");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->a, true);
  EXPECT_EQ(read_raw("[0e309,1e309]").error(), "number out of range at line 1 column 8");
  EXPECT_EQ(read_raw("[0e309,0.1e400]").error(), "number out of range at line 1 column 8");
  EXPECT_EQ(from_text<Skipper>(R"({"x":[0e309,"0e309",10e309]})").error(), "number out of range at line 1 column 21");
}

TEST(Errors, FloatsAreWrittenInShortestForm) {
  EXPECT_EQ(format_float(3.0), "3.0");
  EXPECT_EQ(format_float(0.1), "0.1");
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(1e20), "1e20");
  EXPECT_EQ(format_float(1e16), "1e16");
  EXPECT_EQ(format_float(1e15), "1000000000000000.0");
  EXPECT_EQ(format_float(123.456), "123.456");
  EXPECT_EQ(format_float(0.0001), "0.0001");
  EXPECT_EQ(format_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_float(18446744073709551616.0), "1.8446744073709552e19");
  EXPECT_EQ(describe_string("a\"b\\c\nd"), "string \"a\\\"b\\\\c\\nd\"");
}

}  // namespace
}  // namespace dovize::json
