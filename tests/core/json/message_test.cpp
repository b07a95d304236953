// Messages from outside read with the strict reader into an ordered tree.
#include "core/json/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovize::json {
namespace {

using OJson = nlohmann::ordered_json;

// nested(2) is "[[]]"; the innermost array is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseMessage, KeepsTheKeyOrderOfTheText) {
  auto m = parse_message(R"( {"id":7,"cmd":"save_config","args":{"z":1,"a":[true,null,"x\u00e9"]}} )");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->dump(), R"({"id":7,"cmd":"save_config","args":{"z":1,"a":[true,null,"xé"]}})");
}

TEST(ParseMessage, RefusesWhatTheReaderRefuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The 128th open level is refused at its own bracket, however deep the text goes on. In the
  // "args" row the object is level one and its opening text takes 8 columns, so the 127th bracket
  // is level 128 at column 8 + 127 = 135.
  const Case cases[] = {
      {nested(100'000), "recursion limit exceeded at line 1 column 128"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {R"({"args":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 135"},
      {R"({"cmd":"x"} {})", "trailing characters at line 1 column 13"},
      {R"({"cmd":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    // The longest case has 200,000 characters, so a failure prints only its start.
    ASSERT_FALSE(m) << c.text.substr(0, 60);
    EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 60);
  }
  // The deepest accepted nesting.
  auto deepest = parse_message(nested(127));
  ASSERT_TRUE(deepest) << deepest.error();
}

}  // namespace
}  // namespace dovize::json
