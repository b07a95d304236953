// The split of a "model:effort" text.
#include <gtest/gtest.h>

#include "config/model_effort.hpp"

namespace dovize::config {
namespace {

TEST(ModelEffort, SplitTable) {
  struct Case {
    const char* text;
    ModelEffort expected;
    const char* model_alone;  // model_without_effort
  };
  const Case cases[] = {
      {"gpt-5.5:low", {"gpt-5.5", "low"}, "gpt-5.5"},
      {"  gpt-5.5 :  High ", {"gpt-5.5", "high"}, "gpt-5.5"},
      {"a:b:Medium", {"a:b", "medium"}, "a:b"},     // the last colon
      {"GPT-5", {"GPT-5", std::nullopt}, "GPT-5"},  // the model keeps its case
      {" o3 ", {"o3", std::nullopt}, "o3"},
      {":high", {":high", std::nullopt}, ""},  // no model before the colon
      {"  :high", {":high", std::nullopt}, ""},
      {"gpt-5:", {"gpt-5:", std::nullopt}, "gpt-5"},  // no effort after it
      {"gpt-5:  ", {"gpt-5:", std::nullopt}, "gpt-5"},
      {"a:b:", {"a:b:", std::nullopt}, "a:b"},
      {":", {":", std::nullopt}, ""},
      {"", {"", std::nullopt}, ""},
      {"qwen3:8b", {"qwen3", "8b"}, "qwen3"},  // the split knows no effort names
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_model_effort(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(model_without_effort(c.text), c.model_alone) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace dovize::config
