// The run entry against a chat-completions model peer on 127.0.0.1, with
// the headless shell, an isolated data folder and stub tools: the first
// message, the agent-running flag, the events, the record, the routes and
// the stop button while the model holds its answer.
#include "agent/run_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "agent/cancel.hpp"
#include "agent/app_bridge.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner/loop.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/file_text.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
using PeerReply = testing::ModelReply;
using namespace std::chrono_literals;

// Notes what the run looked like while a tool ran.
struct Seen {
  // Guards both lists while a tool writes to them; tests read them without it once the run has
  // returned.
  std::mutex mu;
  std::vector<bool> agent_running;
  std::vector<std::optional<std::string>> run_ids;
};

// Stands in for a real tool. While it executes it notes the agent-running flag and the run id,
// which a test could not observe from outside once the run is over.
class ProbeTool final : public Tool {
 public:
  ProbeTool(std::shared_ptr<config::AppState> state, std::shared_ptr<Seen> seen)
      : state_(std::move(state)), seen_(std::move(seen)) {}
  std::string name() const override { return "probe"; }
  ToolDefinition definition() const override { return {"probe", "probe tool", json{{"type", "object"}}}; }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    {
      // The inner block releases the lock before the coroutine returns its result.
      std::lock_guard lock(seen_->mu);
      seen_->agent_running.push_back(state_->agent_running->load());
      // A run without a tool context is noted as having no id, so the two lists stay the same
      // length.
      seen_->run_ids.push_back(context ? context->run_id : std::nullopt);
    }
    ToolResult r;
    r.title = "probe done";
    // Echoing the arguments makes the output depend on what the model asked for.
    r.output = "probe output " + arguments.dump();
    co_return r;
  }

 private:
  std::shared_ptr<config::AppState> state_;
  std::shared_ptr<Seen> seen_;
};

