/*
 * Pins down the text exchanged between the web pages and the native side, comparing most results
 * with exact strings so that key order and spacing count too.
 */
#include <gtest/gtest.h>

#include "webui/bridge.hpp"

using namespace dovize::webui;
using json = nlohmann::ordered_json;

TEST(Bridge, ParsesPageMessages) {
  auto m = parse_page_message(R"({"cmd":"delete_record","args":{"recordId":"r-1","deviceId":2}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cmd, "delete_record");
  EXPECT_EQ(m->args, (json{{"recordId", "r-1"}, {"deviceId", 2}}));
  auto bare = parse_page_message(R"({"cmd":"get_config"})");
  ASSERT_TRUE(bare.ok());
  // A message without args parses as if it carried an empty object, so handlers need not tell the
  // two apart.
  EXPECT_EQ(bare->args, json::object());
  // The command must be a non-empty string and args, when present, an object. Every violation
  // gives the same error text.
  for (const char* bad : {"", "[]", "{", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":3})", R"({"cmd":"x","args":[1]})",
                          R"({"cmd":"x","args":"y"})"}) {
    auto r = parse_page_message(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid message");
  }
}

TEST(Bridge, RepliesAndEventScripts) {
  EXPECT_EQ(reply_ok(json{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_ok(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_ok(false), R"({"ok":true,"value":false})");
  EXPECT_EQ(reply_error("NOT_LOGGED_IN"), R"({"ok":false,"error":"NOT_LOGGED_IN"})");
  EXPECT_EQ(reply_error("quote \" and \\ and\nline"), R"({"ok":false,"error":"quote \" and \\ and\nline"})");
  // A byte that is not valid UTF-8 becomes U+FFFD, so the reply remains parseable JSON.
  EXPECT_EQ(json::parse(reply_error(std::string("bad \xff byte")))["error"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(event_script("recording-status-changed", "idle"),
            R"(window.__DOVIZE__&&window.__DOVIZE__.dispatch("recording-status-changed","idle");)");
  // The event name is escaped as a JSON string, so its quote cannot end the argument early.
  EXPECT_EQ(event_script("x\");alert(1);//", json{{"k", "</script>"}}),
            R"(window.__DOVIZE__&&window.__DOVIZE__.dispatch("x\");alert(1);//",{"k":"</script>"});)");
}
