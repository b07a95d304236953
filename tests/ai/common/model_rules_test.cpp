/*
 * Checks the rules that fit a request to its model and provider: reasoning effort, sampling
 * values, routing, thinking settings, token limits and endpoint addresses. Several of them edit a
 * JSON body in place, so the tests start from bodies with old or odd values and compare the
 * result, which shows both what was replaced and what was left alone. Where the kind of a number
 * matters, the written text is compared, since json equality does not tell 2 from 2.0.
 */
#include "ai/common/model_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovize::ai {
namespace {

using nlohmann::json;

// The family check ignores case but not a leading space. The part after "gpt-5." is read as a
// whole number, so 5.10 is minor version 10 and gets "none", while 0, a letter or a number too
// long to read falls back to "minimal".
TEST(ModelRules, FamilyAndEffort) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"O3-mini", true, "minimal"}, {" gpt-5", false, "minimal"},    {"gpt-5.4-mini", true, "none"},
      {"gpt-5.10", true, "none"},   {"gpt-5.x", true, "minimal"},    {"gpt-5.99999999999", true, "minimal"},
      {"gpt-5.0", true, "minimal"}, {"gpt-5-mini", true, "minimal"}, {"GPT-5-Pro", true, "high"},
      {"o", false, "minimal"},      {"", false, "minimal"},          {"gpt-4o-mini", false, "minimal"},
  };
  for (const auto& [model, family, effort] : cases) {
    EXPECT_EQ(is_gpt5_family_model(model), family) << model;
    EXPECT_EQ(default_reasoning_effort(model), effort) << model;
  }
}

TEST(ModelRules, SamplingParams) {
  // For this family the temperature is removed, and the old reasoning and text values are replaced
  // though they are no objects.
  json body = {{"temperature", 1}, {"reasoning", "old"}, {"text", 3}};
  apply_sampling_params(body, "gpt-5.4-mini", 0.1, "none");
  EXPECT_EQ(body, json::parse(R"({"reasoning":{"effort":"none"},"text":{"verbosity":"low"}})"));
  json other = {{"reasoning", "keep"}, {"text", 3}};
  // The float 0.1f widened to double is written with all its digits, so the value is passed on
  // unrounded. The effort is ignored for this model.
  apply_sampling_params(other, "gpt-4o-mini", static_cast<double>(0.1f), "minimal");
  EXPECT_EQ(other.dump(), R"({"reasoning":"keep","temperature":0.10000000149011612,"text":3})");
}

TEST(ModelRules, OpenRouterRoute) {
  using P = config::OpenRouterRoutePreference;
  json body = {{"provider", {{"only", {"x"}}, {"keep", 1}}}};
  // Mode and provider are trimmed. "prefer" sets an order with fallbacks and drops the earlier
  // "only", but leaves unrelated keys.
  apply_openrouter_route(body, P{" prefer ", " Azure "});
  EXPECT_EQ(body["provider"], json::parse(R"({"allow_fallbacks":true,"keep":1,"order":["Azure"]})"));
  json capital = json::object();
  // The mode is compared with its case, so "Prefer" sets nothing, yet an empty provider object is
  // still created.
  apply_openrouter_route(capital, P{"Prefer", "Azure"});
  EXPECT_EQ(capital, json::parse(R"({"provider":{}})"));
  json text_provider = {{"provider", "text"}};
  apply_openrouter_route(text_provider, P{"only", "z"});
  EXPECT_EQ(text_provider["provider"], json::parse(R"({"allow_fallbacks":false,"only":["z"]})"));
  json untouched = json::object();
  // A missing mode, "auto", or a blank or missing provider must not even create the provider key.
  for (const auto& p : {P{std::nullopt, "t"}, P{"auto", "t"}, P{"only", "  "}, P{"only", std::nullopt}})
    apply_openrouter_route(untouched, p);
  apply_openrouter_route(untouched, std::nullopt);
  EXPECT_EQ(untouched, json::object());
}

TEST(ModelRules, OpenRouterReasoning) {
  const std::pair<json, json> cases[] = {
      {json{{"model", "x-ai/grok-4.5:free"}}, json{{"effort", "low"}, {"exclude", true}}},
      {json{{"model", "X-AI/grok-4.5"}}, json{{"effort", "none"}}},
      {json{{"model", " google/gemini-3.5-flash "}}, json{{"effort", "minimal"}, {"exclude", true}}},
      {json::object(), json{{"effort", "none"}}},
  };
  // The pair is copied because the call writes into the body.
  for (auto [body, reasoning] : cases) {
    openrouter_reasoning_for_model(body);
    EXPECT_EQ(body["reasoning"], reasoning);
  }
}