// Builds a chat-completions answer that asks for one call of the probe tool. The arguments go in
// as a string holding JSON, not as a nested object, as that protocol has it.
std::string tool_reply(const json& args, const std::string& id = "call_1") {
  json call = {{"id", id}, {"type", "function"}, {"function", {{"name", "probe"}, {"arguments", args.dump()}}}};
  json message = {{"role", "assistant"}, {"tool_calls", json::array({call})}};
  // The outer braces are the array's element list, the next pair makes the object and the
  // innermost its single key and value.
  return json{{"choices", json::array({{{"message", message}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}
      .dump();
}

// A complete but headless application around the run. The isolated home is declared first, so it
// is in place before the state is created and goes away after it.
struct RunAgentTest : ::testing::Test {
  testing::IsolatedHome home;
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  int log_window_shows = 0;

  // The state gets an empty dictionary from a stub, so no dictionary file is needed. State and log
  // window are then handed to the app handle, and the registry receives its only tool.
  RunAgentTest() {
    config::AppStateInit init;
    init.read_dictionary = []() -> Result<std::vector<config::DictionaryEntry>> {
      return std::vector<config::DictionaryEntry>{};
    };
    state = config::AppState::create(std::move(init));
    app.manage(state);
    // The first callback counts how often the window is shown; the second just reports success.
    app.manage(std::make_shared<AgentLogWindow>(AgentLogWindow{[this] {
                                                                 ++log_window_shows;
                                                                 return ok_status();
                                                               },
                                                               [] { return ok_status(); }}));
    // The tool counts of 1 checked in the log and in the record's snapshot rest on this single
    // registration.
    registry->register_tool(std::make_shared<ProbeTool>(state, seen));
  }

  // Copies the configuration, changes one switch and puts the whole copy back, so the other
  // settings stay as they were.
  void set_debug_mode(bool on) {
    auto c = state->config_copy();
    c.debug_mode = on;
    state->replace_config(std::move(c));
  }

  // Gives a complete request for the normal loop; tests then change single fields. It carries no
  // cancel token, screenshot or profile unless a test adds one.
  AgentRunRequest request(std::string text) {
    AgentRunRequest r;
    r.request_text = std::move(text);
    r.model = "deepseek-chat";
    r.provider = "deepseek";
    r.endpoint = peer.url("/v1");
    // A distinctive text, so that a search of the record and the log for it is conclusive.
    r.api_key = "sk-run-secret-4242";
    r.system_prompt = "You are the assistant.";
    r.app = app;
    r.registry = registry;
    auto context = new_tool_context(app);
    EXPECT_TRUE(context.ok());
    // If the context could not be made, the failure is already noted and the request goes on
    // without one.
    if (context) r.tool_context = std::make_shared<ToolContext>(std::move(*context));
    r.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
    // Retry waits end at once, so a run with several failed attempts stays quick.
    r.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    return r;
  }

  // The shell also keeps events with other names, so the list is filtered; the order of arrival is
  // kept.
  std::vector<json> agent_events() const {
    std::vector<json> out;
    for (const auto& e : shell->events())
      if (e.event == "agent-event") out.push_back(e.payload);
    return out;
  }
  std::filesystem::path record_path(const std::string& run_id) const {
    return home.data_dir() / "agent_runs" / (run_id + ".json");
  }
};

TEST_F(RunAgentTest, VoiceRunWithScreenshotFramesOneImageRaisesTheFlagAndLeavesItsRecord) {
  set_debug_mode(true);
  // Two model turns: the first asks for the tool, the second ends the run with text. The counts of
  // two calls, one tool call and two iterations below follow from this.
  peer.script({PeerReply{.body = tool_reply(json{{"n", 1}})},
               PeerReply{.body = testing::ModelPeer::chat_plain_answer("done")}});
  auto rq = request("把这段话翻译成英文");
  rq.screenshot = "QUJDRA==";
  rq.screenshot_path = "screenshots/a.jpg";
  rq.wrap_visual_context = true;
  rq.show_log_window = true;
  auto context = rq.tool_context;
  log::ScopedCapture capture;
  auto out = testing::run_sync(run_agent(std::move(rq)));

  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "done");
  EXPECT_EQ(out->output_mode, AgentOutputMode::paste_at_cursor);
  EXPECT_TRUE(std::regex_match(out->run_id, std::regex("run_[0-9]+_[0-9a-f]{8}"))) << out->run_id;
  EXPECT_EQ(out->screenshot_path, std::optional<std::string>("screenshots/a.jpg"));
  EXPECT_EQ(out->usage.llm_calls, 2u);
  EXPECT_EQ(out->usage.tool_calls, 1u);
  // The length is counted in characters: the request has 9 of them but takes 27 bytes in UTF-8.
  EXPECT_TRUE(capture.contains("[Agent] Registered 1 tools, user input: 9 chars, has_image=true"));
  EXPECT_EQ(log_window_shows, 1);

  // The framed first message carries exactly the one screenshot.
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 0 is the system prompt, so the user's framed message is at index 1.
  const json first = requests[0].json()["messages"][1];
  ASSERT_TRUE(first["content"].is_array());
  int images = 0;
  std::string text;
  for (const auto& part : first["content"]) {
    if (part["type"] == "image_url") ++images;
    if (part["type"] == "text") text += part["text"].get<std::string>();
  }
  EXPECT_EQ(images, 1);
  EXPECT_NE(text.find("Image 1: current screen at the moment the voice key was pressed."), std::string::npos) << text;

  // The flag was up while the tool ran and is down again; the tool saw the run id.
  ASSERT_EQ(seen->agent_running.size(), 1u);
  EXPECT_TRUE(seen->agent_running[0]);
  EXPECT_FALSE(state->agent_running->load());
  EXPECT_EQ(seen->run_ids[0], std::optional<std::string>(out->run_id));

  // Events: task_start first; every event carries the profile and the run id.
  auto events = agent_events();
  ASSERT_FALSE(events.empty());
  // Comparing the dumps rejects extra fields too, not only wrong values.
  EXPECT_EQ(events[0].dump(), json({{"profile", "voice_assistant"},
                                    {"run_id", out->run_id},
                                    {"task", "把这段话翻译成英文"},
                                    {"type", "task_start"}})
                                  .dump());
  for (const auto& e : events) {
    EXPECT_EQ(e["run_id"], out->run_id) << e.dump();
    EXPECT_EQ(e["profile"], "voice_assistant");
  }
  EXPECT_EQ(events.back()["type"], "completed");

  // The record: iterations = assistant messages, the calls, no key.
  auto record = load_agent_run(home.data_dir(), out->run_id);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->iterations, 2u);
  EXPECT_EQ(record->provider, "deepseek");
  EXPECT_EQ(record->model, "deepseek-chat");
  EXPECT_EQ(record->usage, out->usage);
  ASSERT_EQ(record->llm_calls.size(), 2u);
  ASSERT_EQ(record->tool_executions.size(), 1u);
  ASSERT_TRUE(record->config_snapshot);
  EXPECT_EQ(record->config_snapshot->context_image_paths, std::vector<std::string>{"screenshots/a.jpg"});
  EXPECT_EQ(record->config_snapshot->tool_count, 1u);
  EXPECT_TRUE(record->config_snapshot->wrap_visual_context);
  // The raw file is searched instead of the loaded record, so the key would be found in any field,
  // even one the loader ignores.
  const std::string bytes = dovize::testing::read_file_text(record_path(out->run_id));
  EXPECT_EQ(bytes.find("sk-run-secret-4242"), std::string::npos);
  EXPECT_FALSE(capture.contains("sk-run-secret-4242"));
}

TEST_F(RunAgentTest, LearningRunWithoutImagesSendsPlainTextAndLeavesTheFlagAlone) {
  // Debug mode is on as in the voice run, so the log window staying shut is not due to that
  // setting.
  set_debug_mode(true);
  peer.script({PeerReply{.body = tool_reply(json{{"n", 1}})},
               PeerReply{.body = testing::ModelPeer::chat_plain_answer("learned")}});
  auto rq = request("review the day");
  rq.event_profile = AgentEventProfile::veziz_avovaz_learning;
  // A task given explicitly is what the start event shows; the voice run, which sets none, shows
  // the request text there.
  rq.task = "Daily review";
  log::ScopedCapture capture;
  auto out = testing::run_sync(run_agent(std::move(rq)));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->screenshot_path);
  EXPECT_TRUE(capture.contains("has_image=false"));
  EXPECT_EQ(log_window_shows, 0);  // not asked for
  // Without images the content is a plain string and not a list of parts.
  EXPECT_EQ(peer.requests().at(0).json()["messages"][1]["content"], "review the day");
  ASSERT_EQ(seen->agent_running.size(), 1u);
  // Unlike the voice run, this profile must leave the flag down even while its tool is executing.
  EXPECT_FALSE(seen->agent_running[0]);
  auto events = agent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["task"], "Daily review");
  EXPECT_EQ(events[0]["profile"], "veziz_avovaz_learning");
}

