// Key order and omissions of the records written for other subsystems.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "config/outgoing_records.hpp"
#include "core/json/text_writer.hpp"
#include "platform/focus_info_json.hpp"

namespace dovize::config {
namespace {

TEST(SonioxSessionConfig, KeysAndOmissions) {
  // The fields are filled by position. The last two are an empty list of language hints and an
  // unset context, and both keys must be missing from the text.
  SonioxSessionConfig c{"k", "stt-rt-v5", "pcm_s16le", 16000, 1, true, 500, {}, std::nullopt};
  EXPECT_EQ(soniox_session_config_text(c),
            R"({"api_key":"k","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
            R"("enable_endpoint_detection":true,"max_endpoint_delay_ms":500})");
  c.language_hints = {"zh", "en"};
  // The quotes inside the second term must come out escaped, which shows that terms are written as
  // JSON strings and not pasted in.
  c.context = SonioxContext{{"Dovize", "\"quoted\""}};
  EXPECT_EQ(soniox_session_config_text(c),
            R"({"api_key":"k","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
            R"("enable_endpoint_detection":true,"max_endpoint_delay_ms":500,"language_hints":["zh","en"],)"
            R"("context":{"terms":["Dovize","\"quoted\""]}})");
  // A context that is set but has no terms is still written, with an empty array, whereas an empty
  // list of language hints drops its key.
  c.context = SonioxContext{};
  EXPECT_TRUE(soniox_session_config_text(c).ends_with(R"("context":{"terms":[]}})"));
}

TEST(OpenAiRealtimeObjects, KeysAndOmissions) {
  EXPECT_EQ(json::to_text(OpenAiRealtimeAudioFormat{"audio/pcm", 24000}), R"({"type":"audio/pcm","rate":24000})");
  EXPECT_EQ(json::to_text(OpenAiRealtimeTranscription{"gpt-realtime-whisper", std::nullopt}),
            R"({"model":"gpt-realtime-whisper"})");
  EXPECT_EQ(json::to_text(OpenAiRealtimeTranscription{"m", "zh"}), R"({"model":"m","language":"zh"})");
}

TEST(AgentRunConfigTrace, KeysAndOmissions) {
  AgentRunConfigTrace t;
  t.provider = "openai";
  t.model = "gpt-5.4-mini";
  t.base_endpoint_redacted = "https://api.openai.com/v1";
  t.event_profile = "default";
  // The largest 64-bit unsigned value must come out digit for digit; a detour through a double
  // would round it to 18446744073709551616.
  t.tool_count = 18446744073709551615ull;
  t.proxy_mode = "system";
  t.http_route = "direct";
  EXPECT_EQ(json::to_text(t),
            R"({"provider":"openai","model":"gpt-5.4-mini","base_endpoint_redacted":"https://api.openai.com/v1",)"
            R"("event_profile":"default","wrap_visual_context":false,"tool_count":18446744073709551615,)"
            R"("context_image_paths":[],"proxy_mode":"system","http_route":"direct"})");
  // Nine keys remain because service_tier and openrouter_route are unset and leave no key, not
  // even a null. The empty context_image_paths is counted, since it is written as an empty array.
  EXPECT_EQ(json::to_value(t).size(), 9u);
  t.service_tier = "priority";
  // An ordered value keeps z before a, as parsed. The sorted default type of the JSON library
  // would swap them and change the expected text.
  t.openrouter_route = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  t.context_image_paths = {"/tmp/a.png"};
  EXPECT_EQ(json::to_text(t),
            R"({"provider":"openai","model":"gpt-5.4-mini","base_endpoint_redacted":"https://api.openai.com/v1",)"
            R"("service_tier":"priority","openrouter_route":{"z":1,"a":[true,null]},"event_profile":"default",)"
            R"("wrap_visual_context":false,"tool_count":18446744073709551615,"context_image_paths":["/tmp/a.png"],)"
            R"("proxy_mode":"system","http_route":"direct"})");
}

