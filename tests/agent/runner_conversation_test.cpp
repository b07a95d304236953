// The run's conversation messages and the loop's guards.
#include "agent/runner/conversation.hpp"
#include "agent/runner/guards.hpp"
#include "core/json/record.hpp"

#include <gtest/gtest.h>

namespace dovize::agent {
namespace {

using json = nlohmann::json;

ContextImage image(std::string data, std::string description, std::optional<std::string> path = std::nullopt) {
  return ContextImage{std::move(data), std::move(description), std::move(path)};
}

// An image whose data is empty or only whitespace counts as absent. When none is left, both
// builders return a bare string rather than an array of parts.
TEST(FirstUserMessage, FramedAndPlainForms) {
  EXPECT_EQ(build_first_user_message("hi", {}), json("hi"));
  EXPECT_EQ(build_first_user_message("hi", {image(" \n", "blank"), image("", "empty")}), json("hi"));
  EXPECT_EQ(build_plain_user_content("hi", {image(" ", "blank")}), json("hi"));

  // A single image gets a fixed sentence in place of the caller's description, so "ignored" must
  // not appear.
  const json one = build_first_user_message("reply to Bob", {image("QUJD", "ignored")});
  EXPECT_EQ(one, json::parse(R"([
    {"type":"text","text":"User instruction:\nreply to Bob\n\nScreen context:\nImage 1: current screen at the moment the voice key was pressed."},
    {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}])"));

  // Blank images are dropped before numbering, so "earlier chat" is Image 2 although it was passed
  // third. Three images remain, which with the text part makes four. An empty instruction still
  // keeps its heading, which leaves the blank lines.
  const json three = build_first_user_message(
      "", {image("AAA", "current screen"), image(" ", "skipped"), image("BBB", "earlier chat"), image("CCC", "tab")});
  ASSERT_EQ(three.size(), 4u);
  EXPECT_EQ(three[0]["text"],
            "User instruction:\n\n\nScreen context:\n"
            "Image 1 is the current screen at the moment the voice key was pressed.\n"
            "If images conflict, prefer the current screen and the user's voice instruction.\n"
            "Image 1: current screen\nImage 2: earlier chat\nImage 3: tab");
  EXPECT_EQ(three[3]["image_url"]["url"], "data:image/jpeg;base64,CCC");

  // The plain form adds no framing and leaves the descriptions x and y out.
  EXPECT_EQ(build_plain_user_content("open it", {image("AAA", "x"), image("BBB", "y")}), json::parse(R"([
    {"type":"text","text":"open it"},
    {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},
    {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBB"}}])"));
}

// The first argument is the fallback, returned when the content is neither a string nor an array
// holding a usable text part.
TEST(FirstUserMessage, FirstTextOfContent) {
  EXPECT_EQ(first_text_of_content("fb", json("plain")), "plain");
  EXPECT_EQ(first_text_of_content("fb", json::parse(R"([{"type":"image_url"},{"type":"text","text":"later"}])")),
            "later");
  // The type match is case-sensitive and the text must be a string, so neither part qualifies and
  // the fallback comes back.
  EXPECT_EQ(first_text_of_content("fb", json::parse(R"([{"type":"text","text":1},{"type":"Text","text":"x"}])")), "fb");
  EXPECT_EQ(first_text_of_content("fb", json(3)), "fb");
}

ToolResult output(std::string text, std::optional<json> extra) {
  ToolResult r;
  r.output = std::move(text);
  r.extra = std::move(extra);
  return r;
}

TEST(ToolResultContent, ImagesAndPaths) {
  EXPECT_EQ(tool_result_content(output("ok", std::nullopt)), json("ok"));
  // Extra data without an image leaves the content a plain string.
  EXPECT_EQ(tool_result_content(output("ok", json{{"note", 1}})), json("ok"));
  // One input covers the mixed case. The second entry has no image data and is skipped, and the
  // third has a mime that is not a string, so it falls back to image/jpeg. TOP is not sent because
  // the list already gave images.
  const json both = json::parse(R"({"images":[{"image_base64":"P1","mime":"image/png","screenshot_path":"/s/1.jpg"},
      {"mime":"image/png"},{"image_base64":"P2","mime":7}],"image_base64":"TOP","screenshot_path":"/s/0.jpg",
      "screenshot_paths":["/s/2.jpg",5,"/s/0.jpg"]})");
  EXPECT_EQ(tool_result_content(output("", both)), json::parse(R"([{"type":"text","text":""},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,P1"}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,P2"}}])"));
  // The list yields no usable image here, so the top-level image is sent with its own mime.
  const json unusable = json::parse(R"({"images":[{"mime":"image/png"}],"image_base64":"TOP","mime":"image/webp"})");
  EXPECT_EQ(tool_result_content(output("shot", unusable)), json::parse(R"([{"type":"text","text":"shot"},
      {"type":"image_url","image_url":{"url":"data:image/webp;base64,TOP"}}])"));
  // Paths come out in a fixed order: the top-level path, then the string entries of
  // screenshot_paths, then those of the images. The number 5 is skipped, and /s/0.jpg appears
  // twice because duplicates are kept.
  EXPECT_EQ(tool_output_screenshot_paths(output("", both)),
            (std::vector<std::string>{"/s/0.jpg", "/s/2.jpg", "/s/0.jpg", "/s/1.jpg"}));
  EXPECT_TRUE(tool_output_screenshot_paths(output("", std::nullopt)).empty());
}

