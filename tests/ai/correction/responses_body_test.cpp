// The Responses body written as text is the tree's dump byte for byte: for
// every model family, sampling value, limit and odd text, one call after
// another on one thread (each change of the settings or prompt writes its
// own members), and a text that is not UTF-8 is refused as the tree refuses
// it.
#include "ai/correction/provider_call.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/correction_settings.hpp"

namespace dovize::ai {
namespace {

CorrectionRequest request(std::string model, bool function_call) {
  ProviderRequestSettings s;
  s.model = std::move(model);
  s.api_key = "sk-test";
  return new_correction_request(CorrectorProvider::openai, std::move(s), function_call);
}

std::string tree_text(const CorrectionRequest& r, const std::string& prompt, const std::string& text) {
  return openai_responses_body(r, prompt, text).dump();
}

struct Cases {
  std::vector<std::string> texts = {"",
                                    "hello world",
                                    "quote \" backslash \\ slash / tab \t line \n return \r",
                                    std::string("nul \0 bell \a escape \x1b del \x7f", 27),
                                    "汉字，标点。😀 é ß İ Σ",
                                    std::string(5000, 'x')};
  std::vector<std::string> prompts = {std::string(config::CORRECTOR_SYSTEM_PROMPT),
                                      std::string(config::VOICE_INPUT_FORMATTER_PROMPT), "", "say \"ok\"\n"};
  std::vector<std::string> models = {"gpt-5.4-mini", "gpt-5-pro",   "GPT-5.1", "o3-mini",
                                     "o4",           "gpt-4o-mini", "",        "模型 \"q\""};
  std::vector<float> temperatures = {0.1f,
                                     0.0f,
                                     -0.0f,
                                     1.0f,
                                     1e-7f,
                                     3.5e10f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity()};
  std::vector<std::uint32_t> limits = {4096, 0, std::numeric_limits<std::uint32_t>::max()};
};

TEST(ResponsesBodyText, IsTheTreesDump) {
  const Cases c;
  for (const bool function_call : {true, false})
    for (const auto& model : c.models)
      for (const auto& prompt : c.prompts)
        for (const float t : c.temperatures)
          for (const std::uint32_t limit : c.limits)
            for (const auto& text : c.texts) {
              auto r = request(model, function_call);
              r.temperature = t;
              r.max_tokens = limit;
              ASSERT_EQ(openai_responses_body_text(r, prompt, text), tree_text(r, prompt, text))
                  << model << " " << function_call << " " << t << " " << limit << " " << text.substr(0, 20);
            }
}

// One setting changed at a time, call after call on one thread: what the
// thread kept from the call before never stands in for a changed setting
// (0.0 then -0.0 included, which compare equal and are written apart).
TEST(ResponsesBodyText, OneSettingChangedAtATime) {
  const Cases c;
  auto r = request("gpt-4o-mini", true);
  std::string prompt = c.prompts[0];
  r.temperature = 0.0f;
  ASSERT_EQ(openai_responses_body_text(r, prompt, "t"), tree_text(r, prompt, "t"));
  r.temperature = -0.0f;
  ASSERT_EQ(openai_responses_body_text(r, prompt, "t"), tree_text(r, prompt, "t"));
  std::mt19937 random(7);
  auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  for (int step = 0; step < 3000; ++step) {
    switch (random() % 6) {
      case 0:
        r.settings.model = pick(c.models);
        break;
      case 1:
        prompt = pick(c.prompts);
        break;
      case 2:
        r.temperature = pick(c.temperatures);
        break;
      case 3:
        r.max_tokens = pick(c.limits);
        break;
      case 4:
        r.use_function_call = !r.use_function_call;
        break;
      default:
        break;
    }
    const std::string text = pick(c.texts);
    ASSERT_EQ(openai_responses_body_text(r, prompt, text), tree_text(r, prompt, text)) << "step " << step;
  }
}

TEST(ResponsesBodyText, EachThreadWritesItsOwn) {
  auto a = request("gpt-5.4-mini", true);
  auto b = request("gpt-4o-mini", false);
  std::string from_a, from_b;
  std::thread first([&] { from_a = openai_responses_body_text(a, a.system_prompt, "one"); });
  std::thread second([&] { from_b = openai_responses_body_text(b, b.system_prompt, "two"); });
  first.join();
  second.join();
  EXPECT_EQ(from_a, tree_text(a, a.system_prompt, "one"));
  EXPECT_EQ(from_b, tree_text(b, b.system_prompt, "two"));
  EXPECT_EQ(openai_responses_body_text(a, a.system_prompt, "three"), tree_text(a, a.system_prompt, "three"));
}

TEST(ResponsesBodyText, TextThatIsNotUtf8IsRefusedAsTheTreeRefusesIt) {
  const std::string bad = "ab\xff\xfe";
  auto r = request("gpt-5.4-mini", true);
  // Written once with good texts first, so that the kept members are there.
  ASSERT_EQ(openai_responses_body_text(r, r.system_prompt, "ok"), tree_text(r, r.system_prompt, "ok"));
  EXPECT_THROW(tree_text(r, r.system_prompt, bad), nlohmann::json::type_error);
  EXPECT_THROW(openai_responses_body_text(r, r.system_prompt, bad), nlohmann::json::type_error);
  EXPECT_THROW(openai_responses_body_text(r, bad, "ok"), nlohmann::json::type_error);
  auto bad_model = request("gpt-" + bad, true);
  EXPECT_THROW(openai_responses_body_text(bad_model, r.system_prompt, "ok"), nlohmann::json::type_error);
  // And good texts after them are written again.
  EXPECT_EQ(openai_responses_body_text(r, r.system_prompt, "ok"), tree_text(r, r.system_prompt, "ok"));
}

}  // namespace
}  // namespace dovize::ai
