// The maker's two services against loopback peers: the signed text service
// (signature, headers, body, envelope answers) and the member organise
// service (body, headers, sign-in expiry, time-out, answers), with no key,
// token or signature in the captured log.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "ai/common/maker_service.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;
using P = CorrectorProvider;

constexpr const char* kSigningKey = "test-signing-key-0123456789abcde";  // 32 characters
// Eighteen characters long: MemberRequest expects token_len=18 in the log, so a token of another
// length needs that line changed too.
constexpr const char* kSessionToken = "session-Token-5Xq2";

// Computes HMAC-SHA256 straight from OpenSSL and writes it as lowercase hex, so 32 bytes become 64
// characters. The peer signs with this and SignatureCoversTheBody compares against it, which keeps
// the expected value independent of sign_darovorurevu_request.
std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  std::string out;
  // Room for two hex digits and the terminating zero; %02x pads, so a byte of 10 comes out as 0a
  // and not as a.
  char digits[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", mac[i]);
    out += digits;
  }
  return out;
}

// Both services take their address, signing key and clock from shared settings. A test calls use()
// to point these at a peer, then call() to run a request through the provider dispatch. The
// settings hold a pointer to the fixture's clock, so TearDown must put the earlier ones back
// before the fixture is destroyed.
class MakerServices : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_correction_providers();
    log::set_level(log::Level::debug);
    saved_ = maker_service();
    // The peer signs with kSigningKey whatever key use() hands to the client, so a test can make
    // the two sides disagree.
    signed_peer.set_signer([](const std::string& text) { return hmac_hex(kSigningKey, text); });
    member_peer.set_session_token(kSessionToken);
  }
  void TearDown() override { set_maker_service(saved_); }
  // The address goes in here and not through the request: signed_request and member_request carry
  // a settings.example endpoint, and the peers are reached all the same.
  void use(const ModelPeer& peer, std::string key = kSigningKey) {
    set_maker_service(MakerServiceSettings{peer.origin(), std::move(key), &clock});
  }
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, call_correction_provider(r, text));
  }
  CorrectionRequest signed_request(bool function_call = true) {
    auto r = peer_request(P::darovorurevu, "http://settings.example/ignored", "darovorurevu", function_call);
    return r;
  }
  // The session token travels in api_key; nullopt makes the request of a signed-out user.
  CorrectionRequest member_request(std::optional<std::string> token = kSessionToken) {
    auto r = peer_request(P::dovize_member, "http://settings.example/ignored", "dovize-fast", false);
    r.settings.api_key = std::move(token);
    return r;
  }
  Runtime rt{2};
  // A fixed time, expected as X-Timestamp 1766000000. Two calls in one test share it, so the
  // timestamp alone cannot make their signatures differ.
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'766'000'000}}};
  ModelPeer signed_peer{ModelDialect::signed_service};
  ModelPeer member_peer{ModelDialect::member};
  MakerServiceSettings saved_;
};

// The tool exactly as it must be serialised. nlohmann::json sorts object members by name, so
// description stands before name; SignedRequest compares the body as text, and a change in a
// description or in the order of the required list fails it.
const std::string kTextTool =
    R"({"function":{"description":"返回纠正后的文本和错误列表","name":"text_correction","parameters":{"properties":{)"
    R"("corrected_text":{"description":"纠正后的完整文本","type":"string"},"errors":{"description":"错误列表","items":{"properties":{)"
    R"("corrected":{"description":"纠正后的文本","type":"string"},"original":{"description":"原错误文本","type":"string"},)"
    R"("reason":{"description":"错误原因","type":"string"}},"type":"object"},"type":"array"}},"required":["corrected_text","errors"],)"
    R"("type":"object"}},"type":"function"})";