TEST(ModelRules, MiniMaxAndThinking) {
  json a = {{"max_tokens", 10}, {"temperature", 3}};
  // The model name is matched trimmed and without case, but as a whole: minimax-m3-pro below is
  // left alone. The temperature 3 is lowered to 2.0, and -1 further down is raised to 0.0.
  apply_minimax_quirks(a, " minimax-m3 ");
  EXPECT_EQ(a.dump(), R"({"max_completion_tokens":10,"temperature":2.0,"thinking":{"type":"disabled"}})");
  json b = {{"temperature", -1}};
  apply_minimax_quirks(b, "MiniMax-M3");
  EXPECT_EQ(b.dump(), R"({"temperature":0.0,"thinking":{"type":"disabled"}})");
  json c = {{"temperature", 0.7}};
  apply_minimax_quirks(c, "minimax-m3-pro");
  EXPECT_EQ(c.dump(), R"({"temperature":0.7})");
  json d = {{"temperature", "hot"}};
  apply_minimax_quirks(d, "x");
  EXPECT_EQ(d.dump(), R"({"temperature":"hot"})");
  json e = {{"reasoning_content", "x"}, {"model", "m"}};
  disable_thinking(e);
  EXPECT_EQ(e.dump(), R"({"model":"m","thinking":{"type":"disabled"}})");
}

TEST(ModelRules, Gemini) {
  EXPECT_EQ(gemini_thinking_config("gemini-3-pro-preview").dump(),
            R"({"includeThoughts":false,"thinkingLevel":"LOW"})");
  EXPECT_EQ(gemini_thinking_config("gemini-3-flash").dump(), R"({"includeThoughts":false,"thinkingLevel":"MINIMAL"})");
  EXPECT_EQ(gemini_thinking_config("gemini-2.5-pro").dump(), R"({"includeThoughts":false})");
  EXPECT_EQ(gemini_thinking_config("gemini-2.5-flash").dump(), R"({"includeThoughts":false,"thinkingBudget":0})");
  // The pro model gets 1.0 whatever was asked for; the flash model keeps the caller's 0.1.
  EXPECT_EQ(gemini_temperature_for_model("gemini-3-pro-preview", 0.1), 1.0);
  EXPECT_EQ(gemini_temperature_for_model("gemini-3-flash", 0.1), 0.1);
  // The floor only raises a limit: 4096 becomes 32768, while 40000 is kept.
  EXPECT_EQ(gemini_output_token_floor("gemini-3-pro-preview", 4096), 32768u);
  EXPECT_EQ(gemini_output_token_floor("gemini-3-pro-preview", 40000), 40000u);
  EXPECT_EQ(gemini_output_token_floor("gemini-3-flash", 4096), 8192u);
  EXPECT_EQ(gemini_output_token_floor("gemini-2.5-flash", 4096), 4096u);
}

// Trailing slashes go first, so an address that already has the suffix does not get it twice.
TEST(ModelRules, Addresses) {
  const std::pair<const char*, const char*> chat[] = {
      {"https://h/v1/", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions/", "https://h/v1/chat/completions"},
      {"", "/chat/completions"},
      {"///", "/chat/completions"},
  };
  for (const auto& [in, out] : chat) {
    EXPECT_EQ(chat_completions_url(in), out);
    EXPECT_EQ(openai_compatible_url(in), out);
  }
  EXPECT_EQ(strip_chat_completions_suffix("  https://h/api/v1/chat/completions/ "), "https://h/api/v1");
  EXPECT_EQ(strip_chat_completions_suffix("/chat/completions"), "");
  EXPECT_EQ(strip_chat_completions_suffix("https://h/api/v1//"), "https://h/api/v1");
  // A chat address has its suffix exchanged, not extended.
  const std::pair<const char*, const char*> responses[] = {
      {"https://h/v1/chat/completions/", "https://h/v1/responses"},
      {"https://h/v1/responses", "https://h/v1/responses"},
      {"https://h/v1", "https://h/v1/responses"},
      {"", "/responses"},
  };
  for (const auto& [in, out] : responses) EXPECT_EQ(responses_url(in), out);
}

}  // namespace
}  // namespace dovize::ai
