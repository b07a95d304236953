// Agent events and their payloads, output modes, plan steps, attachment
// summaries, the reply-bundle check and the code-fence unwrapping.
#include "agent/types.hpp"

#include <gtest/gtest.h>

namespace dovize::agent {
namespace {

// The profile and run id are merged into the same flat object as the event's own fields. An absent
// explanation leaves its key out, while an empty one is written as "". The byte 0xff is not valid
// UTF-8, so that Completed event is replaced by an error event, which still carries the profile
// and run id.
TEST(AgentEvents, PayloadsWithSortedKeysProfileAndRunId) {
  struct Case {
    AgentEvent event;
    const char* json;
  } cases[] = {
      {event::ToolCallStart{"shell", "c1"},
       R"({"id":"c1","profile":"voice_assistant","run_id":"run_1","tool":"shell","type":"tool_call_start"})"},
      {event::ToolResult{"c1", "T", "p", true, 12},
       R"({"duration_ms":12,"id":"c1","preview":"p","profile":"voice_assistant","run_id":"run_1","title":"T","truncated":true,"type":"tool_result"})"},
      {event::StatusChange{SessionStatus::tool_running},
       R"({"profile":"voice_assistant","run_id":"run_1","status":"tool_running","type":"status_change"})"},
      {event::UsageUpdate{SessionUsage{1, 2, 3, 0.5, 4, 5, 6, 0}},
       R"({"profile":"voice_assistant","run_id":"run_1","type":"usage_update","usage":{"cache_read_tokens":3,"credits":0.5,"input_tokens":1,"llm_calls":6,"output_tokens":2,"retries":0,"tool_calls":4,"tool_duration_ms":5}})"},
      {event::IterationStart{2, 25},
       R"({"iteration":2,"max_iterations":25,"profile":"voice_assistant","run_id":"run_1","type":"iteration_start"})"},
      {event::PlanUpdate{{{"a", "completed"}}, std::nullopt},
       R"({"profile":"voice_assistant","run_id":"run_1","steps":[{"status":"completed","step":"a"}],"type":"plan_update"})"},
      {event::PlanUpdate{{}, std::string()},
       R"({"explanation":"","profile":"voice_assistant","run_id":"run_1","steps":[],"type":"plan_update"})"},
      {event::Completed{std::string("bad \xff")},
       R"({"message":"Failed to serialize agent event","profile":"voice_assistant","run_id":"run_1","type":"error"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_event_to_json(c.event, AgentEventProfile::voice_assistant, "run_1").dump(), c.json);
  // Without a run id the key is missing, not null.
  EXPECT_EQ(agent_event_to_json(event::TaskStart{"t"}, AgentEventProfile::assistant_chat, std::nullopt).dump(),
            R"({"profile":"assistant_chat","task":"t","type":"task_start"})");
}

TEST(AgentEvents, UsageTextHasCreditsFourthOnlyWhenPresent) {
  // The fields are filled by position, and the fourth is the optional credits; a field inserted
  // before it would shift the numbers after it.
  SessionUsage usage{1, 2, 3, std::nullopt, 4, 5, 6, 0};
  EXPECT_EQ(
      json::to_text(usage),
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6,"retries":0})");
  // Seven keys show that missing credits are left out of the value too; once set, they make the
  // eighth.
  EXPECT_EQ(usage_to_value(usage).size(), 7u);
  usage.credits = 1.25;
  EXPECT_EQ(
      json::to_text(usage),
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"credits":1.25,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6,"retries":0})");
  EXPECT_EQ(usage_to_value(usage).size(), 8u);
}

TEST(OutputMode, StringAndObjectFormsAndUnknownNames) {
  // An enum name may stand alone or be the single key of an object whose value is null, with any
  // spacing.
  for (const char* text : {R"("notify")", R"({"notify":null})", R"({ "notify" : null })"}) {
    auto mode = json::from_text<AgentOutputMode>(text);
    ASSERT_TRUE(mode.ok()) << text << ": " << mode.error();
    EXPECT_EQ(*mode, AgentOutputMode::notify);
  }
  // Names are matched with their case. The column counts the whole quoted word: six letters and
  // two quotes make 8.
  auto capital = json::from_text<AgentOutputMode>(R"("Notify")");
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error(),
            "unknown variant `Notify`, expected one of `paste_at_cursor`, `reply_bundle`, `notify`, `notify_warning`, "
            "`notify_error` at line 1 column 8");
  EXPECT_EQ(json::to_text(AgentOutputMode::notify_warning), R"("notify_warning")");
}

TEST(AttachmentSummaries, WrittenInFieldOrderAsTextAndSortedAsValues) {
  AttachmentEvidenceSummary s{"att_1", "a.png", "image/png", "image", 42};
  EXPECT_EQ(
      json::to_text(s),
      R"({"attachment_ref":"att_1","display_name":"a.png","media_type":"image/png","kind":"image","size_bytes":42})");
  // As a value, kind comes before media_type because the keys are sorted; the text above follows
  // the order of the struct.
  EXPECT_EQ(
      attachment_summaries_to_value({s}).dump(),
      R"([{"attachment_ref":"att_1","display_name":"a.png","kind":"image","media_type":"image/png","size_bytes":42}])");
  // The size is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. It must
  // fail to parse and not wrap round to 0.
  auto big = json::from_text<AttachmentEvidenceSummary>(
      R"({"attachment_ref":"a","display_name":"b","media_type":"c","kind":"d","size_bytes":18446744073709551616})");
  EXPECT_FALSE(big.ok());
}

TEST(ReplyBundle, ValidationOrder) {
  AttachmentLedger ledger;
  // Six known refs are needed so that the case with six fails for its number and not for an
  // unknown name.
  for (const char* ref : {"a", "b", "c", "d", "e", "f"})
    ledger[ref] = AttachmentEvidence{{ref, std::string(ref) + ".png", "image/png", "image", 1}, ref, ref};
  // The checks run by count, then duplicates, then the ledger: "zz" twice is unknown as well, but
  // is reported as a duplicate. Only the first failure is returned.
  struct Case {
    std::vector<std::string> refs;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, "reply_bundle requires at least one attachment_ref"},
      {{"a", "b", "c", "d", "e", "f"}, "reply_bundle supports at most 5 attachments"},
      {{"zz", "zz"}, "reply_bundle contains a duplicate attachment_ref"},
      {{"a", "a"}, "reply_bundle contains a duplicate attachment_ref"},
      {{"a", "zz"}, "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment."},
      {{"c", "a", "e"}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_reply_bundle(ledger, c.refs);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(r->size(), 3u);
      // The result follows the order of the request, c, a, e, and not that of the ledger.
      EXPECT_EQ((*r)[0].summary.attachment_ref, "c");
      EXPECT_EQ((*r)[2].summary.attachment_ref, "e");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The opening fence may have more than three backticks, but the closing line must have exactly
// three. Line ends become plain newlines and the content is trimmed at its outer ends, so "  a"
// loses its indent while the blank line in the middle stays. Text before the fence, a backtick in
// the info string, a further fence line inside or blank content gives nothing.
TEST(CodeFence, Unwrapping) {
  struct Case {
    const char* text;
    const char* inner;  // nullptr: nothing
  } cases[] = {
      {"```python\nprint(1)\n```", "print(1)"},
      {"\n\n```\r\n  a\r\n\r\nb  \r\n```\n\n", "a\n\nb"},
      {"````md\nx\n```", "x"},
      {"```\n```", nullptr},
      {"```\n\n  \n```", nullptr},
      {"```\na\n  ```inner\n```", nullptr},
      {"```py`x\na\n```", nullptr},
      {"text\n```\na\n```", nullptr},
      {"```\na\n````", nullptr},
      {"```", nullptr},
      {"``\na\n```", nullptr},
  };
  for (const auto& c : cases) {
    auto got = unwrap_code_fence(c.text);
    if (c.inner == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // The assertion stops the test before an empty optional is dereferenced.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.inner) << c.text;
    }
  }
}

}  // namespace
}  // namespace dovize::agent
