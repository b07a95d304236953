// Run record codecs: the whole record, usage, messages, tool-call summaries,
// the three trace entries and the coding-agent exchanges, read from text and
// from value trees and written back.
#include "agent/run_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace dovize::agent {
namespace {

// The nonzero counters all differ, so two swapped fields would show. Credits is left out, as it is
// optional. The text is 120 characters long, a length that enters the error columns expected
// below.
constexpr std::string_view kUsage =
    R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6,"retries":0})";

// The smallest record that reads by key: the seven required keys in declared order, 253 characters
// in all. Tests extend it by dropping the last brace and adding further keys.
std::string minimal_record() {
  return std::string(
             R"({"run_id":"run_1_0000000a","created_at":"2026-01-02T03:04:05+00:00","model":"m","provider":"p","iterations":1,"usage":)") +
         std::string(kUsage) + R"(,"messages":[]})";
}

// A successful read gives "<read>", so a case that wrongly parses fails as a plain text mismatch
// instead of asking a good result for its error.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? std::string("<read>") : r.error();
}

TEST(RunRecordCodec, SevenRequiredKeysWriteBackTheSameSeven) {
  auto run = read_run_record(minimal_record());
  ASSERT_TRUE(run.ok()) << run.error();
  // Left-out keys read as an unset snapshot and empty lists, and those are left out again on
  // writing, which is why the text comes back unchanged.
  EXPECT_FALSE(run->config_snapshot);
  EXPECT_TRUE(run->llm_calls.empty() && run->tool_executions.empty() && run->runtime_events.empty() &&
              run->codex_events.empty());
  EXPECT_EQ(write_run_record(*run), minimal_record());
}

TEST(RunRecordCodec, EmptyAndNullListsAndSnapshot) {
  std::string base = minimal_record();
  base.pop_back();
  // Puts back the brace that pop_back removed, so extra must begin with a comma.
  auto with = [&](std::string_view extra) { return base + std::string(extra) + "}"; };

  auto empty_lists =
      read_run_record(with(R"(,"llm_calls":[],"tool_executions":[],"runtime_events":[],"codex_events":[])"));
  ASSERT_TRUE(empty_lists.ok()) << empty_lists.error();
  // An empty list and an absent one are the same after reading, so the four empty lists vanish
  // from the output.
  EXPECT_EQ(write_run_record(*empty_lists), minimal_record());

  auto null_snapshot = read_run_record(with(R"(,"config_snapshot":null)"));
  ASSERT_TRUE(null_snapshot.ok()) << null_snapshot.error();
  EXPECT_FALSE(null_snapshot->config_snapshot);
  EXPECT_EQ(write_run_record(*null_snapshot), minimal_record());

  // Null stands for absent only where the field is optional, like the snapshot. A list may be left
  // out, but null in its place is an error.
  auto null_calls = read_run_record(with(R"(,"llm_calls":null)"));
  ASSERT_FALSE(null_calls.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // line and column open.
  EXPECT_EQ(null_calls.error().rfind("invalid type: null, expected a sequence", 0), 0u) << null_calls.error();
}

TEST(RunRecordCodec, ReadingErrorsOfTheWholeRecord) {
  const std::string usage(kUsage);
  // Columns count from 1 and show when an error is noticed. The duplicate is reported at 209, the
  // closing quote of the second "usage" key, before its value is read. A missing key is reported
  // at the closing brace. A number out of range is reported at its last digit: 4294967296 is one
  // more than u32 holds and ends at column 81, ahead of any complaint about the keys still
  // missing. In the last case the record fills 253 columns, a space is skipped, and the stray
  // brace is at 255.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"run_id":"r","created_at":"c","model":"m","provider":"p","iterations":1,"usage":)" + usage + R"(,"usage":)" +
           usage + R"(,"messages":[]})",
       "duplicate field `usage` at line 1 column 209"},
      {R"({"created_at":"c","model":"m","provider":"p","iterations":1,"messages":[]})",
       "missing field `run_id` at line 1 column 74"},
      {R"({"run_id":"r","created_at":"c","model":"m","provider":"p","iterations":1,"usage":)" + usage + "}",
       "missing field `messages` at line 1 column 202"},
      {R"(["r","c","m","p",1,)" + usage + "]",
       "invalid length 6, expected struct AgentRunDetail with 12 elements at line 1 column 140"},
      {R"({"run_id":"r","created_at":"c","model":"m","provider":"p","iterations":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 81"},
      {R"({"run_id":"r","iterations":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"run_id":"r","config_snapshot":"x"})",
       "invalid type: string \"x\", expected struct AgentRunConfigTrace at line 1 column 35"},
      {minimal_record() + " {}", "trailing characters at line 1 column 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AgentRunDetail>(c.text), c.error) << c.text;
}

TEST(RunRecordCodec, PositionalRecordOfTheSevenRequiredValues) {
  // An array is read as the fields in declared order. After the seven required values the snapshot
  // and the four lists may be left off; with only six values the record is refused.
  auto run = read_run_record(R"(["r","c","m","p",2,)" + std::string(kUsage) + R"(,[{"role":"user"}]])");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->iterations, 2u);
  ASSERT_EQ(run->messages.size(), 1u);
  EXPECT_FALSE(run->config_snapshot);
}

