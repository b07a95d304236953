// The bounded, deterministic runs of the readers of outside data that
// `make fuzz` runs coverage-guided: the chat event-stream reader, the
// recognisers' event decoders, the Volcengine binary frames, the agent's
// model reply decoders and the front-matter readers of notes and skills. Mutants of real messages (and values nested
// far past the readers' limit) must keep each reader's property, under the sanitizers.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/event_stream_property.hpp"
#include "support/front_matter_property.hpp"
#include "support/model_replies_property.hpp"
#include "support/recogniser_events_property.hpp"
#include "support/volcengine_frames_property.hpp"

namespace dovize::testing {
namespace {

// Upper bounds handed to each bounded_fuzz call in expect_property, so every reader gets its own
// budget of inputs and of time instead of sharing one.
constexpr int kIterations = 4000;
constexpr int kSeconds = 15;

// A property takes one input and answers nullopt when the reader behaved, or a text saying what
// went wrong. The seeds should be real messages of the format under test, since the mutants start
// from them. The two defaults suit the JSON-like readers; the front-matter test passes its own.
void expect_property(const std::vector<std::string>& seeds,
                     const std::function<std::optional<std::string>(std::string_view)>& property,
                     std::span<const char* const> dictionary = kOutsideDictionary, std::size_t after_quote = 9) {
  // Mutants are mostly malformed, so anything the readers log below error level would drown the
  // test's output. The level is set before the first input runs.
  log::set_level(log::Level::error);
  int runs = 0;
  auto fault = bounded_fuzz(seeds, property, kIterations, kSeconds, runs, 7, dictionary, after_quote);
  // Dereferencing the empty optional is no problem here: gtest evaluates the streamed message only
  // when the expectation fails, which is when a fault is held.
  EXPECT_FALSE(fault.has_value()) << *fault;
  // A run that tried nothing would also report no fault. This floor, a twentieth of kIterations,
  // makes such an empty pass fail, while leaving room for a slow sanitizer build that does not get
  // through all 4000.
  EXPECT_GT(runs, 200);
}

// The seeds differ in framing as well as content: LF and CRLF line ends, streams with and without
// "[DONE]", named events, and a comment line before the data. The second splits a tool call's
// arguments over two events, {"a" and then :1}, which make valid JSON only once joined as {"a":1}.
TEST(OutsideDecoders, EventStreamReader) {
  expect_property(
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":"
       "\"lo\"}}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"f\","
       "\"arguments\":\"{\\\"a\\\"\"}}]}}]}\r\n\r\ndata: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
       "\"function\":{\"arguments\":\":1}\"}}]}}]}\r\n\r\n",
       "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"你好\"}\n\n"
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"usage\":"
       "{\"input_tokens\":1,\"output_tokens\":2}}}\n\n",
       ": keep-alive\n\ndata: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\","
       "\"id\":\"i1\",\"call_id\":\"c1\",\"name\":\"g\"}}\n\n"},
      event_stream_fault);
}

// Inputs the coverage-guided runs found. A byte that is not UTF-8 in an event
// after "[DONE]" is never read, and events before a faulty one are reported
// before its error, whether the stream came at once or in pieces.
TEST(OutsideDecoders, EventStreamFoundInputs) {
  // The first two inputs have the bad byte after "[DONE]", the third has it between a good event
  // and "[DONE]", and the last ends on a cut two-byte character in a CRLF stream that has no
  // "[DONE]".
  const std::string inputs[] = {
      std::string("event: resdata: {\"choices\":[{\"delta\":{\"content\":\"Hel\"ens\":3,\"completion_tokens\":3}}\n\n"
                  "data: [DONE]\n\nr\":\xfe\"nse.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                  "{\"id\":\"r1\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}}\n\n"),
      std::string("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\nx\xfe\n\n"),
      std::string("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: \xfe\n\ndata: [DONE]\n\n"),
      std::string("data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\r\n\r\nx\xc3\r\n\r\n"),
  };
  for (const auto& input : inputs) EXPECT_EQ(event_stream_fault(input), std::nullopt) << input;
}

// One property receives every message shape, whichever service it resembles. Finals, partial
// results and errors are mixed, and the same kind of value comes in different types: times as the
// numbers 10 and 900, a duration as the string "1200".
TEST(OutsideDecoders, RecognisersEventDecoders) {
  expect_property(
      {R"({"header":{"event":"result-generated","task_id":"t"},"payload":{"output":{"sentence":{"text":"你好","sentence_end":true,"words":[]}},"usage":null}})",
       R"({"header":{"event":"task-failed","error_code":"Throttling.RateQuota","error_message":"rate"}})",
       R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"ab"})",
       R"({"type":"error","error":{"message":"bad","code":"x"},"event_id":"e"})",
       R"({"type":"result","text":"ab","isFinal":false,"sessionId":"s1","timings":{"firstResult":12}})",
       R"({"type":"ready","status":"buffering"})",
       R"({"reqid":"r","code":20000000,"message":"OK","sequence":-3,"result":{"text":"你好","utterances":[{"text":"你好","start_time":10,"end_time":900,"definite":true}]},"addition":{"duration":"1200"}})",
       R"({"type":"transcript.text.delta","delta":"x"})"},
      recogniser_events_fault);
}