TEST_F(RunAgentTest, IterationLimitStillWritesTheRecord) {
  std::vector<PeerReply> replies;
  // Forty turns that each ask for the tool again, so the model never delivers a final text. The
  // record must then hold forty model calls.
  for (int i = 0; i < 40; ++i) replies.push_back(PeerReply{.body = tool_reply(json{{"n", i}})});
  peer.script(std::move(replies));
  auto rq = request("loop forever");
  auto out = testing::run_sync(run_agent(std::move(rq)));
  ASSERT_FALSE(out.ok());
  // Reaching the limit is an error, so there is no outcome and no run id to look the record up
  // with.
  EXPECT_EQ(out.error(), kIterationLimitText);
  EXPECT_FALSE(state->agent_running->load());

  std::vector<std::filesystem::path> files;
  // The record is found by listing the folder instead. The home belongs to this test alone, so
  // exactly one file is expected, and its stem is the run id.
  for (const auto& f : std::filesystem::directory_iterator(home.data_dir() / "agent_runs")) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  auto record = load_agent_run(home.data_dir(), files[0].stem().string());
  ASSERT_TRUE(record.ok()) << record.error();
  std::uint32_t assistants = 0;
  for (const auto& m : record->messages) assistants += m.role == "assistant" ? 1 : 0;
  // Compared with the messages themselves, so the rule holds whatever the number is.
  EXPECT_EQ(record->iterations, assistants);
  EXPECT_EQ(record->llm_calls.size(), 40u);
  bool limit_event = false;
  for (const auto& e : record->runtime_events) limit_event = limit_event || e.event == "max_iterations_reached";
  EXPECT_TRUE(limit_event);
}