TEST(RunRecordCodec, UnknownKeysAreSkippedAtAnyDepthAndNestingIsLimited) {
  std::string base = minimal_record();
  base.pop_back();
  // 1000 levels is far beyond the limit of 128, yet it reads, because a skipped value does not
  // count towards the limit.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto skipped = read_run_record(base + R"(,"x_unknown":)" + deep + "}");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(write_run_record(*skipped), minimal_record());

  // Kept values count: the record is level 1, the call list 2, the call 3,
  // so a request body nested 125 deep reaches level 128.
  auto call_with_depth = [&](int levels) {
    return base +
           R"(,"llm_calls":[{"phase":"a","attempt":1,"provider":"p","model":"m","url_redacted":"u","request_body":)" +
           std::string(levels, '[') + std::string(levels, ']') +
           R"(,"duration_ms":1,"proxy_mode":"none","http_route":"direct"}]})";
  };
  // 124 levels plus the three around them make 127, the deepest that is accepted; one more reaches
  // 128 and fails.
  EXPECT_TRUE(read_run_record(call_with_depth(124)).ok());
  auto deepest = read_run_record(call_with_depth(125));
  ASSERT_FALSE(deepest.ok());
  EXPECT_EQ(deepest.error().rfind("recursion limit exceeded", 0), 0u) << deepest.error();
}

TEST(RunRecordCodec, ConfigSnapshot) {
  std::string base = minimal_record();
  base.pop_back();
  const std::string full =
      R"({"provider":"p","model":"m","base_endpoint_redacted":"https://x","event_profile":"VoiceAssistant","wrap_visual_context":false,"tool_count":3,"context_image_paths":[],"proxy_mode":"none","http_route":"direct"})";
  auto run = read_run_record(base + R"(,"config_snapshot":)" + full + "}");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(write_run_record(*run), base + R"(,"config_snapshot":)" + full + "}");

  // The route is a free value: an object, array, string, number or boolean is held and dumped just
  // as it came. Null is not among them, since in an optional field it reads as absent.
  for (std::string route : {"{\"mode\":\"x\"}", "[1]", "\"s\"", "5", "false"}) {
    auto snap = json::from_text<AgentRunConfigTrace>(
        R"({"provider":"p","model":"m","base_endpoint_redacted":"b","openrouter_route":)" + route +
        R"(,"event_profile":"e","wrap_visual_context":true,"tool_count":0,"context_image_paths":["a"],"proxy_mode":"auto","http_route":"auto_system"})");
    ASSERT_TRUE(snap.ok()) << snap.error();
    ASSERT_TRUE(snap->openrouter_route);
    EXPECT_EQ(snap->openrouter_route->dump(), route);
  }
  // false and 0 are proper values but never defaults here: leaving out wrap_visual_context or
  // tool_count is an error. The array case has ten of eleven values and is caught at its closing
  // bracket, column 41.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"provider":"p","model":"m","base_endpoint_redacted":"b","event_profile":"e","tool_count":0,"context_image_paths":[],"proxy_mode":"a","http_route":"b"})",
       "missing field `wrap_visual_context` at line 1 column 151"},
      {R"({"provider":"p","model":"m","base_endpoint_redacted":"b","event_profile":"e","wrap_visual_context":true,"context_image_paths":[],"proxy_mode":"a","http_route":"b"})",
       "missing field `tool_count` at line 1 column 163"},
      {R"({"tool_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"(["p","m","b",null,null,"e",true,0,[],"a"])",
       "invalid length 10, expected struct AgentRunConfigTrace with 11 elements at line 1 column 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AgentRunConfigTrace>(c.text), c.error) << c.text;
  // The two nulls hold the places of the optional values between base_endpoint_redacted and
  // event_profile; by position they cannot simply be skipped.
  EXPECT_TRUE(json::from_text<AgentRunConfigTrace>(R"(["p","m","b",null,null,"e",true,0,[],"a","b"])").ok());
}

