// The registry of the secret values the application holds, and its masks in
// plain text, in JSON documents and in the log sink.
#include "core/known_secrets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace dovize::secrets {
namespace {

class KnownSecrets : public ::testing::Test {
 protected:
  void TearDown() override {
    set_known_secrets(SecretSource::settings, {});
    set_known_secrets(SecretSource::session, {});
    set_known_secrets(SecretSource::request, {});
  }
};

TEST_F(KnownSecrets, EveryFormOfEveryValueIsMaskedLongestFirst) {
  set_known_secrets(SecretSource::settings, {"AIzaSyD-long-key", "AIzaSyD", "p@ss w/rd", "short", "  "});
  set_known_secrets(SecretSource::session, {"  session-token-42\n"});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"bad key AIzaSyD-long-key here", "bad key *** here"},
      // The shorter value of the same start masks only what is left of it.
      {"AIzaSyD alone, AIzaSyD-long-key twice AIzaSyD-long-key", "*** alone, *** twice ***"},
      {"https://h/x?key=p%40ss%20w%2Frd&u=1", "https://h/x?key=***&u=1"},
      {R"({"token":"session-token-42"})", R"({"token":"***"})"},
      // Five bytes are too short to be masked by value.
      {"a short word", "a short word"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_known_secrets(c.in), c.out) << c.in;
  EXPECT_EQ(mask_known_secrets("x AIzaSyD-long-key", "[hidden]"), "x [hidden]");
  EXPECT_TRUE(contains_known_secret("..session-token-42.."));
  EXPECT_FALSE(contains_known_secret("session-token-4"));

  // Each source is replaced on its own; an emptied one masks nothing more.
  set_known_secrets(SecretSource::session, {});
  EXPECT_EQ(mask_known_secrets("session-token-42 AIzaSyD"), "session-token-42 ***");
  set_known_secrets(SecretSource::settings, {});
  EXPECT_FALSE(contains_known_secret("AIzaSyD-long-key"));
}

TEST_F(KnownSecrets, JsonDocumentsStayValidAndOnlyTheirStringsAreMasked) {
  set_known_secrets(SecretSource::settings, {"123456", "say \"hi\"\\now", "nabcdef", "00e9abc"});
  const std::string doc =
      R"({"n":91234567,"key 123456":"v123456","q":"say \"hi\"\\now","e":"\nabcdef","u":"\u00e9abc","w":"nabcdef"})";
  const std::string masked = mask_known_secrets_in_json(doc);
  EXPECT_EQ(masked, R"({"n":91234567,"key ***":"v***","q":"***","e":"\nabcdef","u":"\u00e9abc","w":"***"})");
  EXPECT_FALSE(nlohmann::json::parse(masked, nullptr, false).is_discarded());
  EXPECT_EQ(mask_known_secrets_in_json(R"({"a":"none here"})"), R"({"a":"none here"})");
}

