/*
 * Checks how the member service's JSON messages are read, written and classified, and which failed
 * connects are worth another try. Incoming text becomes a WsMessage through parse_ws_message, with
 * the timings member also tested through its own token reader. During the wait for readiness a
 * frame turns into a readiness state, a sign to keep waiting, or an error that ends the wait. The
 * tests work on literal texts and hand-built results without a connection, and share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "asr/cloud/connect_retry.hpp"
#include "asr/cloud/member_asr_messages.hpp"
#include "core/json/text_reader.hpp"

namespace dovize::asr::cloud::member {
namespace {

TEST(MemberMessages, Reading) {
  auto ready = parse_ws_message(" {\"type\":\"ready\"} \n");
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_EQ(*ready, WsMessage{"ready"});

  auto result =
      parse_ws_message(R"({"type":"result","text":"ab","isFinal":false,"sessionId":"s1","extra":{"x":[1,2]}})");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->text, "ab");
  EXPECT_EQ(result->is_final, false);
  EXPECT_EQ(result->session_id, "s1");

  auto error = parse_ws_message(R"({"type":"error","code":"401","message":"denied"})");
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(error->code, "401");

  // A timings object without modelMs is present but empty, while null, as in the next check,
  // counts as no timings at all.
  auto empty_timings = parse_ws_message(R"({"type":"final","timings":{"other":1}})");
  ASSERT_TRUE(empty_timings.ok()) << empty_timings.error();
  ASSERT_TRUE(empty_timings->timings);
  EXPECT_FALSE(empty_timings->timings->model_ms);
  EXPECT_FALSE(parse_ws_message(R"({"type":"final","timings":null,"text":null})")->timings);
  EXPECT_EQ(parse_ws_message(R"({"type":"final","timings":{"modelMs":120}})")->timings->model_ms, 120u);

  struct Case {
    const char* text;
    const char* fragment;
  };
  // Only a fragment of each error is compared here. A repeated field is refused rather than the
  // last one winning, and a numeric code is refused although "401" as a string is read.
  const Case failures[] = {
      {R"({"text":"ab"})", "missing field `type`"},
      {R"({"type":null})", "a string"},
      {R"({"type":"error","code":401})", "a string"},
      {R"({"type":"final","timings":{"modelMs":-5}})", "u64"},
      {R"({"type":"final","timings":{"modelMs":1.5}})", "u64"},
      {R"({"type":"final","timings":{"modelMs":1,"modelMs":2}})", "duplicate field `modelMs`"},
      {R"({"type":"final","isFinal":true} {"type":"x"})", "trailing characters"},
      {R"({"type":"result","type":"final"})", "duplicate field `type`"},
      {R"({"type":"final","isFinal":"yes"})", "a boolean"},
      {R"("ready")", "struct WsMessage"},
  };
  for (const auto& c : failures) {
    auto m = parse_ws_message(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_NE(m.error().find(c.fragment), std::string::npos) << c.text << " -> " << m.error();
  }
}

// The "timings" member as the message reader meets it, and the reader on its own.
TEST(MemberMessages, Timings) {
  struct Case {
    const char* timings;
    std::optional<WsTimings> want;  // unset with an error
    const char* error = "";         // the whole error text of the message
  };
  // Three outcomes that must stay distinct: no timings, timings without a model time, and timings
  // with one.
  const std::optional<WsTimings> absent, no_model_time = WsTimings{}, model_842 = WsTimings{842};
  // The struct is read from an object or, by position, from an array of exactly one element: [] is
  // too short and [842,843] too long. The model time has to be an unsigned 64-bit integer written
  // without fraction or exponent: 18446744073709551615 is the largest, one more is taken as
  // floating point and refused, and so is 8e2 although it equals 800. A modelMs nested in another
  // member neither counts as a duplicate nor has its type checked.
  const Case cases[] = {
      {"null", absent},
      {"{}", no_model_time},
      {R"({"modelMs":null})", no_model_time},
      {R"({"modelMs":842})", model_842},
      {R"({"a":{"modelMs":1,"b":[{"c":null}]},"modelMs":842,"d":[1,[2]]})", model_842},
      {R"({"modelMs":842,"e":{"modelMs":"x"}})", model_842},
      {"[842]", model_842},
      {"[null]", no_model_time},
      {" \t\r\n[ \n 842 \t ] ", model_842},
      {" { \"modelMs\" \n : \r 842 , \"x\" : [ ] } ", model_842},
      {R"({"modelMs":18446744073709551615})", WsTimings{18446744073709551615u}},
      {R"({"modelMs":18446744073709551616})",
       {},
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"},
      {R"({"modelMs":-1})", {}, "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"modelMs":1.5})", {}, "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {R"({"modelMs":8e2})", {}, "invalid type: floating point `800.0`, expected u64 at line 1 column 40"},
      {R"({"modelMs":"842"})", {}, "invalid type: string \"842\", expected u64 at line 1 column 42"},
      {R"({"modelMs":true})", {}, "invalid type: boolean `true`, expected u64 at line 1 column 41"},
      {R"({"modelMs":{}})", {}, "invalid type: map, expected u64 at line 1 column 37"},
      {R"({"modelMs":[842]})", {}, "invalid type: sequence, expected u64 at line 1 column 37"},
      {R"({"modelMs":1,"modelMs":1})", {}, "duplicate field `modelMs` at line 1 column 48"},
      {"842", {}, "invalid type: integer `842`, expected struct WsTimings at line 1 column 29"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct WsTimings at line 1 column 29"},
      {"true", {}, "invalid type: boolean `true`, expected struct WsTimings at line 1 column 30"},
      {"[]", {}, "invalid length 0, expected struct WsTimings with 1 element at line 1 column 28"},
      {"[842,843]", {}, "trailing characters at line 1 column 32"},
      {"nul", {}, "expected ident at line 1 column 30"},
      {R"({"modelMs" 842})", {}, "expected `:` at line 1 column 38"},
      {R"({"modelMs":842,})", {}, "trailing comma at line 1 column 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timings);
    // The text before the value is 26 characters long, which fixes the expected columns. A bare
    // 842 is reported at its last digit, 26 + 3 = 29; in {"modelMs":1.5} the number follows 11
    // more characters and ends at 26 + 11 + 3 = 40. A map or sequence given as modelMs is reported
    // at 37, one column before its opening bracket.
    const std::string text = std::string(R"({"type":"final","timings":)") + c.timings + "}";
    auto m = parse_ws_message(text);
    if (c.error[0]) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->timings, c.want);
  }
  // An unknown member is skipped however deeply it nests.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // modelMs comes after the 200 nested arrays, so reading 5 shows that the skip ended exactly at
  // their last bracket.
  auto skipped = parse_ws_message(R"({"type":"final","timings":{"x":)" + deep + R"(,"modelMs":5}})");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->timings, WsTimings{5});
  // A message without "timings" reads like one with null.
  EXPECT_EQ(parse_ws_message(R"({"type":"final"})")->timings, absent);

  // The reader on its own, at the start of a text.
  for (auto [text, want] : std::vector<std::pair<const char*, std::optional<WsTimings>>>{
           {"null", absent}, {"[7]", WsTimings{7}}, {R"({"modelMs":7})", WsTimings{7}}}) {
    json::TextReader r(text);
    const json::Token* first = nullptr;
    // The caller takes the first token itself and hands it over; ws_timings_from_json goes on from
    // there with the same reader.
    ASSERT_TRUE(r.next(first).ok());
    auto read = ws_timings_from_json(r, *first);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, want) << text;
  }
  json::TextReader r("[1,2]");
  const json::Token* first = nullptr;
  ASSERT_TRUE(r.next(first).ok());
  auto two = ws_timings_from_json(r, *first);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "trailing characters at line 1 column 4");
}

// The pair needs both texts; with the original alone there is none.
TEST(MemberMessages, CorrectionPair) {
  WsMessage m{"final"};
  m.original_text = "a";
  EXPECT_FALSE(member_correction_pair(m));
  m.corrected_text = "b";
  EXPECT_EQ(member_correction_pair(m), std::make_pair(std::string("a"), std::string("b")));
}

TEST(MemberMessages, Writing) {
  MemberConfigMessage config;
  // The hotword list is itself JSON text and goes into the message as a string, so its quotes are
  // escaped once more there.
  config.hotwords = member_hotword_list_text({"A", "B"});
  EXPECT_EQ(*member_config_to_json(config),
            R"({"type":"config","hotwords":"{\"hotwords\":[{\"word\":\"A\"},{\"word\":\"B\"}]}"})");

  MemberCorrectionContext context;
  context.enabled = true;
  context.voice_input_revision = "1.4";
  context.organize_level = "light";
  // Dictionary and skills are not set yet, and are left out instead of being written as null or
  // empty.
  EXPECT_EQ(member_correction_context_json(context),
            R"({"enabled":true,"voice_input_revision":"1.4","organize_level":"light"})");

  MemberConfigMessage full;
  full.language = "zh";
  context.dictionary = "词典\n\"引号\"\\\x01";
  context.skills = "s";
  full.member_correction = context;
  EXPECT_EQ(
      *member_config_to_json(full),
      "{\"type\":\"config\",\"language\":\"zh\",\"member_correction\":{\"enabled\":true,"
      "\"voice_input_revision\":\"1.4\",\"organize_level\":\"light\",\"dictionary\":\"词典\\n\\\"引号\\\"\\\\\\u0001\","
      "\"skills\":\"s\"}}");
  EXPECT_EQ(serialize_hotword_entry("é\"x"), "{\"word\":\"é\\\"x\"}");
  EXPECT_EQ(kMemberEndMessage.size(), 14u);
}

TEST(MemberMessages, Readiness) {
  using cloud::WsMessage;
  // The flag decides what buffering_ready means: with true it ends the wait as Buffering, with
  // false the wait goes on. The frame is a cloud::WsMessage, not the parsed message of the same
  // name in this namespace.
  auto outcome = [](WsMessage frame, bool buffering) { return classify_readiness_message(frame, buffering); };
  EXPECT_EQ(std::get<MemberReadiness>(outcome(WsMessage::text(R"({"type":"ready"})"), false)), MemberReadiness::Ready);
  EXPECT_EQ(std::get<MemberReadiness>(outcome(WsMessage::text(R"({"type":"buffering_ready"})"), true)),
            MemberReadiness::Buffering);
  EXPECT_TRUE(std::holds_alternative<KeepWaiting>(outcome(WsMessage::text(R"({"type":"buffering_ready"})"), false)));
  EXPECT_TRUE(std::holds_alternative<KeepWaiting>(outcome(WsMessage::text(R"({"type":"pong"})"), true)));
  EXPECT_TRUE(std::holds_alternative<KeepWaiting>(outcome(WsMessage::binary("x"), true)));
  EXPECT_TRUE(std::holds_alternative<KeepWaiting>(outcome(WsMessage::ping(), true)));

  struct Case {
    WsMessage frame;
    std::string want;
  };
  // These end the wait with an error even when buffering is accepted. The code is added in
  // parentheses only when it is not empty, and a missing message leaves nothing after the colon. A
  // final is an error here because it comes before the audio is uploaded.
  const std::vector<Case> failures{
      {WsMessage::text(R"({"type":"error","message":"busy","code":"E1"})"), "Speech recognition error: busy (E1)"},
      {WsMessage::text(R"({"type":"error","code":""})"), "Speech recognition error: "},
      {WsMessage::text(R"({"type":"final"})"), "Speech recognition ended before audio upload completed"},
      {WsMessage::closing(), "WebSocket closed unexpectedly while waiting for the speech recognition service"},
  };
  for (const auto& c : failures) {
    auto o = outcome(c.frame, true);
    ASSERT_TRUE(std::holds_alternative<Error>(o)) << c.want;
    EXPECT_EQ(std::get<Error>(o).message, c.want);
  }
  auto bad = outcome(WsMessage::text("{"), true);
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  EXPECT_TRUE(std::get<Error>(bad).message.starts_with("Failed to parse speech recognition service readiness: "));
  EXPECT_EQ(readiness_name(MemberReadiness::Buffering), "Buffering");
}

WsConnectResult refused(unsigned status) {
  WsConnectResult r;
  r.http_error = true;
  r.response.status = status;
  r.error = "HTTP error: 403 Forbidden";  // the status decides, not the text
  return r;
}

// With an HTTP status in the result, the status decides: 408, 429 and the 5xx range are worth
// another try, while 400, 401, 403 and 404 are not. 599 and 600 mark the upper edge of the range.
TEST(MemberErrors, RetryableConnectFailures) {
  for (unsigned s : {503u, 502u, 408u, 429u, 500u, 599u}) EXPECT_TRUE(is_retryable_connect_error(refused(s))) << s;
  for (unsigned s : {401u, 403u, 404u, 400u, 600u}) EXPECT_FALSE(is_retryable_connect_error(refused(s))) << s;
  struct Case {
    const char* text;
    bool retryable;
  };
  // Without a status the words of the error decide, and an empty or unfamiliar text is not
  // retried. HTTP 403 in the text outweighs "connection refused", and the words proxy and tunnel
  // inside a URL do not make a text retryable. The Chinese texts say "operation timed out" and
  // "not logged in".
  const Case cases[] = {
      {"Connection reset by peer", true},
      {"connection refused: HTTP 403", false},
      {"error sending request for url (https://proxy.example/x): request failed: boom", false},
      {"see wss://tunnel.example/path for details", false},
      {"TLS handshake failed", true},
      {"操作超时", true},
      {"未登录", false},
      {"", false},
      {"something odd", false},
      {"Unexpected EOF while reading", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_retryable_connect_error(WsConnectResult::failure(c.text)), c.retryable) << c.text;
}

TEST(MemberErrors, StatusTexts) {
  struct Case {
    long status;
    const char* body;
    const char* want;
  };
  // For 403 the body matters: quota_exceeded in its error member gives the quota text, while
  // another value or a body that is not JSON falls back to the general one. A status without a
  // text of its own is shown by its number, as 418 is.
  const Case cases[] = {
      {401, "", "AUTH_EXPIRED: Login expired. Please sign in again"},
      {403, R"({"error":"quota_exceeded"})", "QUOTA_EXCEEDED: Monthly speech recognition quota is used up"},
      {403, "<html>denied</html>", "Access denied. Check your account status and speech recognition quota"},
      {403, R"({"error":"other"})", "Access denied. Check your account status and speech recognition quota"},
      {404, "", "API endpoint not found. Check the service configuration"},
      {429, "", "Too many requests. Please try again later"},
      {500, "", "Server error. Please try again later"},
      {599, "", "Server error. Please try again later"},
      {400, "", "Request failed (400)"},
      {418, "", "Request failed (418)"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_asr_status_error(c.status, c.body).message, c.want) << c.status;
}

}  // namespace
}  // namespace dovize::asr::cloud::member