TEST(ToolResultContent, MessagesOfTheConversation) {
  // The last field is the provider metadata. While it is unset the message has no such key at all,
  // which the exact dump below proves; nlohmann::json sorts object keys, so the text is stable.
  ToolCall call{"call_1", "shell", json::object(), std::nullopt};
  const json message = tool_result_message(call, json("Error: boom"));
  EXPECT_EQ(message.dump(), R"({"content":"Error: boom","role":"tool","tool_call_id":"call_1","tool_name":"shell"})");
  call.provider_metadata = json{{"gemini", {{"thoughtSignature", "sig"}}}};
  EXPECT_EQ(tool_result_message(call, json("x"))["provider_metadata"], *call.provider_metadata);

  std::vector<json> conversation;
  // The text is stored as given, with its outer spaces.
  push_assistant_text(conversation, " text ");
  EXPECT_EQ(conversation.back().dump(), R"({"content":" text ","role":"assistant"})");
}

// Redaction covers both the free text and the metadata, where the value under api_key is replaced
// while message_count passes through unchanged.
TEST(RunRecordParts, RuntimeEventsAreRedacted) {
  std::vector<AgentRuntimeTraceEvent> events;
  record_runtime_event(events, "context_overflow_retry", 3, "Bearer sk-abcdefghijklmnopqrstuvwxyz0123",
                       json{{"api_key", "secret"}, {"message_count", 4}});
  record_runtime_event(events, "iteration_start", 1, std::nullopt, std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "context_overflow_retry");
  EXPECT_EQ(events[0].iteration, 3u);
  ASSERT_TRUE(events[0].message);
  // Looks for the start of the key instead of comparing the whole message, so the replacement
  // wording may change without failing the test.
  EXPECT_EQ(events[0].message->find("sk-abcdefghij"), std::string::npos) << *events[0].message;
  ASSERT_TRUE(events[0].metadata);
  EXPECT_EQ((*events[0].metadata)["message_count"], 4);
  EXPECT_NE((*events[0].metadata)["api_key"], "secret");
  // Absent values stay absent instead of turning into empty ones.
  EXPECT_FALSE(events[1].message);
  EXPECT_FALSE(events[1].metadata);
}

