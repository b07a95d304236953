// The registry with stub tools on a fake clock: lookup, the rate window,
// timing, cleaning, caps and truncation, the definitions and the catalogue.
#include "agent/tool_api.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tool_context.hpp"
#include "agent/tool_schema.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/temp_dir.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StubTool final : public Tool {
 public:
  StubTool(std::string name, std::string output, FakeClock* clock = nullptr, std::string description = "stub")
      : name_(std::move(name)), output_(std::move(output)), clock_(clock), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  ToolDefinition definition() const override { return {name_, description_, json{{"type", "object"}}}; }
  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    ++calls;
    if (clock_ != nullptr) clock_->advance(1500ms + 999us);
    if (arguments.value("fail", false)) co_return err("tool refused");
    ToolResult r;
    r.title = name_;
    r.output = output_;
    r.truncated = arguments.value("truncated", false);
    co_return r;
  }
  mutable int calls = 0;

 private:
  std::string name_, output_;
  FakeClock* clock_;
  std::string description_;
};

class Registry : public ::testing::Test {
 protected:
  Registry() {
    clock.advance(24h);  // a monotonic clock far from its origin
    registry = std::make_shared<ToolRegistry>(clock);
  }
  Result<ToolResult> call(const std::string& name, json args = json::object()) {
    auto r = runtime.spawn(execute_tool(registry, name, std::move(args), nullptr)).join(10s);
    if (!r) return err("<no answer>");
    if (!r->ok()) return err("<task: " + r->error() + ">");
    return std::move(**r);
  }
  std::shared_ptr<StubTool> add(std::string name, std::string output, bool timed = false) {
    auto tool = std::make_shared<StubTool>(std::move(name), std::move(output), timed ? &clock : nullptr);
    registry->register_tool(tool);
    return tool;
  }

  FakeClock clock;
  Runtime runtime{1};
  std::shared_ptr<ToolRegistry> registry;
};

TEST_F(Registry, RateWindowTakesSlotsOnlyForKnownToolsThatRan) {
  auto echo = add("echo", "hi");
  add("bad", "x");
  EXPECT_EQ(call("Read_File").error(), "Unknown tool: Read_File");
  EXPECT_EQ(call("bad", {{"fail", true}}).error(), "tool refused");  // keeps its slot
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(call("echo").ok()) << i;
  clock.advance(10s);
  ASSERT_TRUE(call("echo").ok());  // the 50th
  const std::string refusal = "Rate limit: 50 tool calls in 600 seconds (max 50). Please slow down.";
  EXPECT_EQ(call("echo").error(), refusal);
  EXPECT_EQ(call("unknown").error(), "Unknown tool: unknown");
  EXPECT_EQ(echo->calls, 49);
  clock.advance(590s);  // the 49 oldest are now exactly 600 s old: no longer inside
  ASSERT_TRUE(call("echo").ok());
  EXPECT_EQ(echo->calls, 50);
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(call("echo").ok()) << i;
  EXPECT_EQ(call("echo").error(), refusal);  // the refused calls never took a slot
}

TEST_F(Registry, DurationLogLineAndErrorsWithoutLog) {
  add("timed", "out", true);
  log::ScopedCapture logs;
  auto r = call("timed");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->duration_ms, 1500u);
  EXPECT_TRUE(logs.contains("[Tool] timed finished in 1500ms"));
  auto failed = call("timed", {{"fail", true}});
  EXPECT_EQ(failed.error(), "tool refused");
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(Registry, DefinitionsInFirstRegistrationOrderAfterAReplace) {
  add("a", "1");
  add("b", "2");
  registry->register_tool(std::make_shared<StubTool>("a", "new", nullptr, "second a"));
  const auto defs = registry->definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "a");
  EXPECT_EQ(defs[0].description, "second a");
  EXPECT_EQ(defs[1].name, "b");
  EXPECT_EQ(call("a")->output, "new");
  EXPECT_EQ(tool_definitions_json(defs).dump(),
            R"([{"function":{"description":"second a","name":"a","parameters":{"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"stub","name":"b","parameters":{"type":"object"}},"type":"function"}])");
}

// `n` characters of `unit`, a space after every ninth (so no line is "binary").
std::string spaced_text(std::size_t n, std::string_view unit = "x") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 9)
      out += ' ';
    else
      out += unit;
  }
  return out;
}

