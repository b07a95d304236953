// What reaches a run record: the text, URL and value rules, the knowledge
// summaries, the tool-call trace builders and the normalised conversation.
#include "agent/trace_redaction.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/known_secrets.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

// A token runs up to white space, a quote or an ampersand, so key-y'z keeps its 'z, and a no-break
// space ends one too. The path rule judges the whole trimmed text: one that starts like an
// absolute path is replaced entirely, while a path inside a sentence stays.
TEST(TraceRedaction, Texts) {
  // The four-character payload after "see" stays, yet the Values test has one of that length cut,
  // where the string begins with the data URL.
  const std::string b64(300, 'A');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abc.def more words", "Authorization: Bearer ***REDACTED*** more words"},
      {"trailing Bearer ", "trailing Bearer "},
      {"keys sk-one and sk-two", "keys ***REDACTED*** and ***REDACTED***"},
      {R"({"key":"xai-123","n":1})", R"({"key":"***REDACTED***","n":1})"},
      {"a=gsk_x&b=key-y'z", "a=***REDACTED***&b=***REDACTED***'z"},
      {"plain words", "plain words"},
      {"desk-lamp", "de***REDACTED***"},  // no word boundaries
      {"tab\tsk-a\u00a0rest", "tab\t***REDACTED***\u00a0rest"},
      {"data:image/png;base64," + b64, "data:image/png;base64,[base64 omitted]"},
      {"see data:image/png;base64,AAAA", "see data:image/png;base64,AAAA"},
      {"  C:\\Users\\me\\file.txt \n", "[absolute path omitted]"},
      {"\\\\server\\share\\x", "[absolute path omitted]"},
      {"/home/me/.config/Dovize", "[absolute path omitted]"},
      {"~/notes.md", "[absolute path omitted]"},
      {"/", "/"},
      {"memory/notes.md", "memory/notes.md"},
      {"open C:\\x with sk-1", "open C:\\x with ***REDACTED***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_trace_text(c.in), c.out) << c.in;
}

// Long texts are masked once and then served from memory: the served form
// is the same as a fresh one, and a change of the known secrets is seen at
// once, in either direction.
TEST(TraceRedaction, LongTextsRepeatedAndAfterSecretsChange) {
  // The sentence has 45 characters, so the loop stops at 1366 copies, 61470 bytes, just over 60
  // KiB.
  std::string filler;
  while (filler.size() < 60 * 1024) filler += "The quick brown fox jumps over the lazy dog. ";
  // hold-me-secret fits no token pattern and is masked only while it is registered; sk-live goes
  // either way. The /tmp stays because the text does not begin with it.
  const std::string text = filler + "token hold-me-secret sk-live and " + filler + " /tmp tail";
  const std::string plain = filler + "token hold-me-secret ***REDACTED*** and " + filler + " /tmp tail";
  const std::string masked = filler + "token ***REDACTED*** ***REDACTED*** and " + filler + " /tmp tail";
  // The known secrets outlive a test, so the session source is emptied for a defined start and
  // again after the masked checks.
  secrets::set_known_secrets(secrets::SecretSource::session, {});
  EXPECT_EQ(redact_trace_text(text), plain);
  EXPECT_EQ(redact_trace_text(text), plain);
  secrets::set_known_secrets(secrets::SecretSource::session, {"hold-me-secret"});
  EXPECT_EQ(redact_trace_text(text), masked);
  const json body = {{"messages", json::array({{{"content", text}, {"role", "user"}}})}};
  // The long text is now a value nested in a body, and the registered secret must be masked there
  // on the first pass and on repeats.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(redact_trace_free_value(body)["messages"][0]["content"], masked);
  secrets::set_known_secrets(secrets::SecretSource::session, {});
  // Memory keyed by the text alone would still answer with the masked form here.
  EXPECT_EQ(redact_trace_text(text), plain);
  // A text that differs from a remembered one only at its end is masked afresh.
  EXPECT_EQ(redact_trace_text(filler + "sk-x"), filler + "***REDACTED***");
  EXPECT_EQ(redact_trace_text(filler + "/x"), filler + "/x");
}

// redact_trace_text recognises a knowledge document by itself and puts one line in its place. The
// word FAQ is fixed and not taken from the heading: the markdown "x" gives it too.
TEST(TraceRedaction, KnowledgeSummaries) {
  EXPECT_EQ(redact_trace_text(R"({"markdown":"# FAQ","attachments":[{},{}],"location":"memory/faq.md"})"),
            "[knowledge FAQ loaded: 2 attachment(s); location=memory/faq.md]");
  // Attachments that are not an array count as 0, and an absolute location gives way to a neutral
  // phrase.
  EXPECT_EQ(summarize_knowledge_payload(R"({"markdown":"x","attachments":{},"location":"/abs/faq.md"})"),
            "[knowledge FAQ loaded: 0 attachment(s); location=knowledge note]");
  // An empty result means the text is no knowledge document; markdown alone does not make it one.
  EXPECT_FALSE(summarize_knowledge_payload(R"({"markdown":"x"})"));
  EXPECT_FALSE(summarize_knowledge_payload("not json"));
}

// The query is handled pair by pair, with names compared without regard to case. q=sk-123 is
// masked for its value, since q=a=b shows that the name q is harmless. Bare flags and empty pairs
// keep their place. Without a query, the token in the user part runs to the end and takes the host
// with it.
TEST(TraceRedaction, Urls) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/v1?api_key=abc&q=sk-123&flag&&X-Api-Key=z",
       "https://h/v1?api_key=***REDACTED***&q=***REDACTED***&flag&&X-Api-Key=***REDACTED***"},
      {"https://h/v1/models/x:generate?key=AIza", "https://h/v1/models/x:generate?key=***REDACTED***"},
      {"https://user:sk-pass@h/v1", "https://user:***REDACTED***"},
      {"https://h/?q=a=b", "https://h/?q=a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(TraceRedaction, Values) {
  // Key names match across case, hyphens and outer spaces, and a masked number becomes a string.
  // The "x" under inline.data goes because of its mimeType sibling, while the same "x" under
  // plain.other stays; plain.data goes as a token. In the list, strings follow the text rules and
  // other kinds pass through.
  const json in = json::parse(R"({
    "API-Key": "k", " password ": 1, "headers": {"Authorization": "Bearer t"},
    "image": {"type": "base64", "media_type": "image/png", "data": "AAAA"},
    "plain": {"data": "sk-1", "other": "x"},
    "inline": {"data": "x", "mimeType": "image/png"},
    "Image-Base64": "AAAA", "absolute_path": "/home/me/a.txt", "real_path": "memory/a.txt",
    "list": ["C:\\a", 3, null, true], "url": "data:image/jpeg;base64,AAAA"
  })");
  const json want = json::parse(R"({
    "API-Key": "***REDACTED***", " password ": "***REDACTED***", "headers": {"Authorization": "***REDACTED***"},
    "image": {"type": "base64", "media_type": "image/png", "data": "***REDACTED***"},
    "plain": {"data": "***REDACTED***", "other": "x"},
    "inline": {"data": "***REDACTED***", "mimeType": "image/png"},
    "Image-Base64": "***REDACTED***", "absolute_path": "[absolute path omitted]", "real_path": "memory/a.txt",
    "list": ["[absolute path omitted]", 3, null, true], "url": "data:image/jpeg;base64,[base64 omitted]"
  })");
  EXPECT_EQ(redact_trace_value(in), want);
  EXPECT_EQ(to_free_value(redact_trace_value(json::parse(R"({"b":1,"a":2})"))).dump(), R"({"a":2,"b":1})");
  // The stored form straight away: the same values with the keys in the same order.
  EXPECT_EQ(redact_trace_free_value(in).dump(), to_free_value(want).dump());
  EXPECT_EQ(redact_trace_free_value(json::parse(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":2})")).dump(),
            R"({"a":2,"b":{"y":[{"c":2,"d":1}],"z":1}})");
}

