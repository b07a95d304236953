/*
 * Pins the English wording that recognition failures end up with. Each test feeds fixed details to
 * the helpers and compares the resulting text, so a change of wording or of classification shows
 * as a changed string. Some helpers turn a known detail into advice, others keep it word for word,
 * and the tables mark where that line runs. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "asr/front/error_texts.hpp"
#include "core/error_text.hpp"

namespace dovize::asr::asr_error_message {
namespace {

TEST(AsrErrorTexts, MissingValues) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  for (const auto& k : std::vector<Case>{
           {kSonioxKey, "Please configure Soniox API Key"},
           {kAliyunKey, "Alibaba Cloud API Key is not configured"},
           {kOpenAiKey, "Please configure OpenAI API Key"},
           {kElevenLabsKey, "Please configure ElevenLabs API Key"},
           {kCustomProviderLookup, "Custom speech recognition provider not found. Please select it again."}}) {
    // No value turns into an error with the given text; a value that is present comes through
    // unchanged, as the last check shows.
    auto r = missing_value<std::string>(std::nullopt, k.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k.want);
  }
  EXPECT_EQ(*missing_value<std::string>(std::string("key"), kSonioxKey), "key");
}

// Runs each row through both forms, the bare text and the wrapper around a failed Result, which
// must agree.
TEST(AsrErrorTexts, ProviderFailures) {
  struct Case {
    const TextPair* pair;
    std::string detail;
    std::string want;
  };
  // UTF-8 Chinese text that matches no known kind of failure. It is replaced by the general
  // sentence, while an unknown English detail such as "boom" is kept.
  const std::string cn_unclassified = "\xE5\x8F\x91\xE7\x94\x9F\xE4\xBA\x86\xE6\x9F\x90\xE4\xBA\x8B";
  // "read timeout" and "HTTP 401" are recognised and become advice. The braces in the last row
  // must survive: a detail is inserted as data and not read as a placeholder.
  const std::vector<Case> cases{
      {&kSonioxConnect, "read timeout", "Failed to connect to Soniox ASR: Connection timed out. Check your network"},
      {&kElevenLabsConnect, "boom", "Failed to connect to ElevenLabs ASR: boom"},
      {&kOpenAiConnect, "HTTP 401", "Failed to connect to OpenAI Realtime ASR: Invalid API key"},
      {&kMemberConnect, "x", "Failed to connect to Dovize member ASR: x"},
      {&kSonioxFinish, "closed", "Failed to finalize Soniox audio stream: closed"},
      {&kElevenLabsFinish, "closed", "Failed to finalize ElevenLabs audio stream: closed"},
      {&kOpenAiFinish, "closed", "Failed to finalize OpenAI Realtime audio stream: closed"},
      {&kElevenLabsRecognition, "bad", "ElevenLabs transcription failed: bad"},
      {&kStepFunRecognition, cn_unclassified, "StepFun ASR failed: Speech recognition failed. Please try again"},
      {&kMimoRecognition, "m", "Xiaomi MiMo ASR failed: m"},
      {&kVolcengineRecognition, "v", "Volcengine ASR failed: v"},
      {&kAliyunRecognition, "a", "Alibaba Cloud ASR failed: a"},
      {&kCustomRecognition, "weird {} detail", "Custom speech recognition ASR failed: weird {} detail"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(provider_failure_text(*k.pair, k.detail), k.want);
    auto r = provider_failure(Result<int>(err(k.detail)), *k.pair);
    EXPECT_EQ(r.error(), k.want);
  }
  // A successful result passes through with its value.
  EXPECT_EQ(*provider_failure(Result<int>(7), kSonioxConnect), 7);
}

TEST(AsrErrorTexts, PlainFailuresKeepTheirDetail) {
  // Unlike provider_failure, which turns "read timeout" into advice about the network,
  // plain_failure appends it as it is.
  EXPECT_EQ(plain_failure(Result<int>(err("read timeout")), kLocalStreamStart).error(),
            "Failed to start ASR stream: read timeout");
  EXPECT_EQ(plain_failure(Result<int>(err("x")), kLocalAudioSend).error(), "Failed to send audio data: x");
  EXPECT_EQ(plain_failure(Result<int>(err("truncated")), kBenchmarkSamples).error(),
            "Failed to read audio samples: truncated");
}

TEST(AsrErrorTexts, StructuredErrors) {
  // The whole structure is compared: text, event name and number. The three missing settings share
  // the number 3, and a failed resample has 5.
  EXPECT_EQ(alibaba_key_missing_error(), (AsrUserError{"Alibaba Cloud API Key is not configured", "asr-error", 3}));
  EXPECT_EQ(custom_asr_provider_missing_error(),
            (AsrUserError{"Custom speech recognition provider does not exist", "asr-error", 3}));
  EXPECT_EQ(volcengine_credentials_missing_error(),
            (AsrUserError{"Please configure Volcengine API Key or App ID + Access Token", "asr-error", 3}));
  // The blank at the end of the detail is trimmed.
  EXPECT_EQ(resample_failed_error("rate is zero "), (AsrUserError{"Failed to resample: rate is zero", "asr-error", 5}));
  // For an unclassified Chinese detail the general sentence replaces the whole message, including
  // the "Failed to resample: " prefix.
  EXPECT_EQ(resample_failed_error("\xE5\x8F\x91\xE7\x94\x9F\xE4\xBA\x86\xE6\x9F\x90\xE4\xBA\x8B"),
            (AsrUserError{"Speech recognition failed. Please try again", "asr-error", 5}));
}

// The parser's or serialiser's own words stay in the message, positions included. A detail of "{}"
// must come out literally and not be filled in a second time.
TEST(AsrErrorTexts, SerialisationFailures) {
  EXPECT_EQ(serialization_error(kMessageParse, "syntax error at line 1, column 5").message,
            "Failed to parse message: syntax error at line 1, column 5");
  EXPECT_EQ(serialization_error(kConfigMessageSerialize, "invalid UTF-8").message,
            "Failed to serialize config message: invalid UTF-8");
  EXPECT_EQ(serialization_error(kFallbackConfigSerialize, "{}").message, "Failed to serialize fallback config: {}");
}

// The reason a failed recognition's record and notice give: a refused
// connection and a time limit name the service's host and say what to do
// (the client's own text stays for the log); the others as they were.
TEST(AsrErrorTexts, FailureReasonsInTheUsersWords) {
  // Host and port are taken from the URL inside the error, and a port is given just where the URL
  // has one. In the second row the "Volcengine ASR failed: " prefix is dropped too. An
  // AUTH_EXPIRED text passes unchanged even with Chinese behind it, whereas the bare Chinese
  // timeout becomes English advice.
  const struct {
    const char* error;
    const char* want;
  } cases[] = {
      {"error sending request for url (http://127.0.0.1:9/v1/chat/completions): connection failed: Failed to connect "
       "to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Could not connect to 127.0.0.1:9. Is the service running, and reachable from here?"},
      {"Volcengine ASR failed: error sending request for url (https://asr.example/api/v3/recognize): timed out: "
       "no response head within 30000 ms",
       "asr.example did not answer in time. Check your network and try again"},
      {"The service refused the API key (Incorrect API key provided). Check the API key",
       "The service refused the API key (Incorrect API key provided). Check the API key"},
      {"AUTH_EXPIRED: 会话已过期", "AUTH_EXPIRED: 会话已过期"},
      {"连接超时，请检查网络", "Request timed out. Check your network and try again"},
      {"  ", "Speech recognition failed. Please try again"},
  };
  // The blank row is the one that ends in the fallback text. The input is printed on failure
  // because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(failure_reason(c.error, dovize::kAsrFallback), c.want) << c.error;
}

}  // namespace
}  // namespace dovize::asr::asr_error_message
