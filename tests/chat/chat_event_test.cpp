// The pages' chat events written key by key, and the content block tags.
#include "chat/chat_event.hpp"

#include <gtest/gtest.h>

namespace dovize::chat {
namespace {

using nlohmann::ordered_json;

// The dumped text is compared, not parsed JSON, so the order of the keys counts as well as their
// values. A plain json object would sort them by name.
TEST(ChatEventWriter, EveryKindInItsKeyOrder) {
  // cache_write stays unset, and the "done" case expects its key to be missing rather than null.
  TokenUsage usage;
  usage.input = 12;
  usage.output = 5;
  usage.cache_read = 3;
  const std::pair<ChatEvent, const char*> cases[] = {
      {AssistantDeltaEvent{"Hi \"there\""}, R"({"type":"assistant_delta","text":"Hi \"there\""})"},
      {ToolCallStartEvent{"c1", "read_file", ordered_json::parse(R"({"z":1,"a":[null]})")},
       R"({"type":"tool_call_start","tool_call_id":"c1","tool":"read_file","arguments":{"z":1,"a":[null]}})"},
      {ToolCallStartEvent{"c2", "t", ordered_json()},
       R"({"type":"tool_call_start","tool_call_id":"c2","tool":"t","arguments":null})"},
      {ToolActivityEvent{"c1", "read_file", "Reading a.txt"},
       R"({"type":"tool_activity","id":"c1","tool":"read_file","title":"Reading a.txt"})"},
      {PlanUpdateEvent{{{"a", "completed"}, {"b", "pending"}}, std::nullopt},
       R"({"type":"plan_update","steps":[{"step":"a","status":"completed"},{"step":"b","status":"pending"}]})"},
      {PlanUpdateEvent{{}, std::string("")}, R"({"type":"plan_update","steps":[],"explanation":""})"},
      {ToolResultEvent{"c1", false, ordered_json("boom"), ""},
       R"({"type":"tool_result","tool_call_id":"c1","success":false,"output":"boom","summary":""})"},
      {ToolResultEvent{"c1", true, ordered_json::parse(R"({"k":2})"), "ok"},
       R"({"type":"tool_result","tool_call_id":"c1","success":true,"output":{"k":2},"summary":"ok"})"},
      {TurnDoneEvent{"m1", usage},
       R"({"type":"done","message_id":"m1","usage":{"input":12,"output":5,"cache_read":3}})"},
      {ChatErrorEvent{"已取消"}, R"({"type":"error","message":"已取消"})"},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(chat_event_json(event).dump(), want);
}

// Tags are compared byte for byte, so a capital letter or a trailing space makes a tag unknown.
TEST(ContentBlockTags, ExactTagsOnly) {
  const std::pair<const char*, std::optional<ContentBlockTag>> cases[] = {
      {"text", ContentBlockTag::text},
      {"image", ContentBlockTag::image},
      {"tool_use", ContentBlockTag::tool_use},
      {"tool_result", ContentBlockTag::tool_result},
      {"Text", std::nullopt},
      {"tool_use ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [tag, want] : cases) {
    SCOPED_TRACE(tag);
    auto got = read_content_block_tag(tag);
    if (want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.ok());
      // The rejected tag is quoted back unchanged, trailing space included; an empty tag leaves an
      // empty pair of backticks.
      EXPECT_EQ(got.error(), std::string("unknown variant `") + tag +
                                 "`, expected one of `text`, `image`, `tool_use`, `tool_result`");
    }
  }
}

}  // namespace
}  // namespace dovize::chat
