/*
 * Checks the JSON text of Qwen's realtime events in both directions, without a connection. Server
 * text goes through parse_qwen_server_event, and the tests look at the record it returns or at
 * fragments of its error. Client events are built by their helper functions, written by
 * qwen_client_event_json and compared as whole strings once the random id is masked. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "asr/cloud/aliyun_qwen_events.hpp"

namespace dovize::asr::cloud::qwen {
namespace {

TEST(QwenServerEvent, ObjectForm) {
  auto only_type = parse_qwen_server_event(R"({"type":"session.created"})");
  ASSERT_TRUE(only_type.ok()) << only_type.error();
  EXPECT_EQ(only_type->type, "session.created");
  EXPECT_FALSE(only_type->event_id || only_type->error || only_type->transcript || only_type->item);

  // Covers free key order, unknown keys at both levels and white space around the object. The null
  // code inside the error reads as unset.
  auto full = parse_qwen_server_event(
      " \n{\"extra\":{\"nested\":[1,{\"a\":null}]},\"transcript\":\"你好\",\"type\":\"t\",\"event_id\":\"e1\","
      "\"error\":{\"code\":null,\"message\":\"m\",\"unknown\":{\"x\":1},\"type\":\"invalid_request\",\"param\":\"p\"}} "
      "\t\r\n");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->type, "t");
  EXPECT_EQ(full->event_id, "e1");
  EXPECT_EQ(full->transcript, "你好");
  ASSERT_TRUE(full->error);
  EXPECT_EQ(*full->error, (ServerError{"invalid_request", std::nullopt, "m", "p"}));

  auto nulls = parse_qwen_server_event(R"({"type":"x","item":null,"error":null,"event_id":null,"transcript":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->item || nulls->error || nulls->event_id || nulls->transcript);
}

// The item is held as raw JSON text, not as a parsed value: "b" stays ahead of "a", and 12.5 and
// true keep their spelling.
TEST(QwenServerEvent, ItemKeptAsItCame) {
  for (const char* item : {R"({"id":"i1","content":[{"b":2,"a":1}]})", "[1,\"x\"]", "\"text\"", "12.5", "true"}) {
    auto e = parse_qwen_server_event(std::string(R"({"type":"x","item":)") + item + "}");
    ASSERT_TRUE(e.ok()) << item;
    ASSERT_TRUE(e->item) << item;
    EXPECT_EQ(*e->item, item);
  }
}

TEST(QwenServerEvent, ArrayForm) {
  auto two = parse_qwen_server_event(R"(["t","e"])");
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->type, "t");
  EXPECT_EQ(two->event_id, "e");
  EXPECT_FALSE(two->error);
  // Positions are type, event_id, error, transcript, item. The nested error may be an array too,
  // and its missing tail stays unset.
  auto all = parse_qwen_server_event(R"(["t",null,["et","c"],"tr",{"k":1}])");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all->error, (ServerError{"et", "c", std::nullopt, std::nullopt}));
  EXPECT_EQ(all->transcript, "tr");
  EXPECT_EQ(all->item, R"({"k":1})");

  auto empty = parse_qwen_server_event("[]");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("struct ServerEvent with 5 elements"), std::string::npos) << empty.error();
  // One value too many is refused at either level: six for the event's five fields, five for the
  // error's four.
  EXPECT_FALSE(parse_qwen_server_event(R"(["t",null,null,null,null,6])").ok());
  EXPECT_FALSE(parse_qwen_server_event(R"(["t",null,["a","b","c","d","e"]])").ok());
}

TEST(QwenServerEvent, Failures) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {R"({"type":"a","type":"b"})", "duplicate field `type`"},
      {R"({"event_id":"a"})", "missing field `type`"},
      {R"({"type":null})", "a string"},
      {R"({"type":5})", "a string"},
      {R"({"type":"a"} x)", "trailing characters"},
      {R"("session.created")", "struct ServerEvent"},
      {R"({"type":"a","error":"boom"})", "struct ServerError"},
      {R"({"type":"a","error":{"code":"1","code":"2"}})", "duplicate field `code`"},
  };
  for (const auto& c : cases) {
    auto e = parse_qwen_server_event(c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_NE(e.error().find(c.fragment), std::string::npos) << c.text << " -> " << e.error();
    // Failures of every kind in the table also say where in the text they occurred.
    EXPECT_NE(e.error().find(" at line "), std::string::npos) << e.error();
  }
}

TEST(QwenClientEvent, KeysAndOrder) {
  // Matches evt_ and a lower-case version 4 UUID. An id of another shape is not masked, so the
  // comparisons below would fail on it.
  const std::regex id("\"event_id\":\"evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  auto strip_id = [&](const std::string& s) { return std::regex_replace(s, id, "\"event_id\":\"ID\""); };

  const auto commit = qwen_audio_commit();
  EXPECT_EQ(strip_id(qwen_client_event_json(commit)), R"({"event_id":"ID","type":"input_audio_buffer.commit"})");
  EXPECT_EQ(strip_id(qwen_client_event_json(qwen_session_finish())), R"({"event_id":"ID","type":"session.finish"})");
  EXPECT_EQ(strip_id(qwen_client_event_json(qwen_audio_append("AAE="))),
            R"({"event_id":"ID","type":"input_audio_buffer.append","audio":"AAE="})");
  EXPECT_EQ(strip_id(qwen_client_event_json(qwen_session_update(R"({"modalities":["text"]})"))),
            R"({"event_id":"ID","type":"session.update","session":{"modalities":["text"]}})");

  const auto other = qwen_audio_commit();
  // Four characters of prefix and 36 of UUID make 40.
  EXPECT_EQ(commit.event_id.size(), 40u);
  EXPECT_TRUE(commit.event_id.starts_with("evt_"));
  EXPECT_NE(commit.event_id, other.event_id);
}

}  // namespace
}  // namespace dovize::asr::cloud::qwen
