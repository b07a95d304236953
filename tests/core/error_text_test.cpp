/*
 * Checks how error texts are turned into plain English sentences. A text with Chinese characters
 * is matched against keyword classes in a fixed order, and gives a general fallback when none
 * fits. A sentence that names a service by its address goes before those classes. An
 * "AUTH_EXPIRED:" prefix is kept, and only the text behind it is classified. The last test fills
 * placeholders in English templates.
 */
#include "core/error_text.hpp"

#include <gtest/gtest.h>

namespace dovize {
namespace {

// Handed in by the caller, and expected back for a blank text and for a Chinese one that fits no
// class.
const std::string kFallback = "Model download failed. Please try again";

// Some rows hold words of two classes and so pin the order: "请求超时，连接失败" speaks of a timeout and of
// a failed connection, and must give the timeout sentence. "AUTH_EXPIRED:请重新登录" is classified
// without its prefix, which is then put back with a space after the colon. U+3000 is trimmed like
// other white space, so a text of nothing else counts as blank.
TEST(ErrorText, ClassifiesChineseTextsByKeywordClassInOrder) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", kFallback},
      {" \t\u3000\n", kFallback},
      {"  connection timeout and API Key missing  ", "connection timeout and API Key missing"},
      {"请重新登录", std::string(kSignInText)},
      {"服务返回 unauthorized", std::string(kSignInText)},  // "auth" in the lower-cased copy
      // A refused proxy password or vendor key is named, before "auth" could take it.
      {"SOCKS5 代理连接失败: the proxy refused the user name and password", std::string(kProxyCredentialsRefusedText)},
      {"Soniox ASR 连接失败: HTTP 401 Unauthorized (the service refused the API key)", std::string(kApiKeyRefusedText)},
      {"请求超时，连接失败", "Request timed out. Check your network and try again"},
      {"错误 API Key 无效", "API key or credentials are not configured correctly"},
      {"错误 api key 无效", "API key or credentials are not configured correctly"},
      {"错误 Api Key 无效", kFallback},  // class 2 is exact-case only
      {"错误 TIMED OUT", "Request timed out. Check your network and try again"},
      {"本月额度已用完", "Usage limit reached. Check your usage or plan"},
      {"服务 Rate Limit", "Usage limit reached. Check your usage or plan"},
      {"没有权限", "Permission denied. Check your credentials and access"},
      {"服务 FORBIDDEN", "Permission denied. Check your credentials and access"},
      {"代理不可用", "Connection failed. Check your network and try again"},
      {"服务 WebSocket 断开", "Connection failed. Check your network and try again"},
      {"没有收到有效音频", "No valid speech was recognized. Please try again"},
      {"发送失败", "Failed to send data. Please try again"},
      {"解析模型输出失败", "Failed to read the server response. Please try again"},
      {"返回 JSON 无效", "Failed to read the server response. Please try again"},
      {"模型不存在", "Model configuration is invalid. Check the model settings"},
      {"未知错误", kFallback},
      {"Done\u3002", "Done\u3002"},  // CJK punctuation is not a CJK character
      {"  字  ", kFallback},
      {"AUTH_EXPIRED:请重新登录", "AUTH_EXPIRED: " + std::string(kSignInText)},
      {"AUTH_EXPIRED:未知错误", "AUTH_EXPIRED: " + kFallback},
      {"AUTH_EXPIRED: Login expired. Please sign in again", "AUTH_EXPIRED: Login expired. Please sign in again"},
      {"\u4e00 U+4E00", kFallback},
      {"\u9fff 超时", "Request timed out. Check your network and try again"},
      {"\u3400", kFallback},
      {"\uf900 模型", "Model configuration is invalid. Check the model settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localize_error_message(c.in, kFallback), c.out) << c.in;
    // The second form is given a temporary copy and must agree with the first on each row.
    EXPECT_EQ(localize_error_message_of(std::string(c.in), kFallback), c.out) << c.in;
  }
}

// Three ranges count, each tried at both ends: U+3400 to U+4DBF, U+4E00 to U+9FFF and U+F900 to
// U+FAFF. Widening one would send more texts through the keyword classes and lose their own words.
// The bytes E4 B8 are the first two of the three that encode U+4E00, and alone they make no
// character.
TEST(ErrorText, CjkRangesAreExact) {
  EXPECT_TRUE(contains_cjk("\u3400"));
  EXPECT_TRUE(contains_cjk("\u4dbf"));
  EXPECT_FALSE(contains_cjk("\u4dc0"));  // hexagram symbols
  EXPECT_TRUE(contains_cjk("\u4e00"));
  EXPECT_TRUE(contains_cjk("\u9fff"));
  EXPECT_FALSE(contains_cjk("\ua000"));
  EXPECT_TRUE(contains_cjk("\uf900"));
  EXPECT_TRUE(contains_cjk("\ufaff"));
  EXPECT_FALSE(contains_cjk("\uff01"));      // full-width forms
  EXPECT_FALSE(contains_cjk("\U00020000"));  // extension planes
  EXPECT_FALSE(contains_cjk("\xe4\xb8"));    // a cut sequence
}

// localize_asr_error takes no fallback from its caller: kAsrFallback stands in for an empty text
// and for a Chinese one without a known keyword, while " plain " is only trimmed.
TEST(ErrorText, AsrFormUsesItsFixedFallbackBehindThePrefixToo) {
  EXPECT_EQ(localize_asr_error(""), std::string(kAsrFallback));
  EXPECT_EQ(localize_asr_error("未知"), std::string(kAsrFallback));
  EXPECT_EQ(localize_asr_error("AUTH_EXPIRED:未知"), "AUTH_EXPIRED: " + std::string(kAsrFallback));
  EXPECT_EQ(localize_asr_error(" plain "), "plain");
}

// localize_if_cjk maps English texts as well, by keywords of their own, and here too the order
// counts: "Timeout while waiting, DNS failed" is a timeout, and "Internal server error 401" is a
// server error, not a bad key. An English text without a match comes back untouched, outer spaces
// included. A Chinese one gets the classes and the fallback of localize_asr_error.
TEST(ErrorText, RecognitionErrorMapping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Timeout while waiting, DNS failed", "Connection timed out. Check your network"},
      {"HTTP 401", "Invalid API key"},
      {"Unauthorized", "Invalid API key"},
      {"HTTP 403", "Permission denied"},
      {"os error 10054", "Connection interrupted. Check your network and try again"},
      {"Connection reset by peer", "Connection interrupted. Check your network and try again"},
      {"Internal server error 401", "Server error. Please try again later"},
      {"Connection refused", "Could not connect to the server"},
      {"failed to resolve host", "DNS resolution failed. Check your network"},
      {"UTF-8 encoding error", "Authentication failed. Check your App ID and access token"},
      {"TIMEOUT", "TIMEOUT"},  // exact case only
      {"  something else  ", "  something else  "},
      {"识别超时", "Request timed out. Check your network and try again"},
      {"未知识别错误", std::string(kAsrFallback)},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_if_cjk(c.in), c.out) << c.in;
}