// The snapshot must describe the run without carrying secrets: the key in the endpoint's query and
// the proxy address with its login are both kept out.
TEST(RunRecordParts, ConfigSnapshot) {
  RunConfigInput in;
  in.provider = "openrouter";
  in.model = "m";
  in.endpoint = "https://openrouter.ai/api/v1?key=abc";
  in.openrouter_route = config::OpenRouterRoutePreference{"prefer", "anthropic"};
  in.event_profile = AgentEventProfile::veziz_avovaz_learning;
  in.wrap_visual_context = true;
  const auto manual = build_run_config_trace(in, 7, {"/a.jpg"}, net::ProxyMode::manual("http://u:p@proxy:8080"));
  EXPECT_EQ(manual.provider, "openrouter");
  EXPECT_EQ(manual.event_profile, "VezizAvovazLearning");
  EXPECT_EQ(manual.tool_count, 7u);
  EXPECT_EQ(manual.context_image_paths, std::vector<std::string>{"/a.jpg"});
  EXPECT_EQ(manual.proxy_mode, "manual");
  EXPECT_EQ(manual.http_route, "manual");
  ASSERT_TRUE(manual.openrouter_route);
  EXPECT_EQ(manual.openrouter_route->dump(), R"({"mode":"prefer","provider_tag":"anthropic"})");
  EXPECT_EQ(manual.base_endpoint_redacted.find("abc"), std::string::npos) << manual.base_endpoint_redacted;
  // Searches the whole serialized trace, so the proxy address is caught in whichever field it
  // might turn up.
  EXPECT_EQ(dovize::json::to_text(manual).find("proxy:8080"), std::string::npos);

  // The two strings are not interchangeable: they agree for system but differ for automatic mode
  // (auto_system) and for no proxy (direct).
  const std::pair<net::ProxyMode, std::pair<const char*, const char*>> modes[] = {
      {net::ProxyMode::auto_mode(), {"auto", "auto_system"}},
      {net::ProxyMode::system(), {"system", "system"}},
      {net::ProxyMode::none(), {"none", "direct"}},
  };
  for (const auto& [mode, want] : modes) {
    // A default-constructed input also fixes the defaults: the VoiceAssistant profile and no route
    // preference.
    const auto t = build_run_config_trace(RunConfigInput{}, 0, {}, mode);
    EXPECT_EQ(t.proxy_mode, want.first);
    EXPECT_EQ(t.http_route, want.second);
    EXPECT_EQ(t.event_profile, "VoiceAssistant");
    EXPECT_FALSE(t.openrouter_route);
  }
}

TEST(RunRecordParts, CodexProviders) {
  // Ids are trimmed and compared without case, so "  LOCAL_Codex " matches. A hyphen does not
  // stand in for the underscore.
  const std::pair<const char*, bool> ids[] = {{"codex", true},        {"  LOCAL_Codex ", true}, {"codex_oauth", true},
                                              {"codex-oauth", false}, {"openai", false},        {"", false}};
  for (const auto& [id, local] : ids) EXPECT_EQ(is_local_codex_provider(id), local) << id;
  // The OAuth id gives "managed" after the same trimming and case folding; the plain id and an
  // empty string both give "system".
  EXPECT_EQ(normalize_codex_auth_mode_runner(" CODEX_OAUTH "), "managed");
  EXPECT_EQ(normalize_codex_auth_mode_runner("codex"), "system");
  EXPECT_EQ(normalize_codex_auth_mode_runner(""), "system");
}

// Builds records with the same fingerprint function that the tests below check, so equal arguments
// give equal entries.
std::vector<ToolCallRecord> history(std::initializer_list<std::pair<const char*, json>> calls) {
  std::vector<ToolCallRecord> out;
  for (const auto& [name, args] : calls) out.push_back({name, argument_fingerprint(args)});
  return out;
}

TEST(LoopGuards, RunawayDetection) {
  const json x = {{"command", "ls"}};
  const json y = {{"command", "pwd"}};
  // Two identical calls are still allowed; the third one trips the guard.
  EXPECT_EQ(detect_runaway_loop(history({{"shell", x}, {"shell", x}})), std::nullopt);
  EXPECT_EQ(detect_runaway_loop(history({{"shell", x}, {"shell", x}, {"shell", x}})),
            "Runaway loop detected: tool 'shell' called 3 times with identical arguments. Aborting.");
  // The count covers the unbroken run at the end of the history, so the leading b call is left out
  // and four is reported, not five.
  EXPECT_EQ(detect_runaway_loop(history({{"b", y}, {"shell", x}, {"shell", x}, {"shell", x}, {"shell", x}})),
            "Runaway loop detected: tool 'shell' called 4 times with identical arguments. Aborting.");
  // Three identical calls do not count when another call sits between them. Many calls to one tool
  // with changing arguments pass as well.
  EXPECT_EQ(detect_runaway_loop(history({{"a", x}, {"a", x}, {"b", y}, {"a", x}})), std::nullopt);
  EXPECT_EQ(detect_runaway_loop(history({{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}})), std::nullopt);
  // Key order must not matter, or a model could repeat a call unnoticed by reordering its
  // arguments. The value's type does matter: 1 and "1" stay different.
  EXPECT_EQ(argument_fingerprint(json::parse(R"({"a":1,"b":2})")),
            argument_fingerprint(json::parse(R"({"b":2,"a":1})")));
  EXPECT_NE(argument_fingerprint(json::parse(R"({"a":1})")), argument_fingerprint(json::parse(R"({"a":"1"})")));
}

