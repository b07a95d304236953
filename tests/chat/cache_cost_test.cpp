/*
 * Checks three rules of the chat's provider handling: which caching style a provider id gets, how
 * apply_cache_control edits a request body for that style, and what estimate_chat_cost returns for
 * given token counts. The style decides the edit: marker puts cache_control on blocks inside the
 * body, key writes the session id into prompt_cache_key, and none leaves the body as it was.
 * Bodies are compared as whole documents, so a stray change in a field nobody named also fails.
 * The cost cases work on plain numbers and share nothing with the caching ones.
 */
#include <gtest/gtest.h>

#include "chat/cache_control.hpp"
#include "chat/cost.hpp"
#include "core/log.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;

// Ids are trimmed and matched without regard to case, but as whole names: "claude-proxy" gets key
// although it begins with "claude". Key is also the fallback, as the empty id shows.
TEST(CacheStyle, ByProvider) {
  for (const char* id : {"claude", " Claude ", "ANTHROPIC", "dovize_member", "darovorurevu", "darovorurevu_member"})
    EXPECT_EQ(cache_style_for_provider(id), CacheStyle::marker) << id;
  for (const char* id : {"gemini", " Google"}) EXPECT_EQ(cache_style_for_provider(id), CacheStyle::none) << id;
  for (const char* id : {"openai", "OpenAI", "deepseek", "", "claude-proxy"})
    EXPECT_EQ(cache_style_for_provider(id), CacheStyle::key) << id;
}

TEST(CacheHints, KeyAndNone) {
  json doc = json::parse(R"({"messages":[{"role":"user","content":"hi"}],"prompt_cache_key":"old"})");
  json want = doc;
  // An old value is overwritten, not kept, and the rest of the copy shows that the messages stay
  // untouched.
  want["prompt_cache_key"] = "session-1";
  apply_cache_control("OpenAI", "session-1", doc);
  EXPECT_EQ(doc, want);

  json gemini = json::parse(R"({"messages":[{"role":"user","content":"hi"}]})");
  const json before = gemini;
  log::set_level(log::Level::debug);
  // The capture must exist before the call, since the line it looks for is logged during it.
  log::ScopedCapture capture;
  apply_cache_control("gemini", "k", gemini);
  EXPECT_EQ(gemini, before);
  EXPECT_TRUE(capture.contains(
      "[Chat:cache_control] Gemini cached content not yet wired up; sending request without cache annotations"));
  // A body that is not an object comes back unchanged; writing a string key into a JSON array
  // would throw in nlohmann::json.
  json not_object = json::array({1});
  apply_cache_control("openai", "k", not_object);
  EXPECT_EQ(not_object, json::array({1}));
}

TEST(CacheHints, MarkersOnToolSystemAndLastUserMessage) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Plain strings turn into one-element block lists so that they can carry the mark. The last user
  // message is marked even when assistant and tool messages follow it. In the second case the last
  // tool is a string, so no tool is marked and the search does not fall back to the first one.
  // Empty lists, and a body without a user message, stay as they are.
  const Case cases[] = {
      {R"({"tools":[{"n":1},{"n":2}],"system":"S","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},
          {"role":"assistant","content":"a"},{"role":"tool","content":"t"}]})",
       R"({"tools":[{"n":1},{"n":2,"cache_control":{"type":"ephemeral"}}],
          "system":[{"type":"text","text":"S","cache_control":{"type":"ephemeral"}}],
          "messages":[{"role":"system","content":"s"},
                      {"role":"user","content":[{"type":"text","text":"u","cache_control":{"type":"ephemeral"}}]},
                      {"role":"assistant","content":"a"},{"role":"tool","content":"t"}]})"},
      {R"({"tools":[{"n":1},"last"],"system":[{"type":"text","text":"a"}],"messages":[{"role":"user","content":[
          {"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}}]}]})",
       R"({"tools":[{"n":1},"last"],"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}],
          "messages":[{"role":"user","content":[{"type":"text","text":"t"},
          {"type":"image_url","image_url":{"url":"u"},"cache_control":{"type":"ephemeral"}}]}]})"},
      {R"({"messages":[{"role":"user","content":[]},{"role":"assistant","content":"a"}]})",
       R"({"messages":[{"role":"user","content":[]},{"role":"assistant","content":"a"}]})"},
      {R"({"messages":[{"role":"assistant","content":"a"}],"tools":[]})",
       R"({"messages":[{"role":"assistant","content":"a"}],"tools":[]})"},
  };
  for (const Case& c : cases) {
    json doc = json::parse(c.in);
    apply_cache_control(" Claude ", "k", doc);
    EXPECT_EQ(doc, json::parse(c.want)) << c.in;
    // A second pass meets the block lists that the first one made from strings and must leave them
    // equal, so a body may be annotated twice.
    json twice = doc;
    apply_cache_control("claude", "k", twice);
    EXPECT_EQ(twice, doc) << c.in;
    EXPECT_FALSE(doc.contains("prompt_cache_key"));
  }
}