TEST_F(MakerServices, SignedRequest) {
  use(signed_peer);
  log::ScopedCapture capture;
  auto first = call(signed_request(true));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text, "Corrected by the peer.");
  EXPECT_EQ(first->usage, (config::TokenUsage{12, 5, 17, {}}));
  auto second = call(signed_request(false));
  ASSERT_TRUE(second) << second.error();
  const auto got = signed_peer.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  std::vector<std::string> names;
  // Keeps the five headers in the order they arrived and passes over any others. A repeated or
  // reordered one changes the list and fails the comparison.
  for (const auto& [k, v] : got[0].headers)
    if (k == "Content-Type" || k == "Authorization" || k == "X-Timestamp" || k == "X-Nonce" || k == "X-Signature")
      names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "Authorization", "X-Timestamp", "X-Nonce", "X-Signature"}));
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kSecretKey);
  // Same second, same timestamp; new nonce and signature each call.
  EXPECT_EQ(got[0].header("X-Timestamp"), "1766000000");
  EXPECT_EQ(got[1].header("X-Timestamp"), "1766000000");
  const std::regex hex32("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(*got[0].header("X-Nonce"), hex32));
  EXPECT_NE(got[0].header("X-Nonce"), got[1].header("X-Nonce"));
  // Nonce and body both differ between the two calls and both are part of the signed text.
  EXPECT_NE(got[0].header("X-Signature"), got[1].header("X-Signature"));
  EXPECT_EQ(got[0].header("X-Signature")->size(), 64u);

  const std::string prompt_on = json(std::string(config::CORRECTOR_SYSTEM_PROMPT)).dump();
  // Compared byte for byte, since the signature is made over these bytes. The temperature is 0.1
  // held as a float and widened to double, which prints as 0.10000000149011612; a double 0.1 would
  // print as 0.1 and fail here. There is no model member, though the request names one.
  EXPECT_EQ(got[0].body, R"({"max_output_tokens":4096,"messages":[{"content":)" + prompt_on +
                             R"(,"role":"system"},{"content":"said","role":"user"}],"temperature":0.10000000149011612,)"
                             R"("tool_choice":{"function":{"name":"text_correction"},"type":"function"},"tools":[)" +
                             kTextTool + "]}");
  const json off = got[1].json();
  // Of the five members above, tools and tool_choice belong to function calling, so three are left
  // without it.
  EXPECT_EQ(off.size(), 3u);
  EXPECT_TRUE(off["messages"][1]["content"].is_string());

  EXPECT_TRUE(capture.contains("[AI] Darovorurevu request to " + signed_peer.url("/v1/chat/completions") +
                               ", function_call=true"));
  EXPECT_TRUE(capture.contains("[AI] Darovorurevu response received, status: 200"));
  EXPECT_TRUE(capture.contains("[AI][darovorurevu] Request payload:"));
  const std::string all = capture.joined();
  for (const std::string& secret : {std::string(kSecretKey), std::string(kSigningKey), *got[0].header("X-Nonce"),
                                    *got[0].header("X-Signature"), std::string("1766000000")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(MakerServices, SignatureCoversTheBody) {
  // The signed text is method, path, API key, timestamp, nonce and body joined by single line
  // feeds, with none at the end. The method is passed as post and signed as POST.
  const std::string a = sign_darovorurevu_request(kSigningKey, "post", "/v1/chat/completions", "k", "1", "n", "{}");
  EXPECT_EQ(a, hmac_hex(kSigningKey, "POST\n/v1/chat/completions\nk\n1\nn\n{}"));
  // {} and { } are the same JSON but different bytes, so they sign differently. A body must be
  // signed in the very form in which it is sent; serialising it again with other spacing would
  // break the signature.
  EXPECT_NE(a, sign_darovorurevu_request(kSigningKey, "POST", "/v1/chat/completions", "k", "1", "n", "{ }"));
  // A wrong key fails the peer's check.
  use(signed_peer, "another-signing-key-0123456789ab");
  // The wrong key has 32 characters like the right one, so its value is refused and not its
  // length.
  auto r = call(signed_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "API Key 无效");
}

TEST_F(MakerServices, SignedServiceWithoutKeys) {
  use(signed_peer, "");
  auto no_signing = call(signed_request());
  ASSERT_FALSE(no_signing);
  EXPECT_EQ(no_signing.error(), "Darovorurevu signing key is not configured");
  use(signed_peer);
  // The signing key is back in place, so it is now the missing API key that stops the call. Both
  // checks come before anything is sent, which the empty request list below confirms for the two
  // calls together.
  auto keyless = signed_request();
  keyless.settings.api_key.reset();
  auto no_key = call(keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "Missing Darovorurevu API Key");
  EXPECT_TRUE(signed_peer.requests().empty());
  // The recognised text stays.
  auto out = run_task(rt, correct_text(keyless, "said"));
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.text, "said");
}

TEST_F(MakerServices, SignedAnswers) {
  use(signed_peer);
  const std::string plain = R"("choices":[{"message":{"content":" plain "}}])";
  // The tool arguments hold a corrected_text of two spaces. A blank tool result does not count as
  // an answer, so the message content is taken instead.
  const std::string blank_call =
      R"("choices":[{"message":{"content":"from content","tool_calls":[{"function":{"name":"text_correction","arguments":"{\"corrected_text\":\"  \"}"}}]}}])";
  struct Case {
    std::string body;
    std::string result;  // the text, or the error after "!"
    std::optional<config::TokenUsage> usage = std::nullopt;
  };
  // A non-zero number in code fails the answer: 401004 has its own text whatever the message says,
  // while 7 gives the message, or Unknown error without one. A code in quotes is not read as a
  // failure, nor is an error object beside valid choices. Where data wraps the answer, the choices
  // come from inside it but the usage from the top level: 3 + 2 = 5, not the 99 inside.
  const Case cases[] = {
      {R"({"code":401004,"message":"whatever"})", "!API Key 无效"},
      {R"({"code":7})", "!Unknown error"},
      {R"({"code":7,"message":"quota exhausted"})", "!quota exhausted"},
      {R"({"code":0,)" + plain + "}", "plain"},
      {R"({"code":"401004",)" + plain + "}", "plain"},
      {R"({"code":0,"data":{)" + plain +
           R"(,"usage":{"total_tokens":99}},"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       "plain", config::TokenUsage{3, 2, 5, {}}},
      {"{" + blank_call + "}", "from content"},
      {R"({"error":{"x":1},)" + plain + "}", "plain"},
      {R"({"choices":[{"finish_reason":"content_filter","message":{"content":"x"}}]})",
       "!Darovorurevu content filtered (finish_reason=content_filter)"},
      {R"({"choices":[]})", "!Darovorurevu API did not return valid text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.body = c.body;
    signed_peer.script({reply});
    auto r = call(signed_request(true));
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.result);
      // A row without a usage leaves the counters unchecked; it does not claim they are absent.
      if (c.usage) {
        EXPECT_EQ(r->usage, c.usage);
      }
    }
  }
  // A wrapped tool answer.
  signed_peer.set_wrap_answers(true);
  auto wrapped = call(signed_request(true));
  ASSERT_TRUE(wrapped) << wrapped.error();
  EXPECT_EQ(wrapped->text, "Corrected by the peer.");
  EXPECT_FALSE(wrapped->usage);  // usage stood under data only
}