TEST(TranscriptionRecord, KeysAndOmissions) {
  TranscriptionRecord r;
  r.id = "r1";
  r.text = "hello";
  // A negative number shows that the timestamp is written as a signed value.
  r.timestamp = -1;
  r.audio_file = "a.wav";
  r.duration_ms = 1200;
  r.status = "success";
  r.record_type = "dictation";
  EXPECT_EQ(json::to_text(r),
            R"({"id":"r1","text":"hello","timestamp":-1,"audio_file":"a.wav","duration_ms":1200,"status":"success",)"
            R"("record_type":"dictation"})");
  // The pretty style indents by two spaces and ends at the closing brace, with no newline after
  // it.
  EXPECT_EQ(json::to_text(r, json::Style::kPretty),
            "{\n  \"id\": \"r1\",\n  \"text\": \"hello\",\n  \"timestamp\": -1,\n  \"audio_file\": \"a.wav\",\n"
            "  \"duration_ms\": 1200,\n  \"status\": \"success\",\n  \"record_type\": \"dictation\"\n}");
  // An empty string is a set value, so its key is written, while the unset original_text above
  // left none. The key lands right after text, since the order is the record's own and not that of
  // these assignments.
  r.original_text = "";
  // JSON has no NaN, so these credits must be written as null. The key stays, unlike that of unset
  // credits, which is left out.
  r.ai_token_usage = TokenUsage{10, 5, 15, std::numeric_limits<double>::quiet_NaN()};
  r.asr_duration_ms = 7;
  // Inside the focus window absent fields are written as null, so all seven keys appear. This
  // differs from the record around it, whose unset fields vanish.
  r.focus_info = FocusInfo{"code", std::nullopt, "/usr/bin/code", 42u, std::nullopt, std::nullopt, std::nullopt};
  r.output_summary = TranscriptionOutputSummary{1, 0, "pasted", "none", "skipped", "complete"};
  std::string text = json::to_text(r);
  EXPECT_EQ(
      text,
      R"({"id":"r1","text":"hello","original_text":"","ai_token_usage":{"prompt_tokens":10,"completion_tokens":5,)"
      R"("total_tokens":15,"credits":null},"asr_duration_ms":7,"timestamp":-1,"audio_file":"a.wav",)"
      R"("duration_ms":1200,"status":"success","focus_info":{"app_name":"code","app_bundle_id":null,)"
      R"("app_executable":"/usr/bin/code","app_pid":42,"window_id":null,"window_class":null,"window_title":null},)"
      R"("record_type":"dictation","output_summary":{"schema_version":1,"attachment_count":0,)"
      R"("text_delivery":"pasted","attachment_delivery":"none","send_verification":"skipped","detail_state":"complete"}})");
  // The value tree must hold the same null as the text, so both ways of writing agree on NaN.
  EXPECT_TRUE(json::to_value(r)["ai_token_usage"]["credits"].is_null());
  // The history reads its own records back.
  auto back = json::from_text<TranscriptionRecord>(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // The parts are compared one by one because the whole record could not match here: NaN is not
  // equal to anything, itself included, and it was written as null.
  EXPECT_EQ(back->focus_info, r.focus_info);
  EXPECT_EQ(back->output_summary, r.output_summary);
  // With a plain number in place of NaN the whole record can be compared after a trip through the
  // value tree. 0.25 is exact in binary, so no rounding can blur the result.
  r.ai_token_usage->credits = 0.25;
  EXPECT_EQ(*json::from_value<TranscriptionRecord>(json::to_value(r)), r);
}

// A stored record's focus window reads in either written form, and a key
// given twice inside it is refused, naming the key.
TEST(TranscriptionRecordCodec, FocusInfoInsideARecord) {
  // The head stops right after the focus_info key. Each test text adds the focus object and one
  // more brace, which closes the record.
  const std::string head = R"({"id":"r1","text":"t","timestamp":1,"audio_file":"a.wav","duration_ms":1,"focus_info":)";
  auto left_out = json::from_text<TranscriptionRecord>(head + R"({"app_name":"code","app_pid":42}})");
  ASSERT_TRUE(left_out.ok()) << left_out.error();
  // Keys left out read as unset, just as keys written as null do, so records in the shorter form
  // stay readable.
  EXPECT_EQ(left_out->focus_info,
            (FocusInfo{"code", std::nullopt, std::nullopt, 42u, std::nullopt, std::nullopt, std::nullopt}));
  // The second app_pid must neither replace 42 nor be ignored; the error has to come through the
  // enclosing record with the key's name in it.
  auto twice = json::from_text<TranscriptionRecord>(head + R"({"app_name":"code","app_pid":42,"app_pid":43}})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `app_pid`"), std::string::npos) << twice.error();
}

