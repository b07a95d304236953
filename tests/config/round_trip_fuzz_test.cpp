// A bounded, deterministic mutation fuzz of the settings reader: seeds are
// settings documents and small JSON texts, each mutation inserts, replaces,
// deletes or copies bytes (with a dictionary of escapes, surrogates and JSON
// punctuation), and every mutant must satisfy the round-trip property. The
// longer, coverage-guided run of the same property is `make fuzz`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "core/log.hpp"
#include "support/byte_mutator.hpp"
#include "support/file_text.hpp"
#include "support/json_round_trip.hpp"

namespace dovize::config {
namespace {

std::string fixture(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  const std::filesystem::path path = std::string(root ? root : ".") + "/tests/fixtures/config/" + name;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
  return dovize::testing::read_file_text(path);
}

const char* const kDictionary[] = {"\\udc00",
                                   "\\udfff",
                                   "\\ud800",
                                   "\\udbff",
                                   "\\ud83d\\ude00",
                                   "\\u0000",
                                   "\\u00e9",
                                   "\\uFFFF",
                                   "\\\"",
                                   "\\\\",
                                   "\\n",
                                   "\\q",
                                   "\\u12",
                                   "\xED\xA0\x80",
                                   "\xED\xB0\x80",
                                   "\xC3\xA9",
                                   "\xF0\x9F\x98\x80",
                                   "\xFF",
                                   "\xC0\xAF",
                                   "\"",
                                   "{",
                                   "}",
                                   "[",
                                   "]",
                                   ",",
                                   ":",
                                   "null",
                                   "true",
                                   "false",
                                   "-0",
                                   "-0.0",
                                   "1e400",
                                   "1e-400",
                                   "4294967296",
                                   "18446744073709551616",
                                   "0.1",
                                   "-1",
                                   "3",
                                   " ",
                                   "\n",
                                   "{}",
                                   "[]",
                                   "\"x\":",
                                   "\"keys\":[\"RAlt\"]",
                                   "\"VoiceInput\":null",
                                   "\"config_version\":",
                                   "\"theme\":\"x\"",
                                   "[[[[[[[[",
                                   "]]]]]]]]"};

TEST(RoundTripFuzz, WhatTheReaderAcceptsTheWritersGiveBack) {
  log::set_level(log::Level::error);  // the migration's lines are not what is tested
  const std::vector<std::string> seeds = {
      fixture("default_config.json"),
      fixture("read_of_empty_object.json"),
      fixture("v1_config.json"),
      R"({"theme":"dark","unified_hotkey":{"keys":["RAlt"],"block_keys":true},"short_press_action":{"VoiceInput":null}})",
      R"({"config_version":5,"language":"zh_TW","text_normalization_rules":"a => b\nc => d","x":[1,{"y":"\u00e9"}]})",
      R"({"corrector_provider":"openai","enabled_providers":{"openai":true},"custom_models_openai":["m"],"corrector_temperature":0.5})",
      R"(["a\ud83d\ude00b",-0,1.5e-7,18446744073709551615,{"k":[true,false,null]}])",
  };
  // Bounded by count, with a time cap so that a slow build stays quick.
  constexpr int kIterations = 8000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  testing::ByteMutator mutator(19, kDictionary, 9);
  int accepted = 0;
  int run = 0;
  for (; run < kIterations && std::chrono::steady_clock::now() < deadline; ++run) {
    const std::string input = mutator.mutate(seeds[static_cast<std::size_t>(run) % seeds.size()]);
    if (config::app_config_from_str(input).ok()) ++accepted;
    auto fault = testing::round_trip_fault(input);
    ASSERT_FALSE(fault.has_value()) << *fault << "\ninput: " << input;
  }
  EXPECT_GT(run, 1000);
  EXPECT_GT(accepted, run / 20) << "the mutants should often stay readable settings";
  // The seeds themselves, and the text that once corrupted a settings file.
  for (const auto& seed : seeds) EXPECT_FALSE(testing::round_trip_fault(seed).has_value());
  EXPECT_FALSE(testing::round_trip_fault(R"({"theme":"x\udc00y"})").has_value());
  EXPECT_FALSE(config::app_config_from_str(R"({"theme":"x\udc00y"})").ok());
}

// A switch given as null is kept unset and left out when written, so it
// reads back as its default; migrated, it is written as that default.
TEST(RoundTripFuzz, AnUnsetSwitchReadsBackAsItsDefault) {
  log::set_level(log::Level::error);
  for (const char* text : {R"({"asr":{"local_parakeet_enabled":null}})", R"({"asr":{"local_enabled":null}})"})
    EXPECT_EQ(testing::round_trip_fault(text), std::nullopt) << text;
  auto doc = config::app_config_from_str(R"({"asr":{"local_parakeet_enabled":null}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->asr.local_parakeet_enabled, std::nullopt);
  auto back = config::app_config_from_str(config::app_config_to_json(*doc));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->asr.local_parakeet_enabled, std::optional<bool>(true));
  // A value changed, not only added, still breaks the property.
  EXPECT_FALSE(testing::only_adds_keys(nlohmann::ordered_json::parse(R"({"a":{"b":1}})"),
                                       nlohmann::ordered_json::parse(R"({"a":{"b":2,"c":3}})")));
  EXPECT_TRUE(testing::only_adds_keys(nlohmann::ordered_json::parse(R"({"a":[{"b":1}]})"),
                                      nlohmann::ordered_json::parse(R"({"a":[{"b":1,"c":true}],"d":0})")));
}

}  // namespace
}  // namespace dovize::config