// The reply is still given; the outcome names no record, since none was
// written, and says why.
TEST_F(RunAgentTest, UnresolvableDataFolderGivesTheReplyButNoRunId) {
  // The request and its tool context are made while the data folder can still be resolved; only
  // the run itself meets the broken one.
  auto rq = request("hello");
  peer.script({PeerReply{.body = testing::ModelPeer::chat_plain_answer("hi")}});
  testing::TempDir dir;
  // A regular file where a folder is expected: nothing can be created beneath it. The unnamed
  // stream is closed at the end of this statement.
  std::ofstream(dir / "file") << "x";
  // Both variables must point at the file, or the folder could still be derived from the home
  // directory. They are restored before the temporary folder is removed, since they are declared
  // after it.
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "file").string());
  testing::ScopedEnv home_env("HOME", (dir / "file").string());
  log::ScopedCapture capture;
  auto out = testing::run_sync(run_agent(std::move(rq)));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "hi");
  EXPECT_EQ(out->run_id, "");
  ASSERT_TRUE(out->record_error.has_value());
  EXPECT_TRUE(out->record_error->starts_with("run sidecar not persisted: ")) << *out->record_error;
  EXPECT_TRUE(capture.contains("[Agent] Could not resolve config_dir; run sidecar not persisted"));
  // The run must not have fallen back to the isolated home either.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "agent_runs"));
}

TEST_F(RunAgentTest, CodingAgentRouteEndsAtOnceWhenAlreadyCancelled) {
  auto rq = request("write a script");
  // The route is chosen after trimming and without regard to case, while the record checked at the
  // end keeps the provider exactly as given.
  rq.provider = "  CODEX_OAuth ";
  // The token is already set when the run begins, so it has to end before asking any model.
  rq.cancel = std::make_shared<std::atomic<bool>>(true);
  auto out = testing::run_sync(run_agent(std::move(rq)));
  // Cancelling is not an error: the outcome is a success with empty text that is notified and not
  // pasted.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_TRUE(peer.requests().empty());
  auto events = agent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "task_start");
  EXPECT_EQ(events[1]["status"], "cancelled");
  auto record = load_agent_run(home.data_dir(), out->run_id);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->iterations, 0u);
  EXPECT_EQ(record->provider, "  CODEX_OAuth ");
}

