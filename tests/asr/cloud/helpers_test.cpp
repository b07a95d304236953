/*
 * Checks small helpers shared by the recognisers by feeding them literal inputs and comparing
 * exact results, with no network or runtime. Error texts, model names and option JSON go through
 * tables of cases, whose loops name the failing input or show the differing output. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/local/sample_values.hpp"

namespace dovize::asr::cloud {
namespace {

TEST(BilingualError, CarriesTheLocalisedText) {
  struct Case {
    std::string zh;
    const char* en;
    const char* want;
  };
  // The class comes from keywords anywhere in the Chinese text, and a time-out outranks a failed
  // connection: "连接失败: operation timed out" reads as timed out. A plain English detail is kept,
  // trimmed. The second argument is used when the text is blank or unrecognised, and a leading
  // code such as AUTH_EXPIRED survives.
  const Case cases[] = {
      {"连接超时", "Connection timed out", "Request timed out. Check your network and try again"},
      {"代理拒绝连接", "Proxy rejected the connection", "Permission denied. Check your credentials and access"},
      {"WebSocket 地址缺少主机名", "WebSocket address is missing a host",
       "Connection failed. Check your network and try again"},
      {"连接失败: refused", "Connection failed", "Connection failed. Check your network and try again"},
      {"连接失败: operation timed out", "Connection failed", "Request timed out. Check your network and try again"},
      {"  plain English detail ", "Unused", "plain English detail"},
      {"   ", "The English text", "The English text"},
      {"AUTH_EXPIRED: 连接超时", "x", "AUTH_EXPIRED: Request timed out. Check your network and try again"},
      {"未知错误", "Fallback text", "Fallback text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bilingual_error(c.zh, c.en).message, c.want) << c.zh;
    EXPECT_EQ(bilingual_error_with_detail(c.zh, c.en).message, c.want) << c.zh;
  }
}

TEST(SampleValues, LittleEndianBytes) {
  // The low byte comes first: -2 is 0xFFFE and becomes FE FF, and -32768 becomes 00 80.
  const int16_t samples[] = {1, -2, 0x1234, -32768, 32767};
  EXPECT_EQ(pcm16_le_bytes(samples),
            (std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80, 0xFF, 0x7F}));
  EXPECT_TRUE(pcm16_le_bytes({}).empty());
}

TEST(SampleValues, EvenlySpacedPoints) {
  // The third argument counts the inner points, so 4 of them split the range into 5 steps. The
  // last two are the first and last index, both included: index 3 gives 10 * 3 / 5 = 6, and a
  // first index above the last gives nothing.
  EXPECT_EQ(evenly_spaced_points(0, 10, 4, 0, 5), (std::vector<float>{0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(evenly_spaced_points(0, 10, 4, 3, 3), (std::vector<float>{6}));
  EXPECT_TRUE(evenly_spaced_points(0, 10, 4, 4, 3).empty());
  // Multiplication before division, in single precision.
  const float low = 31.748478f, high = 2840.0379f;
  auto points = evenly_spaced_points(low, high, 80, 0, 81);
  ASSERT_EQ(points.size(), 82u);
  for (int i = 0; i <= 81; ++i) EXPECT_EQ(points[i], (high - low) * static_cast<float>(i) / 81.0f + low) << i;
  EXPECT_EQ(points.front(), low);
  EXPECT_EQ(points.back(), high);
}

// Only a carriage return directly before a newline is dropped, and the result is not scanned
// again, so "\r\r\n" keeps one.
TEST(RecognitionHelpers, SseLineEndings) {
  EXPECT_EQ(split_sse_lines("a\r\n\r\nb"), "a\n\nb");
  EXPECT_EQ(split_sse_lines("a\rb"), "a\rb");
  EXPECT_EQ(split_sse_lines("\r\r\n"), "\r\n");
  EXPECT_EQ(split_sse_lines(""), "");
}

TEST(RecognitionHelpers, FunAsrModels) {
  struct Case {
    const char* model;
    bool realtime;
  };
  // After trimming, the name must match exactly or continue with a hyphen; case matters.
  const Case cases[] = {
      {"fun-asr-realtime", true},
      {"fun-asr-realtime-2025-09-15", true},
      {"  fun-asr-realtime  ", true},
      {" fun-asr-realtime-2025-09-15\t", true},
      {"fun-asr-realtimex", false},
      {"fun-asr-flash-8k-realtime", false},
      {"fun-asr-flash", false},
      {"FUN-ASR-REALTIME", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fun_asr_realtime_model(c.model), c.realtime) << c.model;
  EXPECT_EQ(fun_asr_model_or_default(""), "fun-asr-realtime");
  EXPECT_EQ(fun_asr_model_or_default("   "), "fun-asr-realtime");
  EXPECT_EQ(fun_asr_model_or_default(" fun-asr-realtime-2025 "), "fun-asr-realtime-2025");
}

TEST(RecognitionHelpers, QwenTranscriptionOptions) {
  struct Case {
    QwenTranscriptionOptions options;
    const char* want;
  };
  // An unset option leaves out its key, while an empty string is still written. Output is
  // appended, so the prefix must survive.
  const Case cases[] = {
      {{}, "{}"},
      {{"zh", std::nullopt}, R"({"language":"zh"})"},
      {{"", std::nullopt}, R"({"language":""})"},
      {{"zh", "热词 \"quoted\""}, R"({"language":"zh","corpus":{"text":"热词 \"quoted\""}})"},
      {{std::nullopt, "ctx"}, R"({"corpus":{"text":"ctx"}})"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    write_qwen_transcription_options(c.options, out);
    EXPECT_EQ(out, std::string("prefix:") + c.want);
  }
}

TEST(RecognitionHelpers, WebSocketKeysAreFreshBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = generate_websocket_key();
    // 16 bytes encode to 22 characters plus two padding signs.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace dovize::asr::cloud