TEST_F(Registry, CapsCountCharactersAndSpareReadersThatPagedThemselves) {
  const std::string cjk = spaced_text(16000, "中");
  add("exact", spaced_text(16000));
  add("over", spaced_text(16001));
  add("cjk", cjk);
  add("read_file", spaced_text(30000));
  auto exact = call("exact");
  EXPECT_EQ(exact->output.size(), 16000u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_TRUE(call("exact", {{"truncated", true}})->truncated);  // as the tool set it
  auto over = call("over");
  EXPECT_TRUE(over->truncated);
  EXPECT_LE(unicode::code_point_count(over->output), 16000u);
  EXPECT_TRUE(over->output.ends_with("\n\n(Output truncated: 16001 → 16000 chars)"));
  auto wide = call("cjk");
  EXPECT_EQ(wide->output, cjk);
  EXPECT_FALSE(wide->truncated);
  auto paged = call("read_file", {{"truncated", true}});
  EXPECT_EQ(paged->output, spaced_text(30000));
  auto unpaged = call("read_file");
  EXPECT_TRUE(unpaged->truncated);
  EXPECT_TRUE(unpaged->output.ends_with("(Output truncated: 30000 → 24000 chars)"));
  EXPECT_LE(unicode::code_point_count(unpaged->output), 24000u);
}

TEST_F(Registry, CleaningSparesTheReaders) {
  const std::string uri = "data:image/png;base64," + std::string(200, 'A');
  const std::string short_uri = "data:image/png;base64," + std::string(199, 'A');
  const std::string long_line = std::string(2500, 'm');
  const std::string spaced = std::string(1250, 'm') + " " + std::string(1249, 'm');
  const std::string text = "img " + uri + " end\r\n" + long_line + "\n" + spaced + "\n" + short_uri + "\n";
  add("shell", text);
  add("read_file", text);
  EXPECT_EQ(call("shell")->output, "img [base64 data removed] end\r\n[long binary/minified line removed]\n" + spaced +
                                       "\n" + short_uri + "\n");
  EXPECT_EQ(call("read_file")->output, text);
  EXPECT_EQ(clean_tool_output("plain\r\n\n"), "plain\r\n\n");
  EXPECT_EQ(clean_tool_output(std::string(2001, 'z') + "\r"), "[long binary/minified line removed]");
}

TEST(ToolOutput, TruncationForms) {
  // An important end: head, marker, at most 4000 tail characters, the note.
  std::string shell;
  for (int i = 0; shell.size() < 49950; ++i) shell += "line " + std::to_string(i % 10) + " of output\n";
  shell.resize(49950);
  shell += std::string(45, 't') + "Error";
  ASSERT_EQ(shell.size(), 50000u);
  const std::string cut = truncate_tool_output(shell, 16000);
  const std::string marker = "\n\n⚠️ [... middle content omitted — showing head and tail ...]\n\n";
  EXPECT_EQ(unicode::code_point_count(marker), 63u);
  const auto at = cut.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(cut.ends_with("Error\n\n(Output truncated: 50000 → 16000 chars)"));
  EXPECT_LE(unicode::code_point_count(cut), 16000u);
  const std::string note = "\n\n(Output truncated: 50000 → 16000 chars)";
  const std::string tail = cut.substr(at + marker.size(), cut.size() - at - marker.size() - note.size());
  EXPECT_LE(unicode::code_point_count(tail), 4000u);
  EXPECT_TRUE(shell.ends_with(tail));
  EXPECT_EQ(shell.find(cut.substr(0, at)), 0u);
  EXPECT_EQ(cut.find(marker, at + 1), std::string::npos);

  // A plain end: the head only.
  const std::string plain(50000, 'p');
  const std::string head_only = truncate_tool_output(plain, 16000);
  EXPECT_EQ(head_only, std::string(15959, 'p') + "\n\n(Output truncated: 50000 → 16000 chars)");
  // A head cut back to a late line feed.
  const std::string lines = std::string(9000, 'a') + "\n" + std::string(41000, 'b');
  EXPECT_EQ(truncate_tool_output(lines, 10000), std::string(9000, 'a') + "\n\n(Output truncated: 50001 → 10000 chars)");
  // A limit below the note: only the note.
  EXPECT_EQ(truncate_tool_output("abcdef", 3), "\n\n(Output truncated: 6 → 3 chars)");
}

TEST(ToolOutput, LimitsForModels) {
  struct Case {
    const char* model;
    std::size_t general, reading;
    const char* log;
  } cases[] = {
      {"gpt-4", 9830, 24000,
       "[ToolRegistry] Model 'gpt-4' context=8K → max_output_chars=9830, read_file_max_output_chars=24000"},
      {"gpt-4o", 16000, 80000, "context=128K → max_output_chars=16000, read_file_max_output_chars=80000"},
      {"claude-3-opus", 16000, 120000, "context=200K"},
      {"llama", 16000, 24000, "context=32K"},
  };
  for (const auto& c : cases) {
    ToolRegistry r;
    log::ScopedCapture logs;
    r.configure_output_limits(c.model);
    EXPECT_EQ(r.max_output_chars(), c.general) << c.model;
    EXPECT_EQ(r.read_file_max_output_chars(), c.reading) << c.model;
    EXPECT_TRUE(logs.contains(c.log)) << c.model;
  }
}

TEST(ToolCatalogue, VoiceRegistryInTableOrder) {
  for (const char* name : {"plan", "read_file", "shell", kRecentContextToolName.data()})
    register_tool_factory(name, [n = std::string(name)] { return std::make_shared<StubTool>(n, ""); });
  auto registry = build_voice_agent_registry();
  EXPECT_EQ(registry->names(), (std::vector<std::string>{"read_file", "shell", "plan"}));
  add_recent_context_tool(*registry);
  EXPECT_EQ(registry->names().back(), "load_latest_veziz_avovaz_segment_context");
  EXPECT_EQ(voice_agent_tool_names().size(), 12u);
}

}  // namespace
}  // namespace dovize::agent