// A request body's repeated messages and definitions come from memory: the
// result is always that of the plain redaction, byte for byte, also when
// the known secrets change between two calls, when an element differs only
// in the kind of a number, and for fields masked whole.
TEST(TraceRedaction, RequestBodiesRepeated) {
  secrets::set_known_secrets(secrets::SecretSource::session, {});
  const json message = {{"content", "token hold-me-secret and sk-live"}, {"role", "user"}};
  const json tool = {{"function", {{"name", "noop"}, {"parameters", {{"type", "object"}}}}}, {"type", "function"}};
  // json::array is spelled out so that a list of one element stays an array.
  const json first = {{"messages", json::array({message})}, {"model", "m"}, {"tools", json::array({tool})}};
  json second = first;
  second["messages"].push_back({{"content", json::array({{{"type", "text"}, {"text", "/home/me/a"}}})},
                                {"role", "tool"},
                                {"tool_call_id", "call_1"}});
  second["messages"].push_back({{"n", 1}, {"role", "assistant"}});
  json third = second;
  // 1 and 1.0 compare equal in nlohmann::json but are written differently, so a lookup by equality
  // would return the text of the wrong one.
  third["messages"][2]["n"] = 1.0;
  // The remembered message now also sits under keys whose value is masked whole. Its own redacted
  // form must not turn up there in place of the mask.
  third["api_key"] = json::array({"sk-a", message});
  third["image_base64"] = json::array({message});
  third["real_path"] = json::array({"/home/me/x"});
  RequestBodyMemo memo;
  const auto check = [&memo](const json& body) {
    EXPECT_EQ(redact_trace_request_body(body, memo).dump(), redact_trace_free_value(body).dump()) << body.dump();
  };
  // Each step keeps the elements of the one before and adds or alters some; the repeated bodies
  // can be answered from the memo in full.
  for (const json* body : std::initializer_list<const json*>{&first, &second, &second, &third, &third}) check(*body);
  EXPECT_EQ(redact_trace_request_body(third, memo)["messages"][2]["n"].dump(), "1.0");
  EXPECT_EQ(redact_trace_request_body(second, memo)["messages"][2]["n"].dump(), "1");
  secrets::set_known_secrets(secrets::SecretSource::session, {"hold-me-secret"});
  // The memo already holds this message, masked under the old secrets, so the change has to make
  // that entry useless.
  EXPECT_EQ(redact_trace_request_body(second, memo)["messages"][0]["content"],
            "token ***REDACTED*** and ***REDACTED***");
  check(second);
  secrets::set_known_secrets(secrets::SecretSource::session, {});
  EXPECT_EQ(redact_trace_request_body(second, memo)["messages"][0]["content"],
            "token hold-me-secret and ***REDACTED***");
  // Bodies that are not objects have no messages to look up and must still match the plain
  // redaction.
  check(json::array({message}));
  check(json("sk-plain"));
}