TEST(OutsideDecoders, VolcengineBinaryFrames) {
  // The explicit length is needed because the frame holds zero bytes: built from the bare literal,
  // the string would stop before the first of them and keep 3 bytes instead of 12. The closing 5
  // equals the number of bytes appended next, so the payload is complete by length yet cut short
  // as JSON.
  std::string frame("\x11\x91\x11\x00\x00\x00\x00\x02\x00\x00\x00\x05", 12);
  frame += "{\"a\":";
  // Here too the length must count every byte: 12 before the text and 15 (0x0F) of JSON make 27.
  // Change the message and both the 0x0F and the 27 have to follow.
  std::string error("\x11\xF0\x10\x00\x00\x00\x00\x2A\x00\x00\x00\x0F{\"message\":\"x\"}", 27);
  // Besides the two full frames, the seeds include bare JSON with no frame around it, four bytes
  // with nothing after them, and an empty input.
  expect_property(
      {R"({"reqid":"r","code":20000000,"message":"OK","sequence":-3,"result":{"text":"你好","utterances":[]}})",
       R"({"code":45000001,"message":"bad request"})", frame, error, std::string("\x11\x90\x11\x00", 4), ""},
      volcengine_frames_fault);
}

// Tool arguments come as a JSON string in the first and last seeds and as an object in the middle
// two. The last string is {"a": and nothing more, so the outer reply parses while its arguments do
// not.
TEST(OutsideDecoders, AgentModelReplyDecoders) {
  expect_property(
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"}],"usage":{"input_tokens":5,"output_tokens":6}})",
       R"({"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t","name":"f","input":{"a":[1,2]}}],"usage":{"input_tokens":1,"output_tokens":2}})",
       R"({"candidates":[{"content":{"parts":[{"text":"hi"},{"functionCall":{"name":"f","args":{"a":1}}}]}}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})",
       R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"},
      model_replies_fault);
}

// These seeds are YAML between fences, so the call brings its own dictionary and after_quote
// value. They cover folded and literal blocks, an anchor with its alias, "..." as the closing
// line, a mapping on the fence line itself, and a second fenced block that belongs to the body.
TEST(OutsideDecoders, NoteAndSkillFrontMatter) {
  expect_property(
      {"---\ndescription: Use for billing\n---\n\nHello\n",
       "---\r\ndescription: \"a: b \\u2028 \\x41\"\r\nlearning_enabled: true\r\n---\r\nBody",
       "  \n---\ndescription: long text that\n  wraps here\n\n  and here\ntags: [a, {b: c}]\n---\n---\nx: 1\n---\n",
       "---\nname: Weekly report\ndescription: |-\n  when asked\n   for it\n---\n\n1. Do it",
       "---\nname: '#tag'\ndescription: >\n  folded\n  text\n\n# c\n---\nbody ---\n---", "---\n,a: \"b\"c\n---\nbody\n",
       "---\nname: Weekly\ndescription: Do it\nallowed-tools:\n  - Read\nmetadata:\n  owner: &o me\n  tags: [x, {y: "
       "z}]\n"
       "other: *o\n...\n---\n\nBody",
       "--- {name: W, description: \"Flow\"}\n---\r\nBody\r\n"},
      front_matter_fault, kFrontMatterDictionary, 6);
}

// What reached the front-matter readers from outside: a body opening with a
// block that is no front matter, and the skill descriptions that once read
// back as nothing.
TEST(OutsideDecoders, FrontMatterFoundInputs) {
  const std::string inputs[] = {
      "---\n,a: \"b\"c\n---\nbody\n", "\r", "\xC2\xA0", "\xE2\x80\xA8", "-\r", "---\ntitle: x\n---\nbody",
      "\n\n---\ndescription:\n---\n"};
  for (const auto& input : inputs) EXPECT_EQ(front_matter_fault(input), std::nullopt) << input;
  // The same odd strings as above, now as descriptions to be written and read back. The first
  // three are nothing but white space, so trimming or plain, unquoted YAML would lose them.
  for (const char* description : {"\r", "\xC2\xA0", "\xE2\x80\xA8", "-\r"}) {
    auto text = memory::render_skill_file("sd0", description, "body");
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure ends the
    // test without trying the remaining descriptions.
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = memory::parse_skill_file(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error();
    // The comparison is byte for byte: "-\r" coming back as "-" fails just as an empty description
    // does.
    EXPECT_EQ(back->meta.description, description);
  }
}

}  // namespace
}  // namespace dovize::testing