// `cancel_agent` while the model holds its answer for 30 s: the run ends
// before the peer answers, as cancelled, with its events and its record.
TEST_F(RunAgentTest, CancelCommandEndsARunWaitingForTheModel) {
  PeerReply held{.body = testing::ModelPeer::chat_plain_answer("too late")};
  // Longer than the 20 s bound checked below, so a run that waited for the answer would fail the
  // test.
  held.delay_before_head = 30s;
  peer.set_default(held);
  commands::CommandTable table;
  register_commands(table, [](const platform::AppHandle&) -> Task<Status> { co_return ok_status(); });
  // Looked up by name, so the test goes through the registered handler and not straight to the
  // function behind it.
  const auto* cancel_command = table.find("cancel_agent");
  ASSERT_NE(cancel_command, nullptr);
  auto rq = request("slow question");
  // The token is also kept in the state, where the command finds it; without this step the command
  // could not reach the run.
  rq.cancel = prepare_cancel_token(state.get());
  // The replaced delay is process-wide, so the previous one is kept and put back after the run.
  auto previous = set_cancel_hide_delay([](std::chrono::milliseconds) -> Task<void> { co_return; });
  std::thread stopper([&] {
    // Waits until the request has reached the peer, so the cancel falls into the model wait and
    // not before it.
    peer.wait_for_requests(1);
    commands::CommandContext context(app, "cancel_agent", "agent-log", commands::Json::object(), kUnlimitedRead);
    EXPECT_TRUE(cancel_command->handler(context).ok());
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = testing::run_sync(run_agent(std::move(rq)));
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the program. The delay is restored here for the same reason.
  stopper.join();
  set_cancel_hide_delay(previous);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->output_mode, AgentOutputMode::notify);
  EXPECT_FALSE(state->agent_running->load());
  std::vector<std::string> kinds;
  for (const auto& e : agent_events())
    kinds.push_back(e["type"] == "status_change" ? "status:" + e["status"].get<std::string>()
                                                 : e["type"].get<std::string>());
  // The command's own status event comes between the run's.
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_start", "iteration_start", "status:thinking", "status:cancelled",
                                             "status:cancelled"}));
  auto record = load_agent_run(home.data_dir(), out->run_id);
  ASSERT_TRUE(record.ok()) << record.error();
  std::vector<std::string> names;
  for (const auto& e : record->runtime_events) names.push_back(e.event);
  EXPECT_EQ(names,
            (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
  // An iteration was started, but no assistant message arrived, and only those are counted.
  EXPECT_EQ(record->iterations, 0u);
}

// A run cancelled while it waits for its model stays cancelled when the
// next run takes a fresh token, and delivers nothing; the next run answers.
TEST_F(RunAgentTest, ARunCancelledWhileTheNextStartsDeliversNothing) {
  PeerReply held{.body = testing::ModelPeer::chat_plain_answer("too late")};
  held.delay_before_head = 30s;
  // Replies go out in order, so the first run must have taken the held one before the second run
  // starts.
  peer.script({held, PeerReply{.body = testing::ModelPeer::chat_plain_answer("second")}});
  auto previous = set_cancel_hide_delay([](std::chrono::milliseconds) -> Task<void> { co_return; });
  auto first_request = request("first");
  // A copy of the token stays here, so it can be examined after the state has moved on to the next
  // one.
  auto first_token = prepare_cancel_token(state.get());
  first_request.cancel = first_token;
  // A placeholder until the thread stores the real outcome; it is read only after the join.
  Result<AgentRunOutcome> first = Error{"not run"};
  std::thread first_run([&] { first = testing::run_sync(run_agent(std::move(first_request))); });
  // Ensures that the first run is waiting for its model, and so has used up the held reply.
  ASSERT_TRUE(peer.wait_for_requests(1));
  cancel_agent_run(app, *state, "cancel_agent");
  auto second_request = request("second");
  // Taken after the cancel. The state must get a new token here and not clear the old one, or the
  // first run would come back to life; the next line checks that.
  second_request.cancel = prepare_cancel_token(state.get());
  EXPECT_TRUE(first_token->load());
  // Runs on this thread while the first run may still be winding down on the other.
  auto second = testing::run_sync(run_agent(std::move(second_request)));
  first_run.join();
  set_cancel_hide_delay(previous);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->text, "");
  EXPECT_EQ(first->output_mode, AgentOutputMode::notify);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->text, "second");
  EXPECT_EQ(second->output_mode, AgentOutputMode::paste_at_cursor);
}

