/*
 * Checks how a provider's JSON answer becomes a corrected text, a filtered verdict and token
 * counts. The larger tests walk a table: a row is parsed, handed to one function and compared with
 * the full expected result, so a new case is usually just a new row. The verdict travels on from
 * parse_correction_response, whose signals filtered_details joins into the wording of a filter
 * error. is_content_filter_error later has to recognise such an error from its text alone, so the
 * wording on both sides must stay in step.
 */
#include "ai/common/provider_answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovize::ai {
namespace {

using nlohmann::json;
using Signals = std::vector<std::string>;

// One answer with the full result it must give. An unset text, status or reason means the answer
// yielded none, which is not the same as an empty string: std::nullopt and "" compare as
// different. The signals are a vector, so their order and any repeats count as well.
struct AnswerCase {
  const char* name;
  const char* answer;
  std::optional<std::string> text;
  std::optional<std::string> status;
  std::optional<std::string> reason;
  bool filtered;
  Signals signals;
};

// Tool arguments may come as an object or as a string that holds JSON, and both must read alike.
// The tool name is matched with its case, so Return_correction is passed over, and a call whose
// arguments do not parse is skipped without an error. When no call gives a text the message
// content is used: the parts "a", an image and "b" join to "ab".
TEST(ParseCorrectionResponse, FixtureAnswers) {
  // The status is trimmed but keeps its case, while its signal is lower-cased: " Filtered " gives
  // the status Filtered and the signal status=filtered. With two calls the flag sticks: the first
  // is filtered with an empty text, the second is ok with "second", so the result takes text and
  // status from the second, yet filtered stays true and both signals stand in call order. A status
  // of refusal leaves the flag false, whereas a finish_reason of ReFusal sets it.
  const AnswerCase cases[] = {
      {"tool call with string arguments",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":"{\"status\":\"ok\",\"text\":\"  Hello there.  \"}"}}]}}]})",
       "Hello there.",
       "ok",
       std::nullopt,
       false,
       {"status=ok"}},
      {"local runtime tool call with object arguments",
       R"({"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":"ok","text":"  Hello there.  "}}}]}})",
       "Hello there.",
       "ok",
       std::nullopt,
       false,
       {"status=ok"}},
      {"status Filtered with a reason",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":" Filtered ","text":"t","reason":"policy x"}}}]}}]})",
       "t",
       "Filtered",
       "policy x",
       true,
       {"status=filtered", "tool_reason=policy x"}},
      {"status refusal is only a signal",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":"refusal","text":"t"}}}]}}]})",
       "t",
       "refusal",
       std::nullopt,
       false,
       {"status=refusal"}},
      {"finish_reason Refusal in any case",
       R"({"choices":[{"finish_reason":"ReFusal","message":{"content":"x"}}]})",
       "x",
       std::nullopt,
       std::nullopt,
       true,
       {"finish_reason=ReFusal"}},
      {"finish_reason content_filter with content",
       R"({"choices":[{"finish_reason":"content_filter","message":{"content":" plain "}}]})",
       "plain",
       std::nullopt,
       std::nullopt,
       true,
       {"finish_reason=content_filter"}},
      {"finish_reason stop adds nothing",
       R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"finish_reason_detail sensitiv",
       R"({"choices":[{"finish_reason_detail":"output_sensitive","message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       true,
       {"finish_reason_detail=output_sensitive"}},
      {"finish_reason_detail violation alone",
       R"({"choices":[{"finish_reason_detail":"violation","message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"content_filter_results categories",
       R"({"choices":[{"content_filter_results":{"hate":{"filtered":false},"sexual":{"filtered":true}},
           "message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       true,
       {"filtered=true"}},
      {"finish_reason key inside a scanned member",
       R"({"choices":[{"metadata":{"inner_finish_reason":"SAFETY","other_finish_reason":"stop"},
           "message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       true,
       {"inner_finish_reason=SAFETY"}},
      {"block key with string True",
       R"({"choices":[{"safety_result":{"is_blocked":"True"},"message":{"content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       true,
       {"is_blocked=True"}},
      {"blank message refusal",
       R"({"choices":[{"message":{"refusal":"   ","content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"message refusal",
       R"({"choices":[{"message":{"refusal":"no","content":"a"}}]})",
       "a",
       std::nullopt,
       std::nullopt,
       true,
       {"message.refusal"}},
      {"two output_text parts and a refusal",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Hel"},
           {"type":"refusal","refusal":"I cannot"},{"type":"output_text","text":"lo"}]}]})",
       "Hello",
       std::nullopt,
       std::nullopt,
       true,
       {"I cannot"}},
      {"Responses function_call",
       R"({"output":[{"type":"reasoning"},{"type":7},{"type":"function_call","name":"return_correction",
           "arguments":"{\"status\":\"ok\",\"text\":\"Fixed.\"}"}]})",
       "Fixed.",
       "ok",
       std::nullopt,
       false,
       {"status=ok"}},
      {"top-level message wins over choices",
       R"({"message":{"content":"top"},"choices":[{"finish_reason":"content_filter","message":{"content":"c"}}]})",
       "top",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"top-level output_text with empty choices",
       R"({"choices":[],"output_text":"  only  "})",
       "only",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"two calls: filtered empty then ok",
       R"({"choices":[{"message":{"tool_calls":[
           {"function":{"name":"return_correction","arguments":{"status":"filtered","text":""}}},
           {"function":{"name":"return_correction","arguments":{"status":"ok","text":"second"}}}]}}]})",
       "second",
       "ok",
       std::nullopt,
       true,
       {"status=filtered", "status=ok"}},
      {"bad arguments and other names skipped",
       R"({"choices":[{"message":{"tool_calls":[
           {"function":{"name":"return_correction","arguments":"{not json"}},
           {"function":{"name":"Return_correction","arguments":{"text":"no"}}},
           {"type":"function"}],"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}}]})",
       "ab",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"message text then choice output_text",
       R"({"choices":[{"message":{"content":"  ","text":" m "}}]})",
       "m",
       std::nullopt,
       std::nullopt,
       false,
       {}},
      {"nothing usable", R"({"choices":"x","output":{}})", std::nullopt, std::nullopt, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture that is not valid JSON throws here and ends the test, so later rows would not run.
    // Wrong types inside valid JSON, such as choices given as a string, must instead come back as
    // an empty result.
    ParsedCorrection p = parse_correction_response(json::parse(c.answer));
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.filtered, c.filtered);
    EXPECT_EQ(p.signals, c.signals);
  }
}

