// The chat session commands through dovize-headless on a temporary data
// folder.
#include <gtest/gtest.h>

#include "chat/session.hpp"

#include <csignal>
#include <cstdlib>
#include <random>
#include <set>

#include "app/background_child.hpp"
#include "core/json/record.hpp"
#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"

namespace dovize::chat {
namespace {

using memory::testing::Headless;
using memory::testing::read_file_text;
using memory::testing::write_file_text;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Answers are looked up by the command's place in the list, counted from 1, so answer(5) belongs
// to the fifth command. Moving or inserting a command shifts each check after it.
TEST(ChatCommands, LoadClearStopAndScreenshot) {
  Headless h;
  // The stored text puts "text" before "type" and carries a field named "unknown". The load must
  // reorder the first and drop the second, so a command that merely passed the file's bytes
  // through would fail the comparison.
  const std::string stored = R"({"session_id":"s-1","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user",)"
                             R"("content":[{"text":"hi","type":"text"}],"timestamp":3,"unknown":true}]})";
  write_file_text(h.data() / "chat_sessions/current.json", stored);
  // The session is cleared twice so that the second clear meets a folder with no file and must
  // still succeed. The two loads after it show what an empty store gives and whether the first
  // load left something for the second to find.
  const auto run = h.run({{"load_chat_session", json::object()},
                          {"stop_chat_message", json::object()},
                          {"clear_chat_session", json::object()},
                          {"clear_chat_session", json::object()},
                          {"load_chat_session", json::object()},
                          {"load_chat_session", json::object()},
                          {"capture_screenshot_for_chat", json::object()}});
  // The stored session in the records' key order.
  EXPECT_EQ(run.answer(1)["ok"].dump(),
            R"({"session_id":"s-1","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user",)"
            R"("content":[{"type":"text","text":"hi"}],"timestamp":3}]})")
      << run.answer(1).dump();
  // There is no turn to stop at this point, and stopping is still answered with null and not with
  // an error.
  EXPECT_TRUE(run.answer(2)["ok"].is_null()) << run.answer(2).dump();
  EXPECT_TRUE(run.answer(3)["ok"].is_null()) << run.answer(3).dump();
  EXPECT_TRUE(run.answer(4)["ok"].is_null()) << run.answer(4).dump();
  EXPECT_FALSE(fs::exists(h.data() / "chat_sessions/current.json"));
  // Nothing saved in between: two fresh sessions with their own ids.
  const auto a = run.answer(5)["ok"], b = run.answer(6)["ok"];
  EXPECT_EQ(a["messages"], ordered_json::array());
  EXPECT_EQ(a["session_id"].get<std::string>().size(), 36u);
  // Different ids prove that a load without a file makes a new session each time. If the first
  // load saved or remembered its session, the second would return the same id.
  EXPECT_NE(a["session_id"], b["session_id"]);
  EXPECT_EQ(a["created_at"], a["updated_at"]);
  // Loading alone must not create the file; it had been removed by the clears and is still absent
  // after both loads.
  EXPECT_FALSE(fs::exists(h.data() / "chat_sessions/current.json"));
  // No display here: the capture's failure.
  EXPECT_TRUE(run.answer(7)["err"].get<std::string>().starts_with("Screenshot failed: ")) << run.answer(7).dump();
}

// An unreadable session must not block the chat, and must not be lost either: the load answers
// with an empty session while the old bytes stay on disk under another name.
TEST(ChatCommands, ACorruptSessionIsLoggedAndKeptAside) {
  Headless h;
  write_file_text(h.data() / "chat_sessions/current.json", "{broken");
  const auto run = h.run({{"load_chat_session", json::object()}});
  EXPECT_EQ(run.answer(1)["ok"]["messages"], ordered_json::array()) << run.answer(1).dump();
  EXPECT_TRUE(run.logged("[Chat] Failed to parse current.json; falling back to empty session: ")) << run.logs;
  // One entry in the folder means that current.json was renamed and not copied, and that no fresh
  // file was written in its place. The count is asserted because the checks below index names[0].
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.data() / "chat_sessions")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("current.broken-")) << names[0];
  EXPECT_EQ(read_file_text(h.data() / "chat_sessions" / names[0]), "{broken");
}