// Peers echo a key in other spellings: base64 alone and inside a basic
// credential after a user name of any length (each of the three places the
// key can start at within a base64 group), in both alphabets, and as JSON
// escapes, once or twice quoted. A base64 match masks its whole run.
TEST_F(KnownSecrets, EncodedAndEscapedSpellingsAreMasked) {
  set_known_secrets(SecretSource::settings, {"sk-Known-Key-0123456789ab"});
  set_known_secrets(SecretSource::session, {"Pr0xy-Passw0rd-x9>?~"});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"401: invalid key c2stS25vd24tS2V5LTAxMjM0NTY3ODlhYg==", "401: invalid key ***"},
      {"auth=Basic OnNrLUtub3duLUtleS0wMTIzNDU2Nzg5YWI=;", "auth=Basic ***;"},
      {"Basic dTpzay1Lbm93bi1LZXktMDEyMzQ1Njc4OWFi", "Basic ***"},
      {"Basic Ym86c2stS25vd24tS2V5LTAxMjM0NTY3ODlhYg== ok", "Basic *** ok"},
      {"Basic Ym9iOnNrLUtub3duLUtleS0wMTIzNDU2Nzg5YWI=", "Basic ***"},
      {"Basic YWxpY2U6c2stS25vd24tS2V5LTAxMjM0NTY3ODlhYg==", "Basic ***"},
      {"UHIweHktUGFzc3cwcmQteDk+P34= and UHIweHktUGFzc3cwcmQteDk-P34", "*** and ***"},
      {R"({"a":"dTpQcjB4eS1QYXNzdzByZC14OT4/fg=="})", R"({"a":"***"})"},
      {"proxy YWI6UHIweHktUGFzc3cwcmQteDk-P34.", "proxy ***."},
      // A slash of the base64 text escaped as JSON writes it.
      {R"({"a":"dTpQcjB4eS1QYXNzdzByZC14OT4\/fg=="})", R"({"a":"***"})"},
      {R"({"error":{"message":"bad key \u0073\u006b\u002d\u004b\u006e\u006f\u0077\u006e\u002d\u004b\u0065\u0079)"
       R"(\u002d\u0030\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038\u0039\u0061\u0062"}})",
       R"({"error":{"message":"bad key ***"}})"},
      {R"(mixed sk-Kn\u006fwn-Key-0123456789\u0061b.)", "mixed ***."},
      {R"({"body":"{\"k\":\"sk-Known-Key-\\u0030123456789ab\"}"})", R"({"body":"{\"k\":\"***\"}"})"},
      {R"(Pr0xy-Passw0rd-x9\u003e?~)", "***"},
      // Other base64, other escapes and stray backslashes stay as they are.
      {"Basic dXNlcjpub3QtdGhlLWtleS1hdC1hbGw=", "Basic dXNlcjpub3QtdGhlLWtleS1hdC1hbGw="},
      {R"(C:\users\x \u00e9 \ud800 \u12 sk-Known-Key-012345678)",
       R"(C:\users\x \u00e9 \ud800 \u12 sk-Known-Key-012345678)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_known_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(contains_known_secret(c.in), std::string_view(c.in) != c.out) << c.in;
  }
  // In a document only its strings are masked, and it stays valid.
  const std::string doc =
      R"({"auth":"Basic Ym9iOnNrLUtub3duLUtleS0wMTIzNDU2Nzg5YWI=","m":"key \u0073k-Known-Key-0123456789ab!"})";
  const std::string masked = mask_known_secrets_in_json(doc);
  EXPECT_EQ(masked, R"({"auth":"Basic ***","m":"key ***!"})");
  // A base64 run right after an escape masks up to the escape.
  EXPECT_EQ(mask_known_secrets_in_json(R"({"a":"key:\nc2stS25vd24tS2V5LTAxMjM0NTY3ODlhYg=="})"),
            R"({"a":"key:\n***"})");
  EXPECT_FALSE(nlohmann::json::parse(masked, nullptr, false).is_discarded());
}

// A value percent-encoded by a peer or a proxy: some of its bytes or all of
// them, in either case of hex digits, inside an address, after a JSON
// escape, and base64 that is itself percent-encoded. Other triplets and a
// cut value stay as they are.
TEST_F(KnownSecrets, PercentEncodedSpellingsAreMasked) {
  set_known_secrets(SecretSource::settings, {"sk-Known-Key-0123456789ab"});
  set_known_secrets(SecretSource::session, {"Pr0xy-Passw0rd-x9>?~"});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"key sk%2DKnown-Key-0123456789ab.", "key ***."},
      {"key sk%2dKnown%2dKey%2d0123456789ab.", "key ***."},
      {"k=%73%6B%2D%4B%6E%6F%77%6E%2D%4B%65%79%2D%30%31%32%33%34%35%36%37%38%39%61%62&x=1", "k=***&x=1"},
      {"k=%73%6b%2d%4b%6e%6f%77%6e%2d%4b%65%79%2d%30%31%32%33%34%35%36%37%38%39%61%62", "k=***"},
      {"100% %zz %%2D sk-Known%2DKey-0123456789ab%", "100% %zz %%2D ***%"},
      {R"({"u":"https:\/\/h\/?key=sk%2dKnown-Key-0123456789ab&z"})", R"({"u":"https:\/\/h\/?key=***&z"})"},
      {"proxy=Basic%20UHIweHktUGFzc3cwcmQteDk%2BP34%3D;", "proxy=Basic%20***;"},
      {"sk%2DKnown-Key-012345678 %7A", "sk%2DKnown-Key-012345678 %7A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_known_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(contains_known_secret(c.in), std::string_view(c.in) != c.out) << c.in;
  }
  const std::string doc = R"({"url":"https://h/v1?key=%73k%2DKnown-Key-0123456789ab","n":"%2D"})";
  EXPECT_EQ(mask_known_secrets_in_json(doc), R"({"url":"https://h/v1?key=***","n":"%2D"})");
}