// A text that wraps the sentence naming an unreachable or silent service,
// in Chinese words or English, keeps that sentence: no keyword class ("超时",
// "连接", "timeout", "Connection refused") takes its place.
TEST(ErrorText, ASentenceNamingTheServiceIsKept) {
  // Both addresses hold colons of their own, and the second has brackets too, so finding where a
  // wrapper ends and the address begins cannot rest on the last colon alone.
  const std::string silent = no_answer_in_time_text("127.0.0.1:4001");
  const std::string refused = could_not_connect_text("[::1]:9");
  EXPECT_EQ(silent, "127.0.0.1:4001 did not answer in time. Check your network and try again");
  EXPECT_EQ(refused, "Could not connect to [::1]:9. Is the service running, and reachable from here?");
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"OpenAI Realtime ASR WebSocket 错误: " + silent, silent},
      {"阿里云 ASR 读取超时:" + silent, silent},  // no space after the wrapper's colon
      {"连接失败（" + refused + "）", refused},
      {"连接超时: api.example.com:443 did not answer in time. Check your network and try again",
       no_answer_in_time_text("api.example.com:443")},
      // The first of two.
      {"失败: " + refused + " 之后 " + silent, refused},
      {"失败: " + silent + " 之后 " + refused, silent},
      // Half a sentence is no sentence.
      {"连接失败: Could not connect to . Is the service running, and reachable from here?",
       "Connection failed. Check your network and try again"},
      {"超时: did not answer in time. Check your network and try again",
       "Request timed out. Check your network and try again"},
  };
  // The three functions must agree here, though they differ in fallback and in how they treat
  // English texts.
  for (const auto& c : cases) {
    EXPECT_EQ(localize_error_message(c.in, kFallback), c.out) << c.in;
    EXPECT_EQ(localize_asr_error(c.in), c.out) << c.in;
    EXPECT_EQ(localize_if_cjk(c.in), c.out) << c.in;
  }
  // English texts keep their own words around it.
  for (const std::string& in : {"Cloud transcription failed: " + silent, "Connection refused: " + refused})
    EXPECT_EQ(localize_if_cjk(in), in);
  // "Timeout" is a keyword for localize_if_cjk but names no service, so nothing is found. In the
  // next line the sentence is taken out of its English wrapper, which localize_if_cjk would have
  // left in place.
  EXPECT_EQ(named_failure_in("Timeout"), std::nullopt);
  EXPECT_EQ(named_failure_in("Soniox ASR error: " + silent), silent);
}

// The first template is the Chinese one and the second its English twin; the result is built from
// the second, whatever placeholders the first has.
TEST(ErrorText, TemplatesUseTheEnglishTwinAndReplaceOnlyTheFirstPlaceholder) {
  EXPECT_EQ(error_to_string("网络代理配置应用失败: {}", "Failed to apply network proxy settings: {}", "bad url"),
            "Failed to apply network proxy settings: bad url");
  EXPECT_EQ(error_to_string("{}{}", "a {} b {}", "x"), "a x b {}");
  EXPECT_EQ(error_to_string("无", "no placeholder", "x"), "no placeholder");
  // The largest 64-bit unsigned value: passed through a signed type it would print as -1.
  EXPECT_EQ(error_to_string("{}", "count {}", uint64_t{18446744073709551615ull}), "count 18446744073709551615");
  EXPECT_EQ(status_error_to_string("Request failed ({})", 503), "Request failed (503)");
}

}  // namespace
}  // namespace dovize