TEST(UsageCodec, CreditsAndCounters) {
  // Credits is a floating-point field that accepts the whole number 3. It is written back as 3.0,
  // so this text does not return byte for byte.
  auto usage = json::from_text<SessionUsage>(
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"credits":3,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6,"retries":0})");
  ASSERT_TRUE(usage.ok()) << usage.error();
  ASSERT_TRUE(usage->credits);
  EXPECT_EQ(*usage->credits, 3.0);
  EXPECT_EQ(
      json::to_text(*usage),
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"credits":3.0,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6,"retries":0})");

  // JSON has no NaN, so a set credits of NaN is written as null, and null reads back as unset. The
  // value is lost on the round trip, but the text stays valid.
  SessionUsage nan;
  nan.credits = std::nan("");
  EXPECT_EQ(
      json::to_text(nan),
      R"({"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"credits":null,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0})");
  auto back = json::from_text<SessionUsage>(json::to_text(nan));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->credits);
  // Unset credits leaves the key out, which keeps it distinct in the text from the null written
  // for NaN.
  EXPECT_EQ(
      json::to_text(SessionUsage{}),
      R"({"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0})");

  // The token counts are u64 and tool_calls is u32, so 4294967296 is too large only for the
  // latter. An object with several keys missing names just the first in declared order:
  // {"output_tokens":2} lacks input_tokens and more. In the array, null holds the place of credits
  // and the value lacking is retries.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"tool_calls":4,"tool_duration_ms":5,"llm_calls":6})",
       "missing field `retries` at line 1 column 108"},
      {R"({"output_tokens":2})", "missing field `input_tokens` at line 1 column 19"},
      {R"({"tool_calls":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"tool_calls":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
      {R"({"input_tokens":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"([1,2,3,null,4,5,6])", "invalid length 7, expected struct SessionUsage with 8 elements at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<SessionUsage>(c.text), c.error) << c.text;
  EXPECT_TRUE(json::from_text<SessionUsage>("[1,2,3,null,4,5,6,0]").ok());
}