// A peer echoes a key with its prefix cut, its end cut, or both, in plain
// text, in JSON escapes and percent-encoded: a run of 24 bytes or more of a
// value is masked, wherever it starts; a shorter one, or a run that leaves
// the value, is not.
TEST_F(KnownSecrets, ALongPartOfAValueIsMasked) {
  set_known_secrets(SecretSource::settings, {"sk-proj-Abc123Def456Ghi789Jkl0Mno345Pqr678", "short-key-77"});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Incorrect API key provided: Abc123Def456Ghi789Jkl0Mno345Pqr678.", "Incorrect API key provided: ***."},
      {"key proj-Abc123Def456Ghi789Jk... is invalid", "key ***... is invalid"},
      {"bad 23Def456Ghi789Jkl0Mno345P and Abc123Def456Ghi789Jkl0Mn", "bad *** and ***"},
      {R"({"error":"key \u0041bc123Def456Ghi789Jkl0Mn revoked"})", R"({"error":"key *** revoked"})"},
      {"key=Abc123Def456Ghi789Jkl0%4Dno345&x", "key=***&x"},
      // Twenty-three bytes are no part; nor is what follows the value's end.
      {"hint: Def456Ghi789Jkl0Mno345P", "hint: Def456Ghi789Jkl0Mno345P"},
      {"Jkl0Mno345Pqr678XYZ and 123Def4", "Jkl0Mno345Pqr678XYZ and 123Def4"},
      // A short value is masked whole only.
      {"short-key-7", "short-key-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_known_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(contains_known_secret(c.in), std::string_view(c.in) != c.out) << c.in;
  }
  EXPECT_EQ(mask_known_secrets_in_json(R"({"m":"got c123Def456Ghi789Jkl0Mno345!","n":"proj-Abc"})"),
            R"({"m":"got ***!","n":"proj-Abc"})");
  // A part does not hold back a growing text: only a value's beginning does.
  EXPECT_EQ(known_secret_start_at_end("echo Abc123Def456Ghi789"), 0u);
}

// A streamed text that grows piece by piece: an end that begins a known
// value waits for the next piece, and the end of the stream shows all.
TEST_F(KnownSecrets, AGrowingTextHoldsBackTheBeginningOfAKnownValue) {
  set_known_secrets(SecretSource::settings, {"sk-Known-Key-0123456789ab"});
  EXPECT_EQ(known_secret_start_at_end("your key is sk-Known-Ke"), 11u);
  EXPECT_EQ(known_secret_start_at_end("your key is s"), 1u);
  EXPECT_EQ(known_secret_start_at_end("your key is sk-Known-Key-0123456789ab"), 0u);
  EXPECT_EQ(known_secret_start_at_end("your key is sk-Known-Kex"), 0u);
  EXPECT_EQ(known_secret_start_at_end(""), 0u);

  SecretTailHold hold;
  auto shown = [&](std::string_view text) { return std::string(hold.shown(text).value_or("<none>")); };
  EXPECT_EQ(shown("your key is sk-Known"), "your key is ");
  EXPECT_EQ(shown("your key is sk-Known-Key-01"), "<none>");
  EXPECT_EQ(shown("your key is sk-Known-Key-0123456789ab, keep it"), "your key is sk-Known-Key-0123456789ab, keep it");
  EXPECT_EQ(shown("your key is sk-Known-Key-0123456789ab, keep it s"),
            "your key is sk-Known-Key-0123456789ab, keep it ");
  EXPECT_EQ(hold.rest("your key is sk-Known-Key-0123456789ab, keep it sk"),
            "your key is sk-Known-Key-0123456789ab, keep it sk");
  EXPECT_EQ(hold.rest("your key is sk-Known-Key-0123456789ab, keep it sk"), std::nullopt);

  // A text that is all beginning shows nothing until its end.
  SecretTailHold whole;
  EXPECT_EQ(whole.shown("sk-Kno"), std::nullopt);
  EXPECT_FALSE(whole.showed_any());
  EXPECT_EQ(whole.rest("sk-Kno"), "sk-Kno");
  SecretTailHold plain;
  EXPECT_EQ(plain.shown("hello"), "hello");
  EXPECT_EQ(plain.rest("hello"), std::nullopt);
}

TEST_F(KnownSecrets, TheLogSinkWritesNoKnownValue) {
  set_known_secrets(SecretSource::settings, {"sk-proj-KNOWN-7788"});
  log::ScopedCapture capture;
  log::info("[Chat] streaming unavailable: API error 401 Unauthorized: bad key sk-proj-KNOWN-7788");
  log::warn("[AI] plain line");
  log::warn("[AI] GET /v1?key=sk%2dproj%2DKNOWN-7788 failed");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[Chat] streaming unavailable: API error 401 Unauthorized: bad key ***",
                                      "[AI] plain line", "[AI] GET /v1?key=*** failed"}));
}

}  // namespace
}  // namespace dovize::secrets