// A request body's text comes from the run's memory of its elements: it is
// always the serialiser's own text, byte for byte, while the conversation
// grows, changes in place, moves, holds invalid UTF-8 or numbers that differ
// only in their kind, with its masked copy made from the same memory.
TEST(TraceRedaction, RequestBodyTextsRepeated) {
  // The strict handler, which dump uses by default, throws on invalid UTF-8. This one writes
  // U+FFFD for the bad bytes, so the user message below can be serialised.
  const auto plain = [](const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); };
  const json system = {{"content", "You are the assistant."}, {"role", "system"}};
  const json user = {{"content", std::string(5000, 'x') + "\xff\xfe tail \"quoted\"\n"}, {"role", "user"}};
  json body = {{"max_tokens", 100},
               {"messages", json::array({system, user})},
               {"model", "m"},
               {"tools", json::array({{{"type", "function"}, {"function", {{"name", "noop"}}}}})}};
  // The vector keeps a copy of each state, because body itself goes on changing.
  std::vector<json> bodies{body};
  for (int i = 0; i < 3; ++i) {
    body["messages"].push_back(
        {{"role", "assistant"}, {"tool_calls", json::array({{{"id", "call_" + std::to_string(i)}}})}});
    body["messages"].push_back({{"content", "ok"}, {"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}});
    bodies.push_back(body);
  }
  // The last message is the reply to call_2 at index 7. Its position and id stay the same, so only
  // its content tells that the remembered text is out of date.
  body["messages"].back()["content"] = "ok\n\nFinish now.";  // a change in place
  bodies.push_back(body);
  body["messages"][2]["n"] = 1;
  bodies.push_back(body);
  body["messages"][2]["n"] = 1.0;  // the same value of another kind
  bodies.push_back(body);
  // Negative zero compares equal to zero but is written with its sign, as -0.0.
  body["messages"][2]["n"] = -0.0;
  bodies.push_back(body);
  json moved = body;  // compaction: the first message, a summary, then the tail
  // Entries 5 and 6, the reply to call_1 and the assistant's call_2, move to places 2 and 3, so
  // text remembered by position would be wrong. The last two elements are no objects and must pass
  // as well.
  moved["messages"] = json::array({system,
                                   {{"content", "summary"}, {"role", "user"}},
                                   body["messages"][5],
                                   body["messages"][6],
                                   json::array({1, "two"}),
                                   "text"});
  bodies.push_back(moved);
  bodies.push_back(body);
  // The key needs escaping itself, and the empty array, empty object and null have no content to
  // remember.
  json odd = {{"a\"b", json::array()}, {"messages", json::array({json::object(), user})}, {"n", nullptr}};
  bodies.push_back(odd);
  RequestBodyMemo memo;
  for (const json& b : bodies) {
    EXPECT_EQ(dump_request_body(b, memo), plain(b));
    // One memo serves the plain text and the masked copy in turn, so the two forms of an element
    // must be kept apart.
    EXPECT_EQ(redact_trace_request_body(b, memo).dump(-1, ' ', false, json::error_handler_t::replace),
              redact_trace_free_value(b).dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // Going backwards asks for the early states after the late ones have filled the memo.
  for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) EXPECT_EQ(dump_request_body(*it, memo), plain(*it));
  EXPECT_EQ(dump_request_body(json::array({user, 1}), memo), plain(json::array({user, 1})));
  EXPECT_EQ(dump_request_body(json("text"), memo), "\"text\"");
  EXPECT_EQ(dump_request_body(json::object(), memo), "{}");
}

TEST(TraceRedaction, ResponseBodies) {
  EXPECT_FALSE(trace_response_body("  \n"));
  EXPECT_EQ(trace_response_body(R"( {"token":"sk-1","z":1} )")->dump(), R"({"token":"***REDACTED***","z":1})");
  // Text that is not JSON is kept under "raw". The token ends only at white space or a quote, so
  // the closing tag is masked with it.
  EXPECT_EQ(trace_response_body("<html>Bearer x</html>")->dump(), R"({"raw":"<html>Bearer ***REDACTED***"})");
}

TEST(ToolTraces, Builders) {
  // A failed call has no result, so the title falls back to the tool name, and output and preview
  // stay empty. Both the arguments and the error text are masked.
  ToolCall call{"c1", "shell", json::parse(R"({"command":"curl -H 'Authorization: Bearer sk-9'"})"), std::nullopt};
  auto failed = trace_tool_error(3, call, "denied for sk-secret");
  EXPECT_EQ(
      dovize::json::to_text(failed),
      R"({"iteration":3,"call_id":"c1","tool_name":"shell","arguments":{"command":"curl -H 'Authorization: Bearer ***REDACTED***'"},"status":"error","title":"shell","output":"","preview":"","truncated":false,"duration_ms":0,"error":"denied for ***REDACTED***","screenshot_paths":[]})");

  ToolCall respond{"c2", "respond", json::parse(R"({"text":"hi"})"), std::nullopt};
  // Without an iteration the key is left out instead of being written as null. A reply bundle is
  // only "validated" at this point, with its delivery still preparing; the notify call below is
  // "ok" at once and has no extra.
  EXPECT_EQ(
      dovize::json::to_text(trace_respond_call(std::nullopt, respond, AgentOutputMode::reply_bundle, "hi")),
      R"({"call_id":"c2","tool_name":"respond","arguments":{"text":"hi"},"status":"validated","title":"respond","output":"hi","preview":"hi","truncated":false,"duration_ms":0,"output_mode":"reply_bundle","extra":{"delivery_status":"preparing"},"screenshot_paths":[]})");
  EXPECT_EQ(
      dovize::json::to_text(trace_respond_call(1, respond, AgentOutputMode::notify, "hi")),
      R"({"iteration":1,"call_id":"c2","tool_name":"respond","arguments":{"text":"hi"},"status":"ok","title":"respond","output":"hi","preview":"hi","truncated":false,"duration_ms":0,"output_mode":"notify","screenshot_paths":[]})");

  // Paths are gathered from screenshot_path, then the list, then the images. The number 4 is
  // skipped there but stays in extra, and a.jpg appears twice because duplicates are kept.
  ToolResult shot{
      "Screenshot",
      "taken",
      "1 image",
      json::parse(
          R"({"screenshot_path":"screenshots/a.jpg","screenshot_paths":["screenshots/b.jpg",4],"images":[{"screenshot_path":"screenshots/a.jpg","image_base64":"AAAA"}],"absolute_path":"/tmp/x"})"),
      40,
      true};
  auto ok = summarize_tool_for_trace(2, {"c3", "screen", json::object(), std::nullopt}, shot);
  EXPECT_EQ(
      dovize::json::to_text(ok),
      R"({"iteration":2,"call_id":"c3","tool_name":"screen","arguments":{},"status":"ok","title":"Screenshot","output":"taken","preview":"1 image","truncated":true,"duration_ms":40,"extra":{"absolute_path":"[absolute path omitted]","images":[{"image_base64":"***REDACTED***","screenshot_path":"screenshots/a.jpg"}],"screenshot_path":"screenshots/a.jpg","screenshot_paths":["screenshots/b.jpg",4]},"screenshot_paths":["screenshots/a.jpg","screenshots/b.jpg","screenshots/a.jpg"]})");

  // For this tool the images are reduced to their count, here 2, with a marker in place of the
  // data.
  ToolResult inspect{"Inspect", "sk-x", "p", json::parse(R"({"images":[{},{}]})"), 1, false};
  EXPECT_EQ(
      dovize::json::to_text(summarize_tool_for_trace(
          std::nullopt, {"c4", "inspect_knowledge_asset", json::object(), std::nullopt}, inspect)),
      R"({"call_id":"c4","tool_name":"inspect_knowledge_asset","arguments":{},"status":"ok","title":"Inspect","output":"***REDACTED***","preview":"p","truncated":false,"duration_ms":1,"extra":{"binary_payload":"omitted","image_count":2},"screenshot_paths":[]})");

  // The document's summary replaces the preview "p" as well as the output, and the count of -2 in
  // extra is raised to 0.
  ToolResult note{"Note", R"({"markdown":"m","attachments":[1],"location":"memory/a.md"})",
                  "p",    json::parse(R"({"attachment_count":-2})"),
                  0,      false};
  auto read = summarize_tool_for_trace(std::nullopt, {"c5", "read_knowledge_note", json::object(), std::nullopt}, note);
  EXPECT_EQ(read.output, "[knowledge FAQ loaded: 1 attachment(s); location=memory/a.md]");
  EXPECT_EQ(read.preview, read.output);
  EXPECT_EQ(read.extra->dump(), R"({"attachment_count":0})");
  // Even when the output cannot be read as a document, the note's text is not recorded; a fixed
  // line stands for it.
  note.output = "plain";
  note.extra.reset();
  read = summarize_tool_for_trace(std::nullopt, {"c5", "read_knowledge_note", json::object(), std::nullopt}, note);
  EXPECT_EQ(read.output, "[knowledge FAQ loaded]");
  EXPECT_FALSE(read.extra);
}

TEST(NormalizedConversation, RolesIterationsImagesAndKnowledge) {
  // The system prompt is dropped, and a tool reply before any assistant message counts as
  // iteration 1. The path passed in goes to the first user message, ahead of the image_ref's own;
  // the later inline image gets none. Empty text parts are skipped and the rest joined by
  // newlines. A call id that is no string becomes empty, and a call without arguments shows its
  // function object instead. A missing role is written as an empty one.
  const std::vector<json> conversation = {
      json::parse(R"({"role":"system","content":"prompt"})"),
      json::parse(R"({"role":"tool","tool_call_id":"early","content":"x"})"),
      json::parse(
          R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AA"}},{"type":"text","text":""},{"type":"image","source":{}},{"type":"image_ref","screenshot_path":"screenshots/r.jpg"},{"type":"text","text":"Bearer t"}]})"),
      json::parse(
          R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_knowledge_note","arguments":"{\"api\":\"sk-1\"}"}},{"id":7,"function":{"name":"x"}}]})"),
      json::parse(
          R"({"role":"tool","tool_call_id":"c1","tool_name":"read_knowledge_note","content":[{"type":"text","text":"not a document"}]})"),
      json::parse(R"({"role":"tool","tool_call_id":"c2","name":"inspect_knowledge_asset","content":"AAAA"})"),
      json::parse(R"({"role":"assistant","content":"done"})"),
      json::parse(R"({"role":"user","content":[{"type":"image_url"}]})"),
      json::parse(R"({"content":""})"),
  };
  auto out = normalize_run_messages(conversation, {"screenshots/first.jpg"});
  std::string text;
  // One line per message lets a single comparison cover number, order and fields of all of them.
  for (const auto& m : out) text += dovize::json::to_text(m) + "\n";
  EXPECT_EQ(
      text,
      R"({"role":"tool","iteration":1,"text":"x","tool_call_id":"early"})"
      "\n"
      R"({"role":"user","text":"look\nBearer ***REDACTED***","images":["screenshots/first.jpg","screenshots/r.jpg"]})"
      "\n"
      R"({"role":"assistant","iteration":1,"tool_calls":[{"id":"c1","name":"read_knowledge_note","arguments_json":"{\"api\":\"***REDACTED***\"}"},{"id":"","name":"x","arguments_json":"{\"name\":\"x\"}"}]})"
      "\n"
      R"({"role":"tool","iteration":1,"text":"[knowledge FAQ loaded]","tool_call_id":"c1","tool_name":"read_knowledge_note"})"
      "\n"
      R"({"role":"tool","iteration":1,"text":"[knowledge image inspected; binary omitted]","tool_call_id":"c2","tool_name":"inspect_knowledge_asset"})"
      "\n"
      R"({"role":"assistant","iteration":2,"text":"done"})"
      "\n"
      R"({"role":"user"})"
      "\n"
      R"({"role":""})"
      "\n");
}

}  // namespace
}  // namespace dovize::agent
