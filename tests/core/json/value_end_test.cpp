// Where a value ends, read from its brackets and strings: in one text and in
// pieces that cut it anywhere.
#include "core/json/value_end.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace dovize::json {
namespace {

constexpr std::size_t kNone = ValueEndScan::npos;

struct Case {
  std::string text;
  std::size_t at;
  std::size_t end;  // kNone: cut short or closing more than it opened
  bool overclosed;
};

const Case kCases[] = {
    {R"({})", 0, 2, false},
    {R"({"a":[1,{"b":[]}],"c":{}} ,{"next":1})", 0, 25, false},
    {R"([[],[[]]] ])", 0, 9, false},
    {R"(  {"x":1})", 2, 9, false},
    {R"("plain" : 1)", 0, 7, false},
    {R"("say \"hi\"", 2)", 0, 12, false},
    {R"("a\\" tail")", 0, 5, false},
    {R"({"k":"}]{[ \" ]}"} x)", 0, 18, false},
    {R"({"k":"\\"})", 0, 10, false},
    {R"({"a":[1,2})", 0, kNone, false},
    {R"({"a":"cut)", 0, kNone, false},
    {R"({"a":"ends in \)", 0, kNone, false},
    {R"("never closed)", 0, kNone, false},
    {R"({"a":1}]})", 0, 7, false},
    {R"(]{})", 0, kNone, true},
    {R"(x]})", 0, kNone, true},
    {"", 0, kNone, false},
};

TEST(ValueEnd, EndsTheValueThatOpensAtTheGivenPlace) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_end(c.text, c.at), c.end);
    ValueEndScan scan;
    EXPECT_EQ(scan.scan(c.text, c.at), c.end);
    EXPECT_EQ(scan.overclosed(), c.overclosed);
  }
}

// A file read a piece at a time: every cut gives the same end, counted from
// the piece it falls in.
TEST(ValueEnd, ReadInPiecesEndsWhereTheWholeTextDoes) {
  for (const Case& c : kCases) {
    for (std::size_t cut = c.at; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(c.text + " cut at " + std::to_string(cut));
      ValueEndScan scan;
      const std::string_view text = c.text;
      std::size_t end = scan.scan(text.substr(0, cut), c.at);
      if (end == kNone && !scan.overclosed()) {
        const std::size_t rest = scan.scan(text.substr(cut), 0);
        end = rest == kNone ? kNone : cut + rest;
      }
      EXPECT_EQ(end, c.end);
      EXPECT_EQ(scan.overclosed(), c.overclosed);
    }
  }
}

TEST(ValueEnd, AnOverclosedScanReadsNoFurther) {
  ValueEndScan scan;
  EXPECT_EQ(scan.scan("}", 0), kNone);
  ASSERT_TRUE(scan.overclosed());
  EXPECT_EQ(scan.scan(R"("later")", 0), kNone);
}

TEST(StructureScan, TellsBracketsOutsideStringsFromTheRest) {
  using B = StructureScan::Byte;
  const std::string text = R"([ "{\"]" ])";
  const B expected[] = {B::open,  B::other, B::other,      B::other, B::other,
                        B::other, B::other, B::string_end, B::other, B::close};
  ASSERT_EQ(text.size(), std::size(expected));
  StructureScan bytes;
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(bytes.step(text[i]), expected[i]) << "at " << i;
  EXPECT_FALSE(bytes.in_string());
}

}  // namespace
}  // namespace dovize::json
