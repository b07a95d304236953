// Table-driven checks for settings records: every case is read from JSON
// text and from the value tree of the same text; a case that reads is
// written back compactly and compared with its expected text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config::testing {

inline constexpr const char* kSame = "=";  // tree error equals the text error without position
inline constexpr const char* kReads = "";  // the tree reads (a repeated key keeps its last value)

struct Case {
  std::string text;
  // Compact text written back after reading, or the text reader's error.
  // An error given without " at line " is compared without the position
  // (the reader's error must still carry one).
  std::string text_result;
  std::string value_error = kSame;
};

inline std::string strip_position(const std::string& e) {
  auto at = e.rfind(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = json::from_text<T>(c.text);
    if (t.ok()) {
      EXPECT_EQ(json::to_text(*t), c.text_result);
      // The tree writer gives the same members.
      EXPECT_EQ(json::to_value(*t), json::Value::parse(json::to_text(*t)));
      // Written text reads back as the same record.
      auto again = json::from_text<T>(json::to_text(*t, json::Style::kPretty));
      EXPECT_TRUE(again.ok() && json::to_text(*again) == c.text_result);
    } else if (c.text_result.find(" at line ") != std::string::npos) {
      EXPECT_EQ(t.error(), c.text_result);
    } else {
      EXPECT_NE(t.error().find(" at line "), std::string::npos) << t.error();
      EXPECT_EQ(strip_position(t.error()), c.text_result);
    }
    json::Value tree;
    try {
      tree = json::Value::parse(c.text);
    } catch (const std::exception&) {
      continue;
    }
    auto v = json::from_value<T>(tree);
    std::string expected =
        c.value_error == std::string(kSame) ? (t.ok() ? "" : strip_position(t.error())) : c.value_error;
    EXPECT_EQ(v.ok() ? "" : v.error(), expected);
    if (t.ok() && v.ok()) {
      EXPECT_TRUE(*t == *v);
    }
  }
}

}  // namespace dovize::config::testing