// The focus window is written straight to the text, byte for byte as its
// value tree writes: all seven keys in order, absent ones null, in both
// styles, with escapes, ill-formed UTF-8 and the largest numbers.
TEST(TranscriptionRecordCodec, FocusInfoWrittenAsItsTree) {
  // The first case has nothing but a name, so six keys are null. The second puts the largest
  // 32-bit number beside zero, and a title with quotes, a backslash, control characters and valid
  // multi-byte text. The third sets empty strings, which must not turn into null, and has bytes
  // that are not UTF-8: 0xff and 0xfe occur nowhere in it, and 0xc3 at the end lacks its second
  // byte.
  const std::vector<FocusInfo> cases = {
      {"code", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"firefox-esr", "org.mozilla.firefox", "/usr/lib/firefox-esr/firefox-esr", 4294967295u, 0u, "firefox-esr",
       "Inbox \"quoted\"\\ \t\n\x01 \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"", "", "", 0u, 4294967295u, "", "\xff\xfe broken \xc3"},
  };
  for (const auto& focus : cases) {
    for (auto style : {json::Style::kCompact, json::Style::kPretty}) {
      json::TextWriter tree(style);
      // Both writers wrap the focus window in an outer object. In the pretty style this also
      // compares the indentation one level down, which a focus window at the top level would not
      // show.
      tree.begin_object();
      tree.key("focus_info");
      tree.value(focus_info_to_json(focus));
      tree.end_object();
      json::TextWriter direct(style);
      direct.begin_object();
      direct.key("focus_info");
      // This path goes from the struct to the writer without building a value tree, so its key
      // order, nulls and escapes are its own and have to be held equal to the tree's.
      json::Codec<FocusInfo>::write(direct, focus);
      direct.end_object();
      EXPECT_EQ(direct.take(), tree.take()) << focus.app_name;
    }
  }
}

}  // namespace
}  // namespace dovize::config

namespace dovize::config {
namespace {

// The usage of one model call, read from text and from a parsed value alike,
// and written back.
TEST(TokenUsageRecord, ReadingAndWriting) {
  struct Case {
    const char* in;
    const char* want;                  // the compact form written back, or "!" + the read error
    const char* text_error = nullptr;  // the text reader's, where it differs
  };
  // An array is read by position and may omit the fourth element, credits. Whole credits come back
  // as a double, so 2 is written as 2.0. Key names match by exact case: Prompt_tokens is passed
  // over like the unknown x, and prompt_tokens is then reported missing. 4294967295 is the largest
  // count accepted; 4294967296, -1 and 1.5 are refused. For five elements the text reader
  // complains about what follows the fourth, while the tree reader already knows the length.
  const Case cases[] = {
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"},
      {R"({"total_tokens":3,"x":[1],"completion_tokens":2,"prompt_tokens":1,"credits":null})",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":2})",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":2.0})"},
      {R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":0.25})",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":0.25})"},
      {R"([1,2,3])", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"},
      {R"([1,2,3,null])", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"},
      {R"([1,2,3,1.5])", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":1.5})"},
      {R"({"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":0})",
       R"({"prompt_tokens":4294967295,"completion_tokens":0,"total_tokens":0})"},
      {R"({"prompt_tokens":1,"completion_tokens":2})", "!missing field `total_tokens`"},
      {R"({"prompt_tokens":1,"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
       "!duplicate field `prompt_tokens`"},
      {R"({"Prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", "!missing field `prompt_tokens`"},
      {R"({"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})", "!invalid value: integer `-1`"},
      {R"({"prompt_tokens":1.5,"completion_tokens":2,"total_tokens":3})", "!invalid type: floating point `1.5`"},
      {R"({"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})",
       "!invalid value: integer `4294967296`"},
      {R"([1,2])", "!invalid length 2, expected struct TokenUsage with 4 elements"},
      {R"([1,2,3,null,5])", "!invalid length 5, expected fewer elements in array", "trailing characters"},
      {R"("usage")", "!invalid type: string \"usage\", expected struct TokenUsage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto from_text = json::from_text<TokenUsage>(c.in);
    // A parsed tree holds no repeated key: that case is the text reader's.
    const bool repeated = std::string_view(c.want).find("duplicate") != std::string_view::npos;
    // The empty array is a filler that also fails to read, so the check below that both readers
    // refuse still holds for the repeated key.
    auto from_tree = json::from_value<TokenUsage>(json::Value::parse(repeated ? "[]" : c.in));
    if (c.want[0] == '!') {
      ASSERT_FALSE(from_text.ok());
      ASSERT_FALSE(from_tree.ok());
      // Adding 1 skips the exclamation mark. The message is searched for as a part, so the reader
      // may put more text around it.
      EXPECT_NE(from_text.error().find(c.text_error ? c.text_error : c.want + 1), std::string::npos)
          << from_text.error();
      if (!repeated) {
        EXPECT_NE(from_tree.error().find(c.want + 1), std::string::npos) << from_tree.error();
      }
      // A refused input has no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    ASSERT_TRUE(from_tree.ok()) << from_tree.error();
    EXPECT_EQ(*from_text, *from_tree);
    // The text written back is compared with want and not with the input, because arrays, null
    // credits and reordered keys all come back in the one compact form.
    EXPECT_EQ(json::to_text(*from_text), c.want);
  }
  EXPECT_EQ(json::to_text(TokenUsage{1, 2, 3, 0.5}, json::Style::kPretty),
            "{\n  \"prompt_tokens\": 1,\n  \"completion_tokens\": 2,\n  \"total_tokens\": 3,\n  \"credits\": 0.5\n}");
}

}  // namespace
}  // namespace dovize::config