TEST_F(MakerServices, MemberRequest) {
  use(member_peer);
  log::ScopedCapture capture;
  auto r = call(member_request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Organised by the peer.");
  EXPECT_EQ(r->usage, (config::TokenUsage{30, 8, 38, {}}));
  const auto got = member_peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/model/voice-input-organize");
  EXPECT_EQ(got[0].body, R"({"text":"said"})");
  // X-Trace-ID is in the filter though it is not in the expected list, so the comparison also
  // proves that a plain correction sends none.
  std::vector<std::string> names;
  for (const auto& [k, v] : got[0].headers)
    if (k == "Content-Type" || k == "Authorization" || k == "Voice-Input-Revision" || k == "X-Trace-ID")
      names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "Voice-Input-Revision"}));
  EXPECT_EQ(got[0].header("Voice-Input-Revision"), "1.4");
  // The log gives sizes and flags in place of content: said counts 4, the token 18 and, further
  // down, the peer's answer 22. Changing one of these strings changes the expected lines.
  EXPECT_TRUE(
      capture.contains("[AI] DarovorurevuMember voice-input request: text_len=4, has_dict=false, "
                       "has_pref=false, has_mem=false, has_skills=false, has_screenshot=false, token_len=18"));
  EXPECT_TRUE(capture.contains("[AI] DarovorurevuMember voice-input request details: url=" +
                               member_peer.url("/model/voice-input-organize") + ", revision=1.4"));
  EXPECT_TRUE(
      capture.contains("backend builds it from revision=1.4 and organize_level=unset. context_chars: text=4, "
                       "dictionary=0, personal_preference=0, personal_memory=0, skills=0, screenshot_bytes=0"));
  EXPECT_TRUE(capture.contains("[AI] DarovorurevuMember voice-input response: status=200"));
  EXPECT_TRUE(capture.contains("[AI] DarovorurevuMember voice-input: 4 chars → 22 chars"));
  EXPECT_EQ(capture.joined().find(kSessionToken), std::string::npos);

  // Without a session token nothing is sent.
  auto signed_out = call(member_request(std::nullopt));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Please sign in");
  EXPECT_EQ(member_peer.requests().size(), 1u);
}