// The record of a run whose first call needed four attempts: every attempt
// with its number and status, the tools' statuses, the runtime events,
// iterations = assistant messages, and no key anywhere.
TEST_F(RunAgentTest, RecordKeepsEveryAttemptAndToolStatus) {
  PeerReply busy;
  busy.status = 503;
  busy.body = "busy";
  // Names a tool that is not registered. The call must be recorded as an error, and the run goes
  // on to another model turn.
  json missing_call = {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "nope"}, {"arguments", "{}"}}}};
  json missing = {
      {"choices", json::array({{{"message", {{"role", "assistant"}, {"tool_calls", json::array({missing_call})}}}}})}};
  // Six replies for three iterations: three refusals and a tool call for the first, the unknown
  // tool for the second, the final text for the third.
  peer.script({busy, busy, busy, PeerReply{.body = tool_reply(json{{"n", 1}})}, PeerReply{.body = missing.dump()},
               PeerReply{.body = testing::ModelPeer::chat_plain_answer("done")}});
  log::ScopedCapture capture;
  auto out = testing::run_sync(run_agent(request("try hard")));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->text, "done");
  auto record = load_agent_run(home.data_dir(), out->run_id);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->iterations, 3u);
  std::uint32_t assistants = 0;
  for (const auto& m : record->messages) assistants += m.role == "assistant" ? 1 : 0;
  EXPECT_EQ(assistants, 3u);
  std::vector<std::tuple<std::optional<std::uint32_t>, std::uint32_t, std::optional<std::uint16_t>>> attempts;
  for (const auto& c : record->llm_calls) attempts.emplace_back(c.iteration, c.attempt, c.status);
  using A = std::tuple<std::optional<std::uint32_t>, std::uint32_t, std::optional<std::uint16_t>>;
  // Iteration, attempt and status: the attempt number starts again at 1 with each iteration, and
  // only the first needed more than one.
  EXPECT_EQ(attempts,
            (std::vector<A>{{1u, 1u, 503}, {1u, 2u, 503}, {1u, 3u, 503}, {1u, 4u, 200}, {2u, 1u, 200}, {3u, 1u, 200}}));
  ASSERT_EQ(record->tool_executions.size(), 2u);
  EXPECT_EQ(record->tool_executions[0].tool_name, "probe");
  EXPECT_EQ(record->tool_executions[0].status, "ok");
  EXPECT_EQ(record->tool_executions[1].tool_name, "nope");
  EXPECT_EQ(record->tool_executions[1].status, "error");
  std::vector<std::string> names;
  for (const auto& e : record->runtime_events) names.push_back(e.event);
  // Three starts for six model calls, because a retry stays within its iteration.
  EXPECT_EQ(names,
            (std::vector<std::string>{"iteration_start", "iteration_start", "iteration_start", "final_delivery"}));
  const std::string bytes = testing::read_file_text(record_path(out->run_id));
  EXPECT_EQ(bytes.find("sk-run-secret-4242"), std::string::npos);
  EXPECT_FALSE(capture.contains("sk-run-secret-4242"));
}

TEST(AgentErrorUserMessage, MemberTableAndClassifier) {
  // For the member service the raw error is replaced by a fixed sentence chosen from the codes and
  // words in it. Status 504 and "upstream_timeout" lead to the same one, and unknown text gets the
  // general sentence.
  const std::pair<std::string, std::string> member[] = {
      {"HTTP 429: RATE_LIMIT_EXCEEDED", "Too many requests. Please try again later."},
      {"Agent LLM returned 504", "The model response timed out. Please try again later."},
      {"upstream_timeout", "The model response timed out. Please try again later."},
      {"status 502 upstream_error", "The model service is temporarily unavailable. Please try again later."},
      {"something else", "The member model is temporarily unavailable. Please try again later."},
  };
  for (const auto& [error, text] : member) EXPECT_EQ(agent_error_user_message("dovize_member", error), text) << error;
  // For another provider the error is passed on, only trimmed of surrounding blanks.
  EXPECT_EQ(agent_error_user_message("openai", "  Agent LLM returned 401: bad key  "),
            "Agent LLM returned 401: bad key");
}

}  // namespace
}  // namespace dovize::agent