TEST(LoopGuards, FinishNudge) {
  std::vector<json> conversation = {json{{"role", "user"}, {"content", "x"}}};
  // The note is attached to an existing tool message, so a conversation without one is refused.
  EXPECT_FALSE(inject_finish_nudge(conversation, "iterations"));
  conversation.push_back(json{{"role", "tool"}, {"content", "ok"}});
  conversation.push_back(json{{"role", "assistant"}, {"content", "later"}});
  // An unknown reason is refused even with a tool message present, and the content is left alone:
  // the check further down finds the note appended just once.
  EXPECT_FALSE(inject_finish_nudge(conversation, "other"));
  // The tool message need not be the last one; here an assistant message follows it and the note
  // still goes to index 1.
  ASSERT_TRUE(inject_finish_nudge(conversation, "iterations"));
  const std::string note =
      "[system note: you are running out of iterations. On your NEXT turn, stop calling tools and either return your "
      "final answer as plain text, or call respond() to wrap up.]";
  EXPECT_EQ(note.size(), 168u);
  EXPECT_EQ(conversation[1]["content"], "ok\n\n" + note);

  // Content that is already an array receives the note as a further text part, without the blank
  // line that separates it from string content.
  std::vector<json> parts = {json{{"role", "tool"}, {"content", json::array({{{"type", "text"}, {"text", "a"}}})}}};
  ASSERT_TRUE(inject_finish_nudge(parts, "tokens"));
  EXPECT_EQ(parts[0]["content"][1]["text"],
            "[system note: the context window is nearly full. On your NEXT turn, stop calling tools and either return "
            "your final answer as plain text, or call respond() to wrap up.]");
  // Content that is neither a string nor an array cannot hold the note.
  std::vector<json> other = {json{{"role", "tool"}, {"content", 5}}};
  EXPECT_FALSE(inject_finish_nudge(other, "tokens"));
}

TEST(LoopGuards, BudgetArithmetic) {
  // The arguments are the iteration, the tokens used and the context window. The iteration reason
  // starts at 36, and the token reason at 82 percent: 82000 of 100000, or 26240 of 32000.
  EXPECT_EQ(finish_nudge_reason(35, 0, 0), std::nullopt);
  EXPECT_EQ(finish_nudge_reason(36, 0, 0), "iterations");
  EXPECT_EQ(finish_nudge_reason(40, 0, 0), "iterations");
  EXPECT_EQ(finish_nudge_reason(1, 82000, 100000), "tokens");
  EXPECT_EQ(finish_nudge_reason(1, 81999, 100000), std::nullopt);
  EXPECT_EQ(finish_nudge_reason(1, 26240, 32000), "tokens");
  // A window of zero gives no token reason, however many tokens were used.
  EXPECT_EQ(finish_nudge_reason(1, UINT64_MAX, 0), std::nullopt);
  // The hard stop lies at 92 percent, since 32000 * 0.92 = 29440; one token fewer stays below it.
  EXPECT_TRUE(reaches_share(29440, 32000, kHardStopPercent));
  EXPECT_FALSE(reaches_share(29439, 32000, kHardStopPercent));
  // These values make a plain 64-bit product with the percentage wrap. In the last case the use is
  // about 5 percent of the window, yet the wrapped products would compare as if the limit were
  // reached.
  EXPECT_TRUE(reaches_share(UINT64_MAX / 50, 1000, kHardStopPercent));
  EXPECT_TRUE(reaches_share(UINT64_MAX, UINT64_MAX, kHardStopPercent));
  EXPECT_FALSE(reaches_share(UINT64_MAX / 200, UINT64_MAX / 10, kHardStopPercent));
}

TEST(LoopGuards, ContextOverflowErrors) {
  // Phrases are found anywhere in the text and in any letter case, with spaces or underscores for
  // the "too large" form. A rate limit must not match, since it says nothing about the size of the
  // context.
  const std::pair<const char*, bool> cases[] = {
      {"This model's Maximum Context Length is 8192", true},
      {"error: CONTEXT_LENGTH_EXCEEDED", true},
      {"stop reason max_tokens", true},
      {"Request Too Large", true},
      {"413 request_too_large", true},
      {"Rate limit reached, retry in 20s", false},
      {"", false},
  };
  for (const auto& [text, overflow] : cases) EXPECT_EQ(is_context_overflow_error(text), overflow) << text;
}

}  // namespace
}  // namespace dovize::agent