// ---- the tool context -----------------------------------------------------------
namespace dovize::agent {
namespace {

TEST(ToolContextTest, DefaultsAndIndependentSharedMembers) {
  testing::IsolatedHome home;
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  auto first = new_tool_context(app);
  auto second = new_tool_context(app);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->data_dir, home.data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  EXPECT_EQ(first->app.shell_ptr(), shell);
  EXPECT_FALSE(first->user_request);
  EXPECT_FALSE(first->veziz_avovaz_anchor);
  EXPECT_EQ(first->read_file_max_output_chars, 24000u);
  EXPECT_TRUE(first->screenshot_enabled);
  EXPECT_FALSE(first->shell_lock_enabled);
  EXPECT_FALSE(first->voice_assistant_run);
  EXPECT_TRUE(first->screenshot_prefetch->empty());
  EXPECT_EQ(user_request_text(*first), "");

  // A copy shares the slot, flag and ledger; another context does not.
  ToolContext copy = *first;
  copy.enabled_skill_loaded->store(true);
  copy.attachment_evidence_ledger->insert(AttachmentEvidence{{"att_1", "a.png", "image/png", "image", 3}, "", ""});
  copy.screenshot_prefetch->put(PendingScreenCapture{});
  EXPECT_TRUE(first->enabled_skill_loaded->load());
  EXPECT_TRUE(first->attachment_evidence_ledger->find("att_1"));
  EXPECT_FALSE(first->screenshot_prefetch->empty());
  EXPECT_FALSE(second->enabled_skill_loaded->load());
  EXPECT_FALSE(second->attachment_evidence_ledger->find("att_1"));
  EXPECT_TRUE(second->screenshot_prefetch->empty());

  // The slot hands its capture out once.
  EXPECT_TRUE(first->screenshot_prefetch->take());
  EXPECT_FALSE(copy.screenshot_prefetch->take());
}

TEST(ToolContextTest, UncreatableDataFolderGivesItsError) {
  testing::TempDir dir;
  // A file where the folder's parent should be.
  std::ofstream(dir / "blocked") << "x";
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "blocked").string());
  auto context = new_tool_context(platform::AppHandle(std::make_shared<platform::HeadlessShell>()));
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().rfind("Failed to create config directory: ", 0), 0u) << context.error();
}

TEST(ToolContextTest, ReadBudgetFollowsTheWindow) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 24000},      {127999, 24000},  {128000, 80000},
                                                         {199999, 80000}, {200000, 120000}, {1000000, 120000}};
  for (auto [window, budget] : cases) EXPECT_EQ(read_char_budget_for_window(window), budget) << window;
}

}  // namespace
}  // namespace dovize::agent

// ---- parameter schemas ----------------------------------------------------------
namespace dovize::agent {
namespace {

TEST(ToolSchemaTest, JsonValuesLeaveAbsentFieldsOutAndSortProperties) {
  EXPECT_EQ(tool_definition_json(ToolParameterSchema::integer("Inclusive start timestamp in ms.")).dump(),
            R"({"description":"Inclusive start timestamp in ms.","type":"integer"})");
  EXPECT_EQ(tool_definition_json(ToolParameterSchema::number("Optional audit confidence 0-1.")).dump(),
            R"({"description":"Optional audit confidence 0-1.","type":"number"})");

  ToolParameterSchema mode;
  mode.type = "string";
  mode.enum_values = std::vector<std::string>{"a", "b"};
  ToolParameterSchema list;
  list.type = "array";
  list.items = std::make_shared<ToolParameterSchema>(mode);
  ToolParameterSchema flag;
  flag.type = "boolean";
  flag.default_value = nlohmann::json(false);
  ToolParameterSchema object;
  object.type = "object";
  object.description = "args";
  object.required = std::vector<std::string>{"beta"};
  object.properties.emplace();
  object.properties->emplace("beta", flag);
  object.properties->emplace("alpha", list);
  EXPECT_EQ(tool_definition_json(mode).dump(), R"({"enum":["a","b"],"type":"string"})");
  EXPECT_EQ(
      tool_definition_json(object).dump(),
      R"({"description":"args","properties":{"alpha":{"items":{"enum":["a","b"],"type":"string"},"type":"array"},)"
      R"("beta":{"default":false,"type":"boolean"}},"required":["beta"],"type":"object"})");
}

}  // namespace
}  // namespace dovize::agent