// The details are sorted and joined with "; ", so the same findings read the same whatever order
// they were met in.
TEST(FilteredDetails, SortedOnceOrUnknown) {
  ParsedCorrection none;
  // With neither reason nor signals there is still a text, so an error built from it never ends in
  // empty brackets.
  EXPECT_EQ(filtered_details(none), "unknown safety signal");
  ParsedCorrection p;
  p.status = "filtered";
  p.reason = "b reason";
  // The reason is also among the signals here and must show up once: three signals and a reason
  // give three entries.
  p.signals = {"b reason", "status=filtered", "a"};
  EXPECT_EQ(filtered_details(p), "a; b reason; status=filtered");
}

// Both naming styles are read, and the presence of a key decides which one counts, not its value:
// with prompt_tokens null and input_tokens 12, the prompt count is 0 and the 12 is ignored. Counts
// that come out as zero throughout mean no usage at all, hence std::nullopt and not a record of
// zeros.
TEST(ParseTokenUsage, Table) {
  struct Case {
    const char* answer;
    std::optional<config::TokenUsage> usage;
  };
  using U = config::TokenUsage;
  // Odd numbers are fitted to 32 bits rather than refused. 4294967297 is 2^32 + 1 and keeps its
  // low 32 bits, so it reads as 1; 1.5 reads as 0; a total of -1 is dropped and the sum 1 + 0
  // takes its place. The sum itself stops at the top: 4294967295 + 2 stays 4294967295. A usable
  // total wins over the sum, so 10 stands beside 1 and 2.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":null,"input_tokens":12,"completion_tokens":3}})", U{0, 3, 3, {}}},
      {R"({"usage":{"input_tokens":5,"output_tokens":7}})", U{5, 7, 12, {}}},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
      {R"({"usage":[1,2]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":1.5,"total_tokens":-1}})", U{1, 0, 1, {}}},
      {R"({"usage":{"prompt_tokens":4294967295,"completion_tokens":2}})", U{4294967295u, 2, 4294967295u, {}}},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":10}})", U{1, 2, 10, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parse_token_usage(json::parse(c.answer)), c.usage);
  }
  EXPECT_EQ(ollama_usage(json::parse(R"({"prompt_eval_count":3,"eval_count":4})")), (U{3, 4, 7, {}}));
  // A negative number and a number in quotes both read as 0, and two zeros again mean no usage.
  EXPECT_EQ(ollama_usage(json::parse(R"({"prompt_eval_count":-3,"eval_count":"4"})")), std::nullopt);
}

// Whole pairs go together with what they enclose, line breaks included, and the result is trimmed.
// The match keeps to lower case, so the THINK pair stays. A lone <think> stays too, with the text
// after it, while lone tags such as <think_x1> and </think_end> are taken out by themselves.
TEST(StripReasoningTags, Table) {
  // Removing a lone tag leaves the blanks on both its sides, which is why the first row expects
  // two spaces between "word" and "other".
  const std::pair<const char*, const char*> cases[] = {
      {"<think>line one\nline two</think>  word <think_x1> other  ", "word  other"},
      {"<THINK>kept</THINK> a", "<THINK>kept</THINK> a"},
      {"<think>open only", "<think>open only"},
      {"a<thought>x</thought>b<thinking>y</thinking>c</think_end>", "abc"},
      {"<think>1</think>x<think>2</think>", "x"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_reasoning_tags(in), out) << in;
}

// The match ignores case and looks for wording inside a longer text. The first text has the form
// of the error that carries the placeholder from filtered_details; the last shows that a rate
// limit must not pass for a filter hit.
TEST(IsContentFilterError, Table) {
  EXPECT_TRUE(is_content_filter_error("Custom API content filtered (unknown safety signal)"));
  EXPECT_TRUE(is_content_filter_error("blocked by SAFETY rules"));
  EXPECT_TRUE(is_content_filter_error("Usage Policy"));
  EXPECT_TRUE(is_content_filter_error("Content Filter hit"));
  EXPECT_FALSE(is_content_filter_error("Too many requests; try again later"));
}

}  // namespace
}  // namespace dovize::ai