// Builds one frame of a streamed model answer: a "data: " line closed by a blank line. chunk("hi")
// gives data: {"choices":[{"delta":{"content":"hi"}}]} and two newlines. The dump escapes quotes
// and newlines in the content, so the text cannot end the frame early.
std::string chunk(const std::string& content) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", content}}}}})}}.dump() + "\n\n";
}

TEST(ChatCommands, SendRunsTurnsOneAfterTheOther) {
  Headless h;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  // The replies are used in the order of the requests: whichever turn runs first gets the
  // two-frame answer, the next one gets "second".
  peer.script({dovize::testing::ModelReply::stream({chunk("first "), chunk("answer")}),
               dovize::testing::ModelReply::stream({chunk("second")})});
  write_file_text(h.data() / "config.json",
                  json{{"ai",
                        {{"providers",
                          {{"deepseek", {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", peer.url("/v1")}}}}}}}}
                      .dump());
  // The provider is spelled "DeepSeek" here and "deepseek" in the next send, while the settings
  // hold only the lower-case key. Both must reach the same entry.
  const json send = {{"text", "hi"}, {"attachments", json::array()}, {"chatProvider", "DeepSeek"}};
  const json again = {{"text", "more"}, {"attachments", json::array()}, {"chatProvider", "deepseek"}};
  // The third send names a model but no provider and is refused. It must leave no trace: the
  // checks below still count two requests at the peer and four stored messages.
  const auto run = h.run({{"send_chat_message", send},
                          {"send_chat_message", again},
                          {"send_chat_message", {{"text", "x"}, {"attachments", json::array()}, {"chatModel", "m"}}}});
  // The key is tested before its value, because a null by itself does not show that the answer
  // held "ok" and not "err".
  EXPECT_TRUE(run.answer(1).contains("ok") && run.answer(1)["ok"].is_null()) << run.answer(1).dump();
  EXPECT_TRUE(run.answer(2).contains("ok") && run.answer(2)["ok"].is_null()) << run.answer(2).dump();
  EXPECT_EQ(run.answer(3)["err"], "Please select a chat model provider");
  // Each event becomes "type:text", with nothing after the colon when the payload has no text, so
  // one list comparison covers the kinds, the texts and their order.
  std::vector<std::string> seen;
  for (const auto& e : run.events("chat-event"))
    seen.push_back(e["payload"]["type"].get<std::string>() + ":" +
                   (e["payload"].contains("text") ? e["payload"]["text"].get<std::string>() : ""));
  // A delta event carries the whole reply so far and not just the new piece: the frames "first "
  // and "answer" come out as "first " and then "first answer". The first "done" before "second"
  // shows that the turns do not overlap.
  EXPECT_EQ(seen, (std::vector<std::string>{"assistant_delta:first ", "assistant_delta:first answer",
                                            "done:", "assistant_delta:second", "done:"}))
      << run.logs;
  // The two sends may start in either order; the second turn runs after the first.
  const ChatSession stored = load_chat_session_file(h.data());
  // Two turns store a question and a reply each, so the questions sit at 0 and 2 and the replies
  // at 1 and 3. The count is asserted before these places are read.
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_EQ(stored.messages[1].content, (std::vector<ContentBlock>{TextBlock{"first answer"}}));
  EXPECT_EQ(stored.messages[3].content, (std::vector<ContentBlock>{TextBlock{"second"}}));
  // A set is compared because either question may have been taken first; only the replies have a
  // fixed order, given by the peer's script.
  std::set<std::string> asked;
  for (int i : {0, 2}) asked.insert(std::get<TextBlock>(stored.messages[i].content.at(0)).text);
  EXPECT_EQ(asked, (std::set<std::string>{"hi", "more"}));
  // The second turn saw the first turn's reply.
  ASSERT_EQ(peer.requests().size(), 2u);
  // A request that left out the first question and its reply would hold two entries fewer.
  EXPECT_EQ(peer.requests()[1].json()["messages"].size(), 4u);
}

// Builds a frame with one complete tool call. The arguments are a string that contains JSON, not a
// nested object, as the chat completions format has it. The tool name is one the chat does not
// offer, so a turn can go through a tool round without touching any file.
std::string tool_chunk(const std::string& id) {
  json call = {{"index", 0}, {"id", id}, {"function", {{"name", "no_such_tool"}, {"arguments", R"({"a":1})"}}}};
  return "data: " + json{{"choices", json::array({json{{"delta", {{"tool_calls", json::array({call})}}}}})}}.dump() +
         "\n\n";
}

// Puts three tool calls into a single frame. The separate "index" values keep the calls apart
// while the stream is put together, and the ids are what the results are matched by in the next
// request.
std::string three_calls_chunk(const std::string& path_a, const std::string& path_b) {
  json a = {{"index", 0},
            {"id", "call-a"},
            {"function", {{"name", "list_files"}, {"arguments", json{{"path", path_a}}.dump()}}}};
  json b = {{"index", 1},
            {"id", "call-b"},
            {"function", {{"name", "read_file"}, {"arguments", json{{"path", path_b}}.dump()}}}};
  // The plan has one finished and one running step, so the event check can see that each status
  // stays with its own step.
  const json steps = {{"steps", json::array({json{{"step", "look"}, {"status", "completed"}},
                                             json{{"step", "answer"}, {"status", "in_progress"}}})},
                      {"explanation", "almost"}};
  json c = {{"index", 2}, {"id", "call-c"}, {"function", {{"name", "plan"}, {"arguments", steps.dump()}}}};
  return "data: " + json{{"choices", json::array({json{{"delta", {{"tool_calls", json::array({a, b, c})}}}}})}}.dump() +
         "\n\n";
}

// Reduces the events of one name to their types in the order they came out, for tests that check
// the course of a turn before its contents.
std::vector<std::string> event_types(const memory::testing::Run& run, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : run.events(name)) out.push_back(e["payload"]["type"]);
  return out;
}

// The model's tool calls run the chat's own tools in the data folder of the
// application (the plan shown as it is made), and their results go back to
// the model.
TEST(ChatCommands, AToolRoundRunsTheChatsToolsInTheDataFolder) {
  Headless h;
  // The file is written below the data folder, while the model asks for "skills/" and
  // "skills/demo-skill/SKILL.md". The calls can only succeed when relative paths are resolved
  // against that folder.
  write_file_text(h.data() / "skills/demo-skill/SKILL.md", "---\nname: demo-skill\n---\nSay the magic word: plover.\n");
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  // The first request is answered with the tool calls and no text, so the chat has to run them and
  // ask again; the second request gets the final text.
  peer.script({dovize::testing::ModelReply::stream({three_calls_chunk("skills/", "skills/demo-skill/SKILL.md")}),
               dovize::testing::ModelReply::stream({chunk("plover")})});
  write_file_text(h.data() / "config.json",
                  json{{"ai",
                        {{"providers",
                          {{"deepseek", {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", peer.url("/v1")}}}}}}}}
                      .dump());
  const auto run = h.run({{"send_chat_message",
                           {{"text", "which skills?"}, {"attachments", json::array()}, {"chatProvider", "deepseek"}}}});
  EXPECT_TRUE(run.answer(1).contains("ok") && run.answer(1)["ok"].is_null()) << run.answer(1).dump();
  // All three calls are announced before the first one runs. After that they run one at a time:
  // the two file tools give an activity and then a result, and the plan gives its update in place
  // of the activity.
  EXPECT_EQ(event_types(run, "chat-event"),
            (std::vector<std::string>{"tool_call_start", "tool_call_start", "tool_call_start", "tool_activity",
                                      "tool_result", "tool_activity", "tool_result", "plan_update", "tool_result",
                                      "assistant_delta", "done"}))
      << run.logs;
  std::vector<ordered_json> results;
  for (const auto& e : run.events("chat-event")) {
    if (e["payload"]["type"] == "tool_result") results.push_back(e["payload"]);
    if (e["payload"]["type"] == "plan_update") {
      // The payload is compared as text, so the key order counts too. The call's arguments were
      // dumped from a sorting json type, with "explanation" ahead of "steps"; the event has
      // "steps" first.
      EXPECT_EQ(e["payload"].dump(), R"({"type":"plan_update","steps":[{"step":"look","status":"completed"},)"
                                     R"({"step":"answer","status":"in_progress"}],"explanation":"almost"})");
    }
  }
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  // The results are read by position, which holds because the tools ran in call order: 0 is the
  // listing, 1 the file's text, 2 the plan.
  EXPECT_NE(results[0]["output"].get<std::string>().find("demo-skill"), std::string::npos) << results[0].dump();
  EXPECT_NE(results[1]["output"].get<std::string>().find("Say the magic word: plover."), std::string::npos)
      << results[1].dump();
  // The second request carries the three results, in call order.
  ASSERT_EQ(peer.requests().size(), 2u);
  const json messages = peer.requests()[1].json()["messages"];
  // Guards the subtractions below: the size is unsigned, so with fewer than three messages size()
  // - 3 would wrap round to a huge index.
  ASSERT_GE(messages.size(), 3u);
  const json& first = messages[messages.size() - 3];
  const json& second = messages[messages.size() - 2];
  EXPECT_EQ(first["tool_call_id"], "call-a");
  EXPECT_EQ(second["tool_call_id"], "call-b");
  EXPECT_EQ(messages.back()["tool_call_id"], "call-c");
  EXPECT_NE(second["content"].dump().find("plover"), std::string::npos) << second.dump();
  const ChatSession stored = load_chat_session_file(h.data());
  // The tool round adds two stored messages between the question and the final reply, however many
  // calls it had; here three calls still give four messages in all, with the reply at index 3.
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_EQ(stored.messages[3].content, (std::vector<ContentBlock>{TextBlock{"plover"}}));
}

// Runs the commands with the input held open until the last one answered
// (the end of the input quits the program and stops what it starts), with
// the fake coding-agent program named for it.
memory::testing::Run run_with_program(const Headless& h, const std::vector<std::pair<std::string, json>>& calls) {
  // The config, home and runtime folders all lie below the test's own root, so the program neither
  // reads nor changes those of the user who runs the tests. The scenario, log and dump paths tell
  // the fake program what to play and where to leave its traces.
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", (h.root() / "config").string()},
      {"HOME", (h.root() / "home").string()},
      {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
      {"DOVIZE_LOG", "debug"},
      {"NO_COLOR", "1"},
      {"DAROVORUREVU_CODEX_BIN", std::string(DOVIZE_FAKE_CODEX_PATH)},
      {"FAKE_CODEX_SCENARIO", (h.root() / "scenario.json").string()},
      {"FAKE_CODEX_LOG", (h.root() / "fake.log").string()},
      {"FAKE_CODEX_ENV_DUMP", (h.root() / "env.json").string()}};
  dovize::testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
  memory::testing::Run run;
  // When the program cannot start, the caller gets a Run with nothing filled in, and its checks on
  // the answers have to report the failure.
  if (!child.started()) return run;
  // The increment comes before use, so the first command gets id 1, the number that run.answer(1)
  // asks for.
  int id = 0;
  for (const auto& [cmd, args] : calls)
    child.write_input(json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  // The text that marks the last answer, for one command {"id":1, with the comma included. Without
  // the comma, the search for 1 would also match 10 or 12. The list of calls must not be empty: no
  // command is sent with id 0, so the wait would only run out.
  const std::string last = "{\"id\":" + std::to_string(id) + ",";
  // EXPECT is needed because ASSERT returns without a value and cannot be used in a function that
  // returns a Run. It also lets the code below go on to close the input and collect the output
  // after a failed wait.
  EXPECT_TRUE(child.wait_for_out(last, std::chrono::seconds(120))) << child.out() << child.err();
  // The input may close only after the last answer, since its end stops a turn that is still
  // running.
  child.close_input();
  // A program that ended without an exit code, as one killed by a signal does, is recorded as -1.
  run.child.exit_code = child.wait_exit(std::chrono::seconds(30)).value_or(-1);
  // The Run is filled by hand from the child's output so that callers can use answer() and
  // events() on it as after Headless::run. The raw lines are taken last because they come from the
  // record whose output is set here.
  run.child.out = child.out();
  run.child.err = child.err();
  run.raw = run.child.out_lines();
  run.logs = run.child.err;
  return run;
}

// A chat turn of the coding-agent program (the fake one): it calls a chat
// tool, streams its reply, and the program is gone when the command answers.
TEST(ChatCommands, ACodingAgentTurnCallsTheChatsToolsAndStoresTheReply) {
  Headless h;
  write_file_text(h.data() / "skills/demo-skill/SKILL.md", "---\nname: demo-skill\n---\nbody\n");
  write_file_text(
      h.data() / "config.json",
      json{{"ai",
            {{"providers", {{"local_codex", {{"enabled", true}}}}}, {"codex_network", {{"proxy_mode", "disabled"}}}}}}
          .dump());
  // Makes a scenario step that sends a message with a method and parameters but no id: a
  // notification, to which no answer is expected.
  auto note = [](const std::string& method, json params) {
    return json{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  // The script of the fake program. "methods" gives the result for each request, and the steps
  // under "after" follow it: once turn U1 has started, the fake sends the tool call c1. "answers"
  // holds what it does when c1 is answered: it streams "Listed" and completes the turn. A chat
  // that never answered the call would therefore never see the turn end.
  const json scenario = {
      {"methods",
       {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
        {"turn/start",
         {{"result", {{"turn", {{"id", "U1"}}}}},
          {"after", json::array({json{{"send",
                                       {{"id", "c1"},
                                        {"method", "item/tool/call"},
                                        {"params",
                                         {{"threadId", "T1"},
                                          {"turnId", "U1"},
                                          {"callId", "c1"},
                                          {"tool", "list_files"},
                                          {"arguments", {{"path", "skills/"}}}}}}}}})}}}}},
      {"answers",
       {{"c1",
         json::array({note("item/agentMessage/delta",
                           {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "A"}, {"delta", "Listed"}}),
                      note("turn/completed", {{"threadId", "T1"},
                                              {"turn",
                                               {{"id", "U1"},
                                                {"status", "completed"},
                                                {"items", json::array({json{{"type", "agentMessage"},
                                                                            {"id", "A"},
                                                                            {"text", "Listed the skills"}}})}}}})})}}}};
  write_file_text(h.root() / "scenario.json", scenario.dump());
  const auto run = run_with_program(h, {{"send_chat_message",
                                         {{"text", "list my skills"},
                                          {"attachments", json::array()},
                                          {"chatProvider", "local_codex"},
                                          {"chatModel", "gpt-5.5:low"}}}});
  EXPECT_TRUE(run.answer(1).contains("ok") && run.answer(1)["ok"].is_null()) << run.answer(1).dump() << run.logs;
  std::vector<std::string> seen;
  for (const auto& e : run.events("chat-event"))
    seen.push_back(e["payload"]["type"].get<std::string>() + ":" +
                   (e["payload"].contains("text") ? e["payload"]["text"].get<std::string>() : ""));
  // The completed item's text is longer than what was streamed, and the final text wins: the chat
  // sends one more delta with all of it. Had the two texts been equal, the test could not tell
  // which of them is stored.
  EXPECT_EQ(seen, (std::vector<std::string>{"assistant_delta:Listed", "assistant_delta:Listed the skills", "done:"}))
      << run.logs;
  // The tool's activity as the chat's agent events of one run.
  const auto agent_events = run.events("agent-event");
  // Without this check, a run with no agent events at all would pass the loop below unnoticed.
  ASSERT_FALSE(agent_events.empty()) << run.logs;
  for (const auto& e : agent_events) {
    EXPECT_EQ(e["payload"]["profile"], "assistant_chat") << e.dump();
    EXPECT_TRUE(e["payload"]["run_id"].get<std::string>().starts_with("chat_")) << e.dump();
  }
  // The program got the listing of the data folder's skills.
  std::istringstream lines(read_file_text(h.root() / "fake.log"));
  std::optional<json> answer;
  for (std::string line; std::getline(lines, line);) {
    // Exceptions are turned off, so a log line that is not JSON becomes a discarded value, which
    // is_object() then rejects.
    auto j = json::parse(line, nullptr, false);
    // The request and its answer share the id c1, and only the request has a method, so the
    // missing method picks out the answer. The null default keeps a message without an id from
    // throwing.
    if (j.is_object() && !j.contains("method") && j.value("id", json()) == "c1") answer = j["result"];
  }
  ASSERT_TRUE(answer) << read_file_text(h.root() / "fake.log");
  EXPECT_TRUE((*answer)["success"].get<bool>()) << answer->dump();
  EXPECT_NE((*answer)["contentItems"].dump().find("demo-skill"), std::string::npos) << answer->dump();
  const ChatSession stored = load_chat_session_file(h.data());
  // The coding agent's tool call leaves no messages of its own in the session, unlike the tool
  // round of a chat model: just the question and the reply are stored.
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[1].content, (std::vector<ContentBlock>{TextBlock{"Listed the skills"}}));
  EXPECT_EQ(stored.messages[1].provider, "local_codex");
  // No program is left behind.
  const pid_t fake = json::parse(read_file_text(h.root() / "env.json"))["pid"].get<pid_t>();
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not yet waited for still counts as existing, so a failure here also shows that the
  // fake was reaped.
  EXPECT_NE(::kill(fake, 0), 0);
}

// The end of the input while the coding agent works on a reply: the
// program and its own child are gone, and the run ends.
TEST(ChatCommands, ClosingTheInputMidCodingAgentTurnLeavesNoProgram) {
  Headless h;
  write_file_text(
      h.data() / "config.json",
      json{{"ai",
            {{"providers", {{"local_codex", {{"enabled", true}}}}}, {"codex_network", {{"proxy_mode", "disabled"}}}}}}
          .dump());
  const fs::path grandchild = h.root() / "grandchild.pid";
  // The order of the steps matters. The grandchild is started before "thinking" is sent, so its
  // pid file is there once that text shows up. The sleep of 60 seconds then keeps the turn open,
  // so that the input closes in the middle of it.
  const json scenario = {
      {"methods",
       {{"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
        {"turn/start",
         {{"result", {{"turn", {{"id", "U1"}}}}},
          {"after",
           json::array(
               {json{{"grandchild", grandchild.string()}},
                json{{"send",
                      {{"method", "item/agentMessage/delta"},
                       {"params", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "A"}, {"delta", "thinking"}}}}}},
                json{{"sleep_ms", 60000}}})}}}}}};
  write_file_text(h.root() / "scenario.json", scenario.dump());
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", (h.root() / "config").string()},
      {"HOME", (h.root() / "home").string()},
      {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
      {"DOVIZE_LOG", "info"},
      {"NO_COLOR", "1"},
      {"DAROVORUREVU_CODEX_BIN", std::string(DOVIZE_FAKE_CODEX_PATH)},
      {"FAKE_CODEX_SCENARIO", (h.root() / "scenario.json").string()},
      {"FAKE_CODEX_ENV_DUMP", (h.root() / "env.json").string()}};
  // The program is driven directly here because run_with_program waits for the answer before it
  // closes the input, and this turn must not get that far.
  dovize::testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
  ASSERT_TRUE(child.started());
  const json send = {{"text", "think"}, {"attachments", json::array()}, {"chatProvider", "local_codex"}};
  child.write_input(json{{"id", 1}, {"cmd", "send_chat_message"}, {"args", send}}.dump() + "\n");
  // Waiting for the streamed text, not for a fixed time, makes sure that the turn is running and
  // both processes have been started.
  ASSERT_TRUE(child.wait_for_out("\"text\":\"thinking\"", std::chrono::seconds(60))) << child.out() << child.err();
  ASSERT_TRUE(fs::exists(grandchild));
  const pid_t fake = json::parse(read_file_text(h.root() / "env.json"))["pid"].get<pid_t>();
  const pid_t inner = std::stoi(read_file_text(grandchild));
  // The fake must be alive before the input closes; otherwise finding it gone afterwards would
  // prove nothing.
  EXPECT_EQ(::kill(fake, 0), 0);
  child.close_input();
  // The limit of 30 seconds is half of the fake's sleep, so a program that simply waited for the
  // coding agent to finish would miss it.
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err();
  EXPECT_NE(::kill(fake, 0), 0);
  // The grandchild is reparented, and killed with its group.
  for (int i = 0; i < 200 && ::kill(inner, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(inner, 0), 0);
  // The broken turn is not dropped in silence: an error still reaches the output before the
  // program ends.
  EXPECT_NE(child.out().find("\"error\""), std::string::npos) << child.out();
}

// The program killed with SIGKILL at any moment of streamed tool turns:
// the stored session always reads, keeps every message an earlier run
// stored, and holds every reply whose "done" event or answer came out.
TEST(ChatCommands, AKilledTurnNeverTearsOrLosesTheSession) {
  Headless h;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  std::vector<std::string> text_frames;
  for (int i = 0; i < 12; ++i) text_frames.push_back(chunk("part " + std::to_string(i) + " "));
  auto text_reply = dovize::testing::ModelReply::stream(text_frames);
  // The gap of one millisecond spreads the twelve frames over time. Sent all at once, they would
  // leave hardly any moment for a kill to fall between them.
  text_reply.frame_gap = std::chrono::milliseconds(1);
  // Each round scripts only the tool call for its first request; the request that brings back the
  // tool's result gets this text reply.
  peer.set_default(text_reply);
  write_file_text(h.data() / "config.json",
                  json{{"ai",
                        {{"providers",
                          {{"deepseek", {{"enabled", true}, {"api_key", "sk-test"}, {"endpoint", peer.url("/v1")}}}}}}}}
                      .dump());
  const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (h.root() / "config").string()},
                                                                 {"HOME", (h.root() / "home").string()},
                                                                 {"XDG_RUNTIME_DIR", (h.root() / "runtime").string()},
                                                                 {"DOVIZE_LOG", "info"},
                                                                 {"NO_COLOR", "1"}};
  const fs::path stored_path = h.data() / "chat_sessions/current.json";
  // The fixed seed draws the same kill points in each run. The exact moment of a kill still
  // depends on the timing of the processes.
  std::mt19937 random(20261220);
  std::vector<std::string> kept;       // message ids of the last stored session
  std::set<std::string> acknowledged;  // ids whose "done" came out
  int killed_mid_turn = 0;
  // Each round starts the program (about a second in the sanitizer build);
  // DOVIZE_CHAT_KILL_ROUNDS asks for a longer run.
  const char* asked = std::getenv("DOVIZE_CHAT_KILL_ROUNDS");
  // A value that is not a number reads as 0 and is raised to 1, so at least one round takes place.
  const int kRounds = asked ? std::max(1, std::atoi(asked)) : 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto tool_reply = dovize::testing::ModelReply::stream({tool_chunk("call-" + std::to_string(round))});
    peer.script({tool_reply});
    // Each round is a new process on the same data folder. It has to carry on from whatever the
    // killed one before it left there.
    dovize::testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(child.started());
    const json send = {
        {"text", "round " + std::to_string(round)}, {"attachments", json::array()}, {"chatProvider", "deepseek"}};
    child.write_input(json{{"id", 1}, {"cmd", "send_chat_message"}, {"args", send}}.dump() + "\n");
    // Killed after a random number of events (the turn has about 17), with
    // a little jitter so the kill also lands between two of them.
    const std::size_t events = std::uniform_int_distribution<std::size_t>(0, 18)(random);
    const auto seen = [&](const std::string& out, const std::string&) {
      std::size_t n = 0;
      for (std::size_t at = out.find("\"chat-event\""); at != std::string::npos;
           at = out.find("\"chat-event\"", at + 1))
        ++n;
      // The answer ends the wait as well, because a finished turn sends no more events and a
      // higher target would never be reached.
      return n >= events || out.find("\"id\":1") != std::string::npos;
    };
    ASSERT_TRUE(child.wait_for(seen, std::chrono::seconds(60))) << child.err();
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child.pid(), SIGKILL);
    EXPECT_FALSE(child.wait_exit(std::chrono::seconds(30)));  // died by the signal
    const std::string out = child.out();
    // No answer in the output means that the turn was cut short. These rounds are counted to show
    // that the kills reached the cases of interest.
    if (out.find("\"id\":1") == std::string::npos) ++killed_mid_turn;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // the last line may be cut by the kill
      if (j.value("event", "") == "chat-event" && j["payload"].value("type", "") == "done")
        acknowledged.insert(j["payload"]["message_id"].get<std::string>());
      // The turn may be killed before it answers, but an answer that did come out must report
      // success.
      if (j.contains("id")) {
        EXPECT_TRUE(j.contains("ok") && j["ok"].is_null()) << line;
      }
    }
    // The file may be missing only while no round has stored anything, as when the first kills
    // come before the first save. Once a session has been seen, its absence is a loss.
    if (!fs::exists(stored_path)) {
      ASSERT_TRUE(kept.empty());
      continue;
    }
    // The whole file must parse as a session. A save that was cut halfway would show up here.
    auto session = dovize::json::from_text<ChatSession>(read_file_text(stored_path));
    ASSERT_TRUE(session.ok()) << session.error();
    std::vector<std::string> ids;
    for (const auto& m : session->messages) ids.push_back(m.id);
    // The length is asserted first because std::equal reads as many ids as kept has, and would run
    // past the end of a shorter list.
    ASSERT_GE(ids.size(), kept.size());
    // The earlier ids must form the beginning of the new list, in the same order: new messages are
    // added only at the end.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), ids.begin())) << "an earlier stored message went missing";
    const std::set<std::string> now(ids.begin(), ids.end());
    // The acknowledged ids pile up over the rounds, so a reply finished in round 2 is looked for
    // again after each later kill.
    for (const auto& id : acknowledged) EXPECT_TRUE(now.count(id)) << "acknowledged reply " << id << " is missing";
    kept = std::move(ids);
  }
  // The kills fell inside turns, not only after them.
  EXPECT_GT(killed_mid_turn, kRounds / 4);
  // At least one "done" must have come out, or the check for lost replies would have had nothing
  // to look for.
  EXPECT_FALSE(acknowledged.empty());
}

}  // namespace
}  // namespace dovize::chat
