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

TEST_F(KnownSecrets, TheLogSinkWritesNoKnownValue) {
  set_known_secrets(SecretSource::settings, {"sk-proj-KNOWN-7788"});
  log::ScopedCapture capture;
  log::info("[Chat] streaming unavailable: API error 401 Unauthorized: bad key sk-proj-KNOWN-7788");
  log::warn("[AI] plain line");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[Chat] streaming unavailable: API error 401 Unauthorized: bad key ***",
                                      "[AI] plain line"}));
}

}  // namespace
}  // namespace dovize::secrets