TEST(MessageCodec, NormalizedMessagesAndToolCallSummaries) {
  // The empty image list and the null iteration both count as absent, so the role alone is
  // written.
  auto only_role = json::from_text<NormalizedMessage>(R"({"role":"user","images":[],"iteration":null})");
  ASSERT_TRUE(only_role.ok()) << only_role.error();
  EXPECT_EQ(json::to_text(*only_role), R"({"role":"user"})");

  const std::string full =
      R"({"role":"assistant","iteration":2,"text":"t","images":["a.jpg"],"tool_calls":[{"id":"c1","name":"n","arguments_json":"{}"}],"tool_call_id":"x","tool_name":"y"})";
  auto msg = json::from_text<NormalizedMessage>(full);
  ASSERT_TRUE(msg.ok()) << msg.error();
  EXPECT_EQ(json::to_text(*msg), full);

  // A repeated key is refused even though the later value could have won. The array lacks only
  // tool_name, which may be left out by key but not by position; this differs from the whole
  // record, whose trailing fields may be dropped.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"role":"user","images":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"role":"a","role":"b"})", "duplicate field `role` at line 1 column 18"},
      {R"(["user",null,null,[],[],null])",
       "invalid length 6, expected struct NormalizedMessage with 7 elements at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<NormalizedMessage>(c.text), c.error) << c.text;
  // The unknown x is skipped with its nested value, and the missing key is then reported at the
  // closing brace, column 30.
  EXPECT_EQ(error_of<ToolCallSummary>(R"({"id":"a","name":"b","x":[{}]})"),
            "missing field `arguments_json` at line 1 column 30");
  // The arguments are JSON held inside a string, so a bare object is refused. The error is at
  // column 38, the colon, because the brace at 39 has been seen but not yet consumed.
  EXPECT_EQ(error_of<ToolCallSummary>(R"({"id":"a","name":"b","arguments_json":{}})"),
            "invalid type: map, expected a string at line 1 column 38");
  auto summary = json::from_text<ToolCallSummary>(R"({"x":1,"id":"a","name":"b","arguments_json":"{}"})");
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(json::to_text(*summary), R"({"id":"a","name":"b","arguments_json":"{}"})");
}

TEST(TraceCodec, LlmCallTrace) {
  // The nine keys a call must have. request_body is one of them and may be null: here null is a
  // value, kept and written out, unlike the null of an optional field.
  const std::string nine =
      R"({"phase":"agent_loop","attempt":1,"provider":"p","model":"m","url_redacted":"u","request_body":null,"duration_ms":7,"proxy_mode":"none","http_route":"direct"})";
  auto call = json::from_text<LlmCallTrace>(nine);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_TRUE(call->request_body.is_null());
  EXPECT_FALSE(call->iteration || call->status || call->response_body || call->error || call->retry_after_ms);
  EXPECT_EQ(json::to_text(*call), nine);

  // Null status, error and response_body are read as unset and dropped on writing. The body's keys
  // come back as b then a, in the order they were read and not sorted.
  auto nulls = json::from_text<LlmCallTrace>(
      R"({"phase":"a","attempt":1,"provider":"p","model":"m","url_redacted":"u","request_body":{"b":1,"a":2},"status":null,"error":null,"response_body":null,"duration_ms":7,"proxy_mode":"none","http_route":"direct"})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_EQ(
      json::to_text(*nulls),
      R"({"phase":"a","attempt":1,"provider":"p","model":"m","url_redacted":"u","request_body":{"b":1,"a":2},"duration_ms":7,"proxy_mode":"none","http_route":"direct"})");

  // 70000 exceeds the u16 maximum of 65535. 5.0 is refused for a whole-number field although it
  // has no fraction, because its written form makes it floating point. Too few values give a
  // length error at the closing bracket; too many give trailing characters at the first extra
  // value, the fifteenth, at column 68.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"status":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 15"},
      {R"({"attempt":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"duration_ms":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 18"},
      {R"(["a",null,1,"p","m","u",null,null,7,null,null,null,"none"])",
       "invalid length 13, expected struct LlmCallTrace with 14 elements at line 1 column 58"},
      {R"(["a",null,1,"p","m","u",null,null,7,null,null,null,"none","direct",1])",
       "trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<LlmCallTrace>(c.text), c.error) << c.text;
  EXPECT_TRUE(
      json::from_text<LlmCallTrace>(R"(["a",null,1,"p","m","u",null,null,7,null,null,null,"none","direct"])").ok());
}

TEST(TraceCodec, ToolExecutionTraceAndRuntimeEvents) {
  // Every key is present, so this fixes the full written order. The empty screenshot_paths is
  // written out, whereas the record's own empty lists are left out.
  const std::string full =
      R"({"iteration":1,"call_id":"c","tool_name":"t","arguments":{"a":1},"status":"ok","title":"T","output":"o","preview":"p","truncated":false,"duration_ms":3,"error":"e","output_mode":"reply_bundle","extra":[1],"screenshot_paths":[]})";
  auto trace = json::from_text<ToolExecutionTrace>(full);
  ASSERT_TRUE(trace.ok()) << trace.error();
  EXPECT_EQ(trace->output_mode, AgentOutputMode::reply_bundle);
  EXPECT_EQ(json::to_text(*trace), full);

  // A mode may be given as a plain string or as an object with the mode's name as its one key and
  // null as the value. Both give the same enum value.
  auto object_mode = json::from_text<ToolExecutionTrace>(
      R"({"call_id":"c","tool_name":"t","arguments":null,"status":"ok","title":"T","output":"","preview":"","truncated":true,"duration_ms":0,"output_mode":{"notify":null},"extra":null,"screenshot_paths":["s"]})");
  ASSERT_TRUE(object_mode.ok()) << object_mode.error();
  EXPECT_EQ(object_mode->output_mode, AgentOutputMode::notify);
  EXPECT_FALSE(object_mode->extra);

  // screenshot_paths is a list but has no default, so it must be present even when empty. Mode
  // names match by exact case: Notify is not notify, and the error lists the names that are
  // accepted.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"call_id":"c","tool_name":"t","arguments":null,"status":"ok","title":"T","output":"","preview":"","truncated":true,"duration_ms":0})",
       "missing field `screenshot_paths` at line 1 column 132"},
      {R"({"tool_name":"t"})", "missing field `call_id` at line 1 column 17"},
      {R"({"output_mode":"Notify"})",
       "unknown variant `Notify`, expected one of `paste_at_cursor`, `reply_bundle`, `notify`, `notify_warning`, "
       "`notify_error` at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ToolExecutionTrace>(c.text), c.error) << c.text;

  // The event name is not checked against a list, so an unknown name is kept. The unknown key x,
  // by contrast, is skipped and does not come back.
  auto event = json::from_text<AgentRuntimeTraceEvent>(R"({"event":"never_written","x":{"y":[1]}})");
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(json::to_text(*event), R"({"event":"never_written"})");
  EXPECT_EQ(error_of<AgentRuntimeTraceEvent>(R"({"iteration":1})"), "missing field `event` at line 1 column 15");
  // The last three fields are optional by key, but an array must still have all four places
  // filled.
  EXPECT_EQ(error_of<AgentRuntimeTraceEvent>(R"(["e",null,null])"),
            "invalid length 3, expected struct AgentRuntimeTraceEvent with 4 elements at line 1 column 15");

  // params and result are free values, so the null inside params and the empty result array are
  // kept; the rule that drops empty lists does not apply to them.
  const std::string codex =
      R"({"method":"turn/start","direction":"client_response","duration_ms":4,"params":{"a":null},"result":[],"error":"x"})";
  auto exchange = json::from_text<LocalCodexTraceEvent>(codex);
  ASSERT_TRUE(exchange.ok()) << exchange.error();
  EXPECT_EQ(json::to_text(*exchange), codex);
}

TEST(TraceCodec, ValueTreeReadingFollowsTheSameRules) {
  // The same record read from a parsed tree instead of text must give the same text when written.
  auto tree = nlohmann::json::parse(minimal_record());
  auto run = json::from_value<AgentRunDetail>(tree);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(write_run_record(*run), minimal_record());
  tree.erase("messages");
  auto missing = json::from_value<AgentRunDetail>(tree);
  ASSERT_FALSE(missing.ok());
  // A tree has no lines or columns, so the message is the same as for text but ends without a
  // position.
  EXPECT_EQ(missing.error(), "missing field `messages`");
  auto short_usage = json::from_value<SessionUsage>(nlohmann::json::array({1, 2, 3}));
  ASSERT_FALSE(short_usage.ok());
  EXPECT_EQ(short_usage.error(), "invalid length 3, expected struct SessionUsage with 8 elements");
  // The expected side is parsed and dumped rather than compared as raw text, because an
  // nlohmann::json object dumps its keys sorted and not in the record's declared order.
  EXPECT_EQ(json::to_value(*run).dump(), nlohmann::json::parse(minimal_record()).dump());
}

}  // namespace
}  // namespace dovize::agent
