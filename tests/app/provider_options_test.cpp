/*
 * Checks how a model setting such as "gpt-5.5:low" is cleaned, split and turned into the options
 * of a coding-agent request. The early tests cover the single rules for effort, split and tier,
 * and SelectAgentModel checks them combined.
 */
#include "app/provider_options.hpp"

#include <gtest/gtest.h>

namespace dovize::app {
namespace {

// Surrounding blanks go and three words for "off" become "none"; blank input gives no value, which
// is different from "none".
TEST(ProviderOptions, NormalizeReasoningEffort) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"off", "none"}, {" OFF ", "none"}, {"None", "none"}, {"DisAbled\n", "none"},
      {"High", "high"}, {"medium", "medium"}, {"", std::nullopt}, {" \t ", std::nullopt},
      {"Ünder", "Ünder"},  // only ASCII letters change
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_reasoning_effort(c.in), c.out) << c.in;
}

// The first colon splits, so "a:b:c" gives "a" and "b:c". If either side is blank, the whole
// trimmed text stays the model.
TEST(ProviderOptions, SplitModelEffort) {
  struct Case {
    const char* in;
    ModelEffort out;
  } cases[] = {
      {"gpt-5.5:low", {"gpt-5.5", "low"}},
      {"  gpt-5.5 :  HIGH  ", {"gpt-5.5", "high"}},
      {"gpt-5.5:off", {"gpt-5.5", "none"}},
      {"gpt-5.5:", {"gpt-5.5:", std::nullopt}},
      {"gpt-5.5:   ", {"gpt-5.5:", std::nullopt}},
      {":low", {":low", std::nullopt}},
      {"  plain-model ", {"plain-model", std::nullopt}},
      {"a:b:c", {"a", "b:c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_model_effort(c.in), c.out) << c.in;
}

// Priority starts at version 5.4. The minor part compares as a number, so 5.10 is above 5.4, and a
// bare "gpt-5" falls below.
TEST(ProviderOptions, ServiceTier) {
  struct Case {
    const char* in;
    bool priority;
  } cases[] = {
      {"gpt-5.5:low", true}, {"gpt-5", false},     {"gpt-5.4", true},       {"gpt-5.3", false},
      {"GPT-6", true},       {"gpt-6-mini", true}, {"gpt-5.4-codex", true}, {"gpt-5x", false},
      {"gpt-", false},       {"o3", false},        {"gpt-99999999999", false}, {"gpt-5.10", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coding_agent_service_tier(c.in).has_value(), c.priority) << c.in;
  EXPECT_EQ(coding_agent_service_tier("gpt-5.5"), std::optional<std::string>("priority"));
}

TEST(ProviderOptions, SelectAgentModel) {
  EXPECT_FALSE(select_agent_model(std::nullopt, "openai", "gpt-5.5:low"));
  // With no effort given anywhere, "low" is used.
  auto a = select_agent_model(std::nullopt, "  CODEX ", "gpt-5.5");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reasoning_effort, "low");
  EXPECT_EQ(a->service_tier, std::optional<std::string>("priority"));
  // An explicit effort beats the suffix: "off" wins over "high". A blank one, as in the next case,
  // lets the suffix through.
  auto b = select_agent_model(std::string("off"), "local_codex", "gpt-5:high");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reasoning_effort, "none");
  EXPECT_FALSE(b->service_tier);
  auto c = select_agent_model(std::string("  "), "codex_oauth", "gpt-5:High");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reasoning_effort, "high");
}

TEST(ProviderOptions, CustomAsrProviderModelCheck) {
  EXPECT_TRUE(has_nonempty_entries(std::string("  "), {"", " whisper "}));
  EXPECT_TRUE(has_nonempty_entries(std::string("m"), {}));
  EXPECT_FALSE(has_nonempty_entries(std::nullopt, {}));
  EXPECT_FALSE(has_nonempty_entries(std::string(" "), {" ", ""}));
}

}  // namespace
}  // namespace dovize::app