TEST(ChatCost, PriceTable) {
  constexpr std::uint64_t M = 1000000;
  struct Case {
    const char* provider;
    const char* model;
    std::uint64_t in, out;
    std::optional<std::uint64_t> read, write;
    std::optional<double> want;
  };
  // Prices are per million tokens, with cache reads added on top of the input: one million in at
  // 3.0, a tenth of that out at 15.0 and two tenths read at 0.3 give 3.0 + 1.5 + 0.06. Models
  // match by part of their name, so order matters: "gpt-4o-mini" must not get the "4o" price, and
  // "flash-pro" counts as flash. A known model under an empty provider has no price.
  const Case cases[] = {
      {"Claude", "claude-3-5-HAIKU", M, M, {}, {}, 0.8 + 4.0},
      {"anthropic", "claude-sonnet-4-6", M, M / 10, 2 * M / 10, {}, 3.0 + 1.5 + 0.06},
      {"claude", "claude-opus-4", 0, 0, {}, M, 18.75},
      {"openai", "gpt-4o-mini", M, M, {}, {}, 0.15 + 0.6},
      {"openai", "gpt-4o", M, 0, {}, {}, 2.5},
      {"openai", "o3-mini", 0, M, {}, {}, 60.0},
      {"openai", "gpt-4.1", M, M, {}, {}, std::nullopt},
      {"openai", "gpt-5.4", M, M, {}, {}, std::nullopt},
      {"azure", "my-4o", M, 0, {}, {}, 2.5},
      {" GPT ", "4o", M, 0, {}, {}, 2.5},
      {"gemini", "gemini-2.5-pro", M, 0, {}, {}, 1.25},
      {"google", "gemini-3.1-pro-preview", M, 0, {}, {}, 1.25},
      {"gemini", "gemini-3.5-flash", M, 0, M, {}, 0.075 + 0.01875},
      {"gemini", "flash-pro", M, 0, {}, {}, 0.075},
      {"gemini", "gemma", M, 0, {}, {}, std::nullopt},
      {"doubao", "anything", M, M, {}, 0, 0.3 + 1.2},
      {"tongyi", "x", M, 0, {}, {}, 0.4},
      {"deepseek", "deepseek-v4-flash", M, M, {}, {}, std::nullopt},
      {"darovorurevu_member", "dovize-advanced", M, 0, {}, {}, 3.0},
      {"dovize_member", "x", 0, M, {}, {}, 15.0},
      {"", "gpt-4o", M, M, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = estimate_chat_cost(c.provider, c.model, c.in, c.out, c.read, c.write);
    // Ends the test on a mismatch, so *c.want below is read only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.provider << " " << c.model;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.provider << " " << c.model;
    }
  }
}

}  // namespace
}  // namespace dovize::chat