TEST_F(MakerServices, MemberBodyAndHeaders) {
  MemberOrganizeInput in;
  in.text = "";
  EXPECT_EQ(*member_organize_body(in), R"({"text":""})");
  in.text = "t";
  in.dictionary = "  - term ";
  in.personal_preference = "   ";
  in.personal_memory = "\n";
  in.skills = "skill";
  in.screenshot = "  ";
  in.organize_level = "light";
  // Blank is judged differently by member: a preference of spaces and a memory of one line feed
  // are dropped, while a screenshot of two spaces is sent. Values go out untrimmed, so the
  // dictionary keeps its outer spaces.
  EXPECT_EQ(*member_organize_body(in),
            R"({"dictionary":"  - term ","organize_level":"light","screenshot":"  ","skills":"skill","text":"t"})");

  use(member_peer);
  in.trace_id = "  trace-1 ";
  in.personal_preference = "  正式 ";
  log::ScopedCapture capture;
  ProviderRequestSettings session;
  session.api_key = kSessionToken;
  auto r = run_task(rt, member_voice_input_organize(in, session));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(member_peer.requests().back().header("X-Trace-ID"), "trace-1");
  EXPECT_TRUE(capture.contains("has_dict=true, has_pref=true, has_mem=false, has_skills=true, has_screenshot=true"));
  // Text is counted in characters after trimming: the dictionary gives 6, and 正式 gives 2 though it
  // takes 6 bytes in UTF-8. The screenshot is counted as it stands, so its two spaces give 2.
  EXPECT_TRUE(
      capture.contains("organize_level=light. context_chars: text=1, dictionary=6, personal_preference=2, "
                       "personal_memory=0, skills=5, screenshot_bytes=2"));
  // A trace id that is blank after trimming sends no header at all, not an empty one. The blocking
  // form is called directly, without run_task.
  in.trace_id = " ";
  ASSERT_TRUE(member_voice_input_organize_blocking(in, session));
  EXPECT_FALSE(member_peer.requests().back().header("X-Trace-ID"));

  net::HttpRequest token_request = member_request_builder("http://h/x", "tok", std::string(" dovize-fast "), " t ");
  EXPECT_EQ(
      token_request.headers,
      (net::HeaderList{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Trace-ID", "t"}}));
  EXPECT_EQ(token_request.body, R"({"model":"dovize-fast"})");
  EXPECT_TRUE(member_request_builder("http://h/x", "tok", std::string("  "), std::nullopt).body.empty());
}

TEST_F(MakerServices, MemberAnswers) {
  use(member_peer);
  struct Case {
    unsigned status;
    std::string body;
    std::string result;  // the text, or the error after "!"
    std::optional<config::TokenUsage> usage = std::nullopt;
  };
  // A 500 gives one text with a JSON body and another with an empty one, and the server's own
  // message is not passed on. An empty text is a valid answer, and outer spaces stay, unlike in
  // the signed service. Counters that are missing, negative or fractional become 0, and the total
  // is kept as sent: -1, 1.5 and 3 give 0, 0, 3.
  const Case cases[] = {
      {500, R"({"message":"服务器内部错误"})", "!Request failed; please try again later"},
      {500, "", "!Server error; try again later"},
      {200, R"({"text":12})", "!Response missing 'text' field"},
      {200, R"({"text":""})", ""},
      {200, R"({"text":" kept ","usage":{"total_tokens":12}})", " kept ", config::TokenUsage{0, 0, 12, {}}},
      {200, R"({"text":"x","usage":{"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":3}})", "x",
       config::TokenUsage{0, 0, 3, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.status = c.status;
    reply.body = c.body;
    member_peer.script({reply});
    auto r = call(member_request());
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, c.result);
      EXPECT_EQ(r->usage, c.usage);
    }
  }
  ModelReply not_json;
  not_json.body = "<html>";
  member_peer.script({not_json});
  auto p = call(member_request());
  ASSERT_FALSE(p);
  // Just the prefix is fixed; what follows is the JSON parser's own wording.
  EXPECT_TRUE(p.error().starts_with("Failed to parse response JSON: ")) << p.error();

  // A wrong token: the expired sign-in, raised to the shell by the flow.
  int expired = 0;
  set_auth_expired_sink([&] { ++expired; });
  auto wrong = member_request("stale-token");
  auto e = call(wrong);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "AUTH_EXPIRED: Your session has expired. Please sign in again");
  // The direct call above failed with the same token but did not reach the sink, so the count is 1
  // after two failures.
  auto out = run_task(rt, correct_text(wrong, "said"));
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.text, "said");
  EXPECT_EQ(expired, 1);
  // The sink refers to the local counter, so it must not stay installed once that is gone.
  set_auth_expired_sink(nullptr);
}

TEST_F(MakerServices, MemberTimeOutWritesTheRetryLine) {
  use(member_peer);
  ModelReply held;
  held.delay_before_head = std::chrono::milliseconds(2500);
  // A head, 11 bytes of a 500-byte body, then silence: the same limit.
  ModelReply hanging;
  hanging.body = R"({"text":"never finished"})";
  // Padding with spaces leaves the JSON valid, so the full 500 bytes would have been a good
  // answer; it is the stop after 11 bytes that makes the call fail.
  hanging.body.resize(500, ' ');
  hanging.hang_after_body_bytes = 11;
  std::size_t sent = 0;
  for (const ModelReply& reply : {held, hanging}) {
    member_peer.script({reply});
    auto r = member_request();
    r.timeout_secs = 1;
    log::ScopedCapture capture;
    const auto start = std::chrono::steady_clock::now();
    auto out = call(r);
    // A loose bound for slow machines, not a measure of the one-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Request timed out. Please try again later");
    EXPECT_TRUE(
        capture.contains("[DarovorurevuMemberVoiceInput] transport_retry provider=darovorurevu_api proxy_mode="));
    EXPECT_TRUE(capture.contains(" error=timeout"));
    EXPECT_EQ(member_peer.requests().size(), ++sent);  // no retry of its own
  }
}

// The first three texts name the vendor, the last two are shared and do not. The limit is printed
// in whole seconds, as in 10s.
TEST(VendorErrorTexts, Builders) {
  EXPECT_EQ(vendor_timeout_error("Kimi", 10), "Kimi API timeout after 10s");
  EXPECT_EQ(vendor_read_error("Gemini", "e"), "Failed to read Gemini response: e");
  EXPECT_EQ(vendor_json_error("Zhipu", "e"), "Failed to parse Zhipu response JSON: e");
  EXPECT_EQ(request_serialize_error("e"), "Failed to serialize request body: e");
  EXPECT_EQ(response_json_error("e"), "Failed to parse response JSON: e");
}

}  // namespace
}  // namespace dovize::ai
