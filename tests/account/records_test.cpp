// The account client's pure parts: the service records as read and
// written, the callback link check, the URL forms, masked log bodies, the
// transport texts, the warm-up gate, the locale name and the signature.
#include <gtest/gtest.h>

#include "account/analytics_tracker.hpp"
#include "account/callback_url.hpp"
#include "account/records.hpp"
#include "account/service.hpp"
#include "ai/common/warmup.hpp"
#include "core/log.hpp"
#include "net/transport_errors.hpp"
#include "support/temp_dir.hpp"

namespace dovize::account {
namespace {

// Each row's user text is spliced into an otherwise complete reply, so a row can fail only on its
// user. Both spellings fill the same field, which is why giving both counts as a duplicate even
// when one of them is null.
TEST(AccountRecords, ExchangeUserTakesEitherSpellingButNotBoth) {
  struct Case {
    const char* user;
    const char* want;  // "id|name|avatar-or-(none)", or "!" + part of the error
  };
  // A missing display name reads as empty and a missing or null avatar as absent, yet a null
  // display name is a type error. Unknown keys are skipped with whatever they nest. Duplicate
  // errors name the camelCase spelling even when the second key was the snake_case one.
  const Case cases[] = {
      {R"({"id":"u","displayName":"Ada","avatarUrl":"a"})", "u|Ada|a"},
      {R"({"id":"u","display_name":"Ada","avatar_url":"a"})", "u|Ada|a"},
      {R"({"id":"u"})", "u||(none)"},
      {R"({"id":"u","avatarUrl":null,"extra":[1,{"x":2}]})", "u||(none)"},
      {R"({"id":"u","displayName":"A","display_name":"B"})", "!duplicate field `displayName`"},
      {R"({"id":"u","avatarUrl":null,"avatar_url":"x"})", "!duplicate field `avatarUrl`"},
      {R"({"id":"u","displayName":null})", "!invalid type: null, expected a string"},
      {R"({"id":"u","displayName":"A","displayName":"B"})", "!duplicate field `displayName`"},
      {R"({"id":7})", "!expected a string"},
      {R"({"displayName":"A"})", "!missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = read_exchange_result(std::string(R"({"token":"t","user":)") + c.user + "}");
    std::string want = c.want;
    // The text after the mark is searched for within the error, not compared whole, so wording
    // around it may change. The continue matters: a failed result has no value for the checks
    // below to read.
    if (want[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(want.substr(1)), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->token, "t");
    // An empty name leaves two bars side by side: {"id":"u"} gives "u||(none)".
    EXPECT_EQ(r->user.id + "|" + r->user.display_name + "|" + r->user.avatar_url.value_or("(none)"), want);
  }
  // The token is required too: a valid user alone is not enough.
  EXPECT_FALSE(read_exchange_result(R"({"user":{"id":"u"}})").ok());
}

TEST(AccountRecords, UsageIsStrictAndWrittenInItsOrder) {
  // The keys are deliberately out of the written order and one is unknown, so the dump below shows
  // that order comes from the writer and that "more" is dropped.
  const std::string good =
      R"({"resetDate":"2026-01-01","assistant":{"isUnlimited":true,"creditQuota":100,"usedCredits":0.1},)"
      R"("speech":{"usedMinutes":12,"quotaMinutes":600,"isUnlimited":false},"more":1})";
  auto usage = json::from_text<UsageInfo>(good);
  ASSERT_TRUE(usage.ok()) << usage.error();
  // Comparing the dumped text also pins the number types: minutes and credits are floating point,
  // so 12 comes back as 12.0 and 100 as 100.0, while quotaMinutes is an integer and stays 600.
  EXPECT_EQ(usage_info_json(*usage).dump(),
            R"({"speech":{"usedMinutes":12.0,"quotaMinutes":600,"isUnlimited":false},)"
            R"("assistant":{"usedCredits":0.1,"creditQuota":100.0,"isUnlimited":true},"resetDate":"2026-01-01"})");
  // Each text has one flaw: a fractional quota, a quota written 6e2 (equal to 600, but not written
  // as an integer), no resetDate, and minutes given as a string.
  for (
      const char* bad : {
          R"({"speech":{"usedMinutes":1,"quotaMinutes":600.5,"isUnlimited":false},"assistant":{"usedCredits":0,"creditQuota":0,"isUnlimited":false},"resetDate":"x"})",
          R"({"speech":{"usedMinutes":1,"quotaMinutes":6e2,"isUnlimited":false},"assistant":{"usedCredits":0,"creditQuota":0,"isUnlimited":false},"resetDate":"x"})",
          R"({"speech":{"usedMinutes":1,"quotaMinutes":600,"isUnlimited":false},"assistant":{"usedCredits":0,"creditQuota":0,"isUnlimited":false}})",
          R"({"speech":{"usedMinutes":"1","quotaMinutes":600,"isUnlimited":false},"assistant":{"usedCredits":0,"creditQuota":0,"isUnlimited":false},"resetDate":"x"})",
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<UsageInfo>(bad).ok());
  }
}

TEST(AccountRecords, PollResultsAndProfilesKeepEveryKey) {
  auto poll = json::from_text<WechatPollResult>(R"({"status":"failed","other":true})");
  ASSERT_TRUE(poll.ok());
  // Absent code, user and error are written as null, so the reply has the same four keys whatever
  // the service sent; the unknown "other" is dropped.
  EXPECT_EQ(poll_result_json(*poll).dump(), R"({"status":"failed","code":null,"user":null,"error":null})");
  auto done = json::from_text<WechatPollResult>(R"({"status":"completed","code":"c","user":{"id":"u","n":1}})");
  ASSERT_TRUE(done.ok());
  // The nested user follows another rule than the outer keys: its absent name and avatar are left
  // out instead of written as null.
  EXPECT_EQ(poll_result_json(*done).dump(), R"({"status":"completed","code":"c","user":{"id":"u"},"error":null})");
  // Status is the one outer key that must be present, and a user, when given, must have its id.
  EXPECT_FALSE(json::from_text<WechatPollResult>(R"({"code":"c"})").ok());
  EXPECT_FALSE(json::from_text<WechatPollResult>(R"({"status":"x","user":{}})").ok());

  auto me = json::from_text<UserMeResponse>(R"({"user":{"id":"u","displayName":null}})");
  ASSERT_TRUE(me.ok());
  // A null name is accepted here, unlike in the exchange reply, and becomes an empty string during
  // the conversion to a profile; the absent avatar becomes null.
  EXPECT_EQ(user_profile_json(to_user_profile(me->user)).dump(), R"({"id":"u","displayName":"","avatarUrl":null})");
  EXPECT_EQ(login_result_json(UserProfile{"u", "Ada", "p"}).dump(),
            R"({"user":{"id":"u","displayName":"Ada","avatarUrl":"p"}})");
  // Only the camelCase spellings here.
  auto snake = json::from_text<UserMeResponse>(R"({"user":{"id":"u","display_name":"Ada"}})");
  // The snake_case key counts as unknown, so the read succeeds and the name is merely absent.
  ASSERT_TRUE(snake.ok());
  EXPECT_FALSE(snake->user.display_name.has_value());
}

TEST(AccountRecords, TokenResponseAndErrorBody) {
  auto only = json::from_text<TokenResponse>(R"({"token":"t","unknown":{"a":[]}})");
  ASSERT_TRUE(only.ok());
  EXPECT_FALSE(only->ws_url);
  EXPECT_FALSE(only->trace_id);
  auto none = json::from_text<TokenResponse>(R"({"wsUrl":"wss://x"})");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("missing field `token`"), std::string::npos);
  // A repeated key fails the read; neither the first nor the last value wins.
  auto twice = json::from_text<TokenResponse>(R"({"token":"a","token":"b"})");
  EXPECT_FALSE(twice.ok());
  // This is valid JSON of the wrong kind, a bare string, and the error names the record that was
  // expected.
  auto typed = json::from_text<TokenResponse>(R"("token")");
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().find("struct TokenResponse"), std::string::npos) << typed.error();

  // Only a readable error body yields a code. Empty text and an HTML page give an empty string, so
  // a caller needs no separate failure path.
  EXPECT_EQ(api_error_code(R"({"error":"invalid_code","message":"m"})"), "invalid_code");
  EXPECT_EQ(api_error_code(""), "");
  EXPECT_EQ(api_error_code("<html>"), "");
  // The error body's own reader: object or one-element array, nothing after it.
  struct Case {
    const char* body;
    const char* want;  // the error text read, or "!" + part of the read error
  };
  // The array form gives the fields by position, so it must hold exactly one element. White space
  // around the body is accepted, but any other text after it is not. The row with a bare "!" asks
  // only that the read fails.
  const Case cases[] = {
      {R"({"message":"m","error":"x"})", "x"},
      {R"(["x"])", "x"},
      {" {\"error\":\"x\"} \n", "x"},
      {R"({"message":"m"})", "!missing field `error`"},
      {R"([])", "!invalid length 0, expected struct ApiErrorBody with 1 element"},
      {R"(["x","y"])", "!"},
      {R"(42)", "!expected struct ApiErrorBody"},
      {R"({"error":"x"}z)", "!trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = json::from_text<ApiErrorBody>(c.body);
    if (c.want[0] == '!') {
      ASSERT_FALSE(body.ok());
      // Adding 1 skips the mark. For a bare "!" that leaves an empty string, which is found in any
      // error text.
      EXPECT_NE(body.error().find(c.want + 1), std::string::npos) << body.error();
      EXPECT_EQ(api_error_code(c.body), "");
    } else {
      ASSERT_TRUE(body.ok()) << body.error();
      EXPECT_EQ(body->error, c.want);
      EXPECT_EQ(api_error_code(c.body), c.want);
    }
  }
}

TEST(AccountCallback, TheCallbackTable) {
  const std::string scheme = "app.dovize.desktop";
  struct Case {
    std::string url;
    std::string expected_state;
    std::string want;  // the token, or "!" + the failure
  };
  const std::string invalid = "!Invalid login callback";
  const std::string state_failed = "!Login state verification failed. Please sign in again";
  const std::string google_failed = "!Google login failed. Please try again";
  const std::string missing = "!Google login callback is missing authorization data. Please try again";
  // The scheme matches in any case, but host and path must match exactly: a user part or port is
  // refused even when empty, as is a trailing slash. State counts only in the query, its first
  // value decides, and an empty one fails even if empty was expected. Error and token count only
  // in the fragment; a non-blank error beats a token, and blank values are skipped, so "+" gives
  // way to " second ", which is returned untrimmed.
  const Case cases[] = {
      {scheme + "://auth/callback?state=s1#access_token=tok", "s1", "tok"},
      {"APP.DOVIZE.DESKTOP://auth/callback?state=s1#access_token=tok", "s1", "tok"},
      {"other.app://auth/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://login/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://evil@auth:99/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://evil@auth/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://auth:99/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://auth:/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://@auth/callback?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://auth/callback/?state=s1#access_token=tok", "s1", invalid},
      {scheme + "://auth/cb?state=s1#access_token=tok", "s1", invalid},
      {"not a url", "s1", invalid},
      {scheme + "://auth/callback?state=s2#access_token=tok", "s1", state_failed},
      {scheme + "://auth/callback?state=s2&state=s1#access_token=tok", "s1", state_failed},
      {scheme + "://auth/callback?state=s1&state=s2#access_token=tok", "s1", "tok"},
      {scheme + "://auth/callback?state=#access_token=tok", "", state_failed},
      {scheme + "://auth/callback#state=s1&access_token=tok", "s1", state_failed},
      {scheme + "://auth/callback?state=a%20b%2Bc#access_token=tok", "a b+c", "tok"},
      {scheme + "://auth/callback?state=a+b#access_token=tok", "a b", "tok"},
      {scheme + "://auth/callback?state=s1#error=%20%20%20&access_token=tok", "s1", "tok"},
      {scheme + "://auth/callback?state=s1#error=access_denied&access_token=tok", "s1", google_failed},
      {scheme + "://auth/callback?state=s1&error=access_denied#access_token=tok", "s1", "tok"},
      {scheme + "://auth/callback?state=s1#access_token=+&access_token=%20second%20", "s1", " second "},
      {scheme + "://auth/callback?state=s1&access_token=tok", "s1", missing},
      {scheme + "://auth/callback?state=s1", "s1", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_login_callback_url(c.url, c.expected_state);
    if (c.want[0] == '!') {
      // The streamed *r is evaluated only when this assertion fails, which is exactly when the
      // result holds a value.
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AccountCallback, LoggedCallbackErrorHasItsControlsEscaped) {
  // The capture has to exist before the parse, since the line checked below is logged during it.
  log::ScopedCapture logs;
  auto r = parse_login_callback_url("app.dovize.desktop://auth/callback?state=s#error=bad%0Aline", "s");
  ASSERT_FALSE(r.ok());
  // %0A decodes to a line feed, which would split the log entry in two if written raw; it appears
  // as the four characters \x0a instead.
  EXPECT_TRUE(logs.contains("[Auth] Supabase OAuth callback returned error: bad\\x0aline")) << logs.joined();
}

TEST(AccountUrls, StateIsFormEncodedAfterAnyQuery) {
  // A space becomes a plus, so a real plus must be escaped as %2B. Escaping works on UTF-8 bytes,
  // which makes two escapes of the single letter é.
  EXPECT_EQ(form_urlencode("a b&c+d/é"), "a+b%26c%2Bd%2F%C3%A9");
  // The state joins the existing query with & and goes in before #top; placed after it, the state
  // would be part of the fragment. Without a query, as in the next case, it starts one with a
  // question mark.
  auto page = build_desktop_login_url("https://login.example/desktop?lang=en#top", "a b&+");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, "https://login.example/desktop?lang=en&state=a+b%26%2B#top");
  auto bare = build_desktop_login_url("https://login.example/desktop", "s");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, "https://login.example/desktop?state=s");
  EXPECT_EQ(build_desktop_login_url("no url", "s").error(), "Invalid login callback configuration");
  // An empty state is not refused here; the link simply ends in "state=". An empty base is
  // refused, as the last check shows.
  auto poll = desktop_login_poll_url("http://127.0.0.1:9", "");
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(*poll, "http://127.0.0.1:9/v1/auth/supabase/desktop/poll?state=");
  EXPECT_EQ(desktop_login_poll_url("", "s").error(), "Google login is temporarily unavailable. Please try again later");
}

TEST(AccountLogging, BodiesAreMaskedAndCut) {
  // Masking reaches into nested objects and leaves harmless fields such as name readable. The
  // expected keys are in ascending order, not in the order of the input.
  EXPECT_EQ(
      masked_body(
          R"({"token":"t1","user":{"code":"c","name":"n","api_key":"k"},"state":"s","link":"https://x.example/a?b"})"),
      R"({"link":"***","state":"***","token":"***","user":{"api_key":"***","code":"***","name":"n"}})");
  // A body that is not JSON keeps its text; only the URL is replaced, up to the next space.
  EXPECT_EQ(masked_body("<html>see https://x.example/q?token=1 now</html>"), "<html>see *** now</html>");
  const std::string long_text(5000, 'x');
  EXPECT_EQ(masked_body(long_text).size(), 1024u);
  // The é takes two bytes, so the text has 1025. A cut at 1024 would keep just the first of them,
  // so the cut moves back to 1023.
  EXPECT_EQ(masked_body(std::string(1023, 'x') + "é").size(), 1023u);  // never half a character
  EXPECT_EQ(escape_controls("a\tb\x7f"), "a\\x09b\\x7f");
}

TEST(TransportTexts, TransportErrorsAndTheirTexts) {
  struct Case {
    const char* error;
    bool transport;
    const char* message;
  };
  // The two answers are independent. An empty reply is no transport error yet shares its message
  // with the connection reset, and a TLS failure is a transport error with only the general
  // message.
  const Case cases[] = {
      {"error sending request for url (http://h/): timed out: Operation timed out after 10 ms", true,
       "Connection timed out; check your network"},
      {"error sending request for url (http://h/): connection failed: Failed to connect", true,
       "Unable to connect to the server; check your network"},
      {"error sending request for url (http://h/): request failed: Recv failure: Connection reset by peer", true,
       "Network request failed"},
      {"error sending request for url (http://h/): request failed: Empty reply from server", false,
       "Network request failed"},
      {"TLS handshake failed", true, "Network error"},
      {"DNS lookup failed", true, "Network error"},
      {"something else", false, "Network error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(net::is_transport_error(c.error), c.transport);
    EXPECT_EQ(net::network_error_message(c.error), c.message);
  }
  // The "for url (...)" part is removed whole, while a URL elsewhere becomes *** up to the next
  // space, which is why " y" survives.
  EXPECT_EQ(net::sanitize_error_text("error sending request for url (https://h/p): timed out at https://h/x y"),
            "error sending request: timed out at *** y");
  EXPECT_EQ(net::status_line(404), "404 Not Found");
  EXPECT_EQ(net::status_line(502), "502 Bad Gateway");
  // A code without a known reason phrase still gives a complete line, with a placeholder in the
  // phrase's position.
  EXPECT_EQ(net::status_line(599), "599 <unknown status code>");
}

TEST(WarmupGate, RunningRecentSuccessAndRecentAttemptRefuse) {
  // The gate takes its time from this clock, so time passes only through advance and the limits
  // can be tested to the millisecond.
  FakeClock clock;
  ai::WarmupGate gate(clock);
  const std::string key = "member_auth:/auth/me";
  EXPECT_TRUE(gate.try_begin_warmup(key));
  EXPECT_FALSE(gate.try_begin_warmup(key));  // in flight
  gate.finish_warmup(key, true);
  // Elapsed time is cut to whole seconds before it is compared: 59,999 ms counts as 59 and is
  // still refused, and one more millisecond makes the 60 that a success requires.
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_FALSE(gate.try_begin_warmup(key));  // 59 whole seconds after a success
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.try_begin_warmup(key));
  // After a failure the shorter wait of 15 seconds applies. The attempt begins and ends at the
  // same clock time here, so the test does not settle which of the two starts the wait.
  gate.finish_warmup(key, false);
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_FALSE(gate.try_begin_warmup(key));  // 14 whole seconds after the attempt
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.try_begin_warmup(key));
  // Finishing a key that was never begun must record nothing; a recorded success would make the
  // next line's attempt wait 60 seconds.
  gate.finish_warmup("never-began", true);
  EXPECT_TRUE(gate.try_begin_warmup("never-began"));
}

TEST(AnalyticsPieces, LocaleNames) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    const char* want;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG; an empty value counts as unset. "C" does
  // count as set, so it gives "unknown" without falling through to LANG. The encoding after a dot
  // and the modifier after @ are cut off, and bytes that are not UTF-8 also give "unknown".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},  {"zh_CN.GB18030", std::nullopt, "en_US.UTF-8", "zh-CN"},
      {std::nullopt, "de_DE@euro", "en_US.UTF-8", "de-DE"},  {"", "", "fr_FR", "fr-FR"},
      {"C", std::nullopt, "en_US.UTF-8", "unknown"},         {std::nullopt, std::nullopt, "POSIX", "unknown"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"}, {std::nullopt, std::nullopt, "\xff\xfe", "unknown"},
  };
  for (const auto& c : cases) {
    // All three variables are controlled in every row, so the locale of the machine running the
    // tests cannot decide a result.
    testing::ScopedEnv a("LC_ALL", c.all), m("LC_MESSAGES", c.messages), l("LANG", c.lang);
    EXPECT_EQ(system_locale_name(), c.want) << c.want;
  }
}

TEST(AnalyticsPieces, SignatureIsOverTheTimestampThenTheBody) {
  // RFC 4231, test case 2, split between the two parts.
  EXPECT_EQ(sign_analytics_payload("Jefe", "what do ya", " want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string base = sign_analytics_payload("k", "1700000000000", R"({"a":1})");
  // Changing one digit of either part must change the signature, so neither the timestamp nor the
  // body can be left out of it.
  EXPECT_NE(sign_analytics_payload("k", "1700000000001", R"({"a":1})"), base);
  EXPECT_NE(sign_analytics_payload("k", "1700000000000", R"({"a":2})"), base);
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(base.size(), 64u);
}

TEST(AnalyticsPieces, BodyKeysAscendWithExtraOnlyWhenGiven) {
  // A fixed time keeps the expected body constant; its last three digits, 123, must survive as the
  // fraction of a second.
  const auto at = rfc3339_millis(std::chrono::system_clock::time_point{std::chrono::milliseconds{1740816930123}});
  EXPECT_EQ(at, "2025-03-01T08:15:30.123Z");
  // The keys are added in descending order, so the expected text shows that the nested object is
  // sorted as well.
  Json extra = Json::object();
  extra["source"] = "s";
  extra["has_backend_user"] = true;
  // An empty version is still written as an empty string, unlike a missing extra, which drops its
  // key. The os, arch and cpu_brand values are not arguments, and the expected text holds them
  // fixed.
  EXPECT_EQ(analytics_event_body("id", "e", "", extra, at, false, "en-US"),
            R"({"app_version":"","arch":"x86_64","cpu_brand":"Intel","event_at":"2025-03-01T08:15:30.123Z",)"
            R"("event_name":"e","extra":{"has_backend_user":true,"source":"s"},"is_new_user":false,"os":"Windows",)"
            R"("system_locale":"en-US","user_id":"id"})");
  // The whole body is searched, which works because none of the other arguments contains the word.
  EXPECT_EQ(analytics_event_body("id", "e", "0.7.6", std::nullopt, at, true, "unknown").find("extra"),
            std::string::npos);
}

}  // namespace
}  // namespace dovize::account
