// Drives the real back end through `dovize-headless --ipc-stdio`.
#include "app/logging.hpp"
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "webui/permissions.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::TempDir;

// A private directory tree for one child run or several. Settings live in config/Dovize under the
// temporary directory, with logs in its logs subfolder, so two Home objects never see each other's
// state, while runs that share one Home do build on what the earlier run left on disk.
struct Home {
  TempDir dir;
  fs::path config_home() const { return dir / "config"; }
  fs::path data_dir() const { return dir / "config" / "Dovize"; }
  // Creates the config and home roots but leaves config/Dovize out. A program started on a fresh
  // Home therefore meets a true first start with no settings file and no data folder.
  Home() {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
  }
  // Call it before starting the child: the settings are read during start-up. The text is written
  // as it stands, so tests can also pass broken or partial JSON.
  void write_config(const std::string& text) const {
    fs::create_directories(data_dir());
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before a child can open the file.
    std::ofstream(data_dir() / "config.json") << text;
  }
  // Both XDG_CONFIG_HOME and HOME point into the temporary tree, which is what makes data_dir(),
  // logs() and the autostart path match the places the child writes to. The map is returned by
  // value, so a test may change its copy, for example to redirect the sound server, without
  // affecting later runs.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", config_home().string()},
            {"HOME", (dir / "home").string()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  // Every log file's text (the run may cross midnight UTC).
  std::string logs() const {
    std::string all;
    std::error_code ec;
    // With the error_code overload a missing folder yields false instead of an exception, so a run
    // with file logging off gives an empty string here.
    if (!fs::is_directory(data_dir() / "logs", ec)) return all;
    for (const auto& e : fs::directory_iterator(data_dir() / "logs")) all += testing::read_file_text(e.path());
    return all;
  }
};

// Runs the child to its end with `input` as its request text. Extra arguments follow the mode
// switch: {"--autostart"} becomes {"--ipc-stdio", "--autostart"}. `args` is taken by value because
// it is modified here.
ChildResult run_headless(const Home& home, const std::string& input, std::vector<std::string> args = {}) {
  args.insert(args.begin(), "--ipc-stdio");
  return testing::run_child(DOVIZE_HEADLESS_PATH, args, input, home.env());
}

// Parses the output lines in order, answers and events mixed. A line that is not JSON is recorded
// as a test failure and skipped, so each test that calls this also checks that nothing but JSON
// reaches standard output.
std::vector<nlohmann::json> json_lines(const ChildResult& r) {
  std::vector<nlohmann::json> out;
  for (const auto& l : r.out_lines()) {
    // The last argument turns exceptions off: bad text comes back as a discarded value, which lets
    // the check below name the offending line and go on with the rest.
    auto j = nlohmann::json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << l;
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// Compares the complete line as text, so key order, spacing and escaping are part of the
// expectation. Use answer_of or json_lines where only the values matter.
bool has_line(const ChildResult& r, const std::string& line) {
  for (const auto& l : r.out_lines())
    if (l == line) return true;
  return false;
}

// The contains test must come first because `j` is const here, and nlohmann's const operator[]
// needs the key to exist; answer lines carry no "event" key.
int count_events(const ChildResult& r, const std::string& event) {
  int n = 0;
  for (const auto& j : json_lines(r))
    if (j.contains("event") && j["event"] == event) ++n;
  return n;
}

// With empty input the child starts up, finds no requests and ends with 0, so what is on disk
// afterwards comes from start-up alone.
TEST(HeadlessIpc, FirstStartWritesTheDefaultSettings) {
  Home home;
  auto r = run_headless(home, "");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The fixture is found relative to the source tree. When the variable is unset, the path is
  // taken from the current directory, so the test must then be started from the source root.
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  const std::string want =
      testing::read_file_text(fs::path(root ? root : ".") / "tests/fixtures/config/default_config.json");
  // Stops before the comparison below, since an empty expected text would match an empty settings
  // file and prove nothing.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(testing::read_file_text(home.data_dir() / "config.json"), want);
  auto logs = home.logs();
  auto created = logs.find("[Config] No config file found, creating default config");
  // The closing blank belongs to the pattern: it ends the version number, so "version=30" would
  // not match.
  auto audit = logs.find("[ConfigAudit] source=startup.default_create outcome=success changes=created version=3 ");
  ASSERT_NE(created, std::string::npos) << logs;
  ASSERT_NE(audit, std::string::npos) << logs;
  // Both values are byte offsets into the joined log text, so a smaller one means the line was
  // written earlier: the notice about the missing file precedes the audit entry for the file's
  // creation.
  EXPECT_LT(created, audit);
}

TEST(HeadlessIpc, AnswersUnknownNamesArgumentErrorsAndEditionInfo) {
  Home home;
  // The log file is named after the date. The name is taken before and after the run, and either
  // one is accepted, because the child may start on one side of midnight and this test end on the
  // other.
  auto before = app::log_file_name(std::chrono::system_clock::now());
  auto r = run_headless(home,
                        "{\"id\":1,\"cmd\":\"GET_CONFIG\",\"args\":{}}\n"
                        "{\"id\":2,\"cmd\":\"log_frontend_config_event\",\"args\":{\"source\":\"app.load_config\"}}\n"
                        "{\"id\":3,\"cmd\":\"get_edition_info\",\"args\":{}}\n"
                        "{\"id\":\"four\",\"cmd\":\"get_microphone_permission_status\"}\n"
                        "not json\n"
                        "{\"id\":6,\"cmd\":\"log_frontend_config_event\",\"args\":{\"source\":\"app.load_config\","
                        "\"event\":\"get_config_failed_using_default\"}}\n");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Command names are matched with their case, so the upper-case spelling is an unknown command.
  // The answer repeats the name as it was sent.
  EXPECT_TRUE(has_line(r, R"({"id":1,"err":"Command GET_CONFIG not found"})")) << r.out;
  EXPECT_TRUE(has_line(r,
                       "{\"id\":2,\"err\":\"invalid args `event` for command `log_frontend_config_event`: command "
                       "log_frontend_config_event missing required key event\"}"))
      << r.out;
  EXPECT_TRUE(has_line(
      r, R"({"id":3,"ok":{"analytics_enabled":true,"app_identifier":"app.dovize.desktop","app_name":"Dovize",)"
         R"("build_flavor":"public","capabilities":{"agent_log_window":false,"agent_trace_viewer":false,"chat":false,)"
         R"("developer_settings":false,"local_codex_runtime":false,"memory_learning_history":false,)"
         R"("screenshot_evidence_debug_labels":false},"darovorurevu_api_enabled":true,"default_locale":"en",)"
         R"("feedback_url":"https://dovize.app/feedback","help_center_url":"https://dovize.app/help",)"
         R"("privacy_url":"https://dovize.app/privacy","terms_url":"https://dovize.app/terms",)"
         R"("website_url":"https://dovize.app"}})"))
      << r.out;
  // The id comes back with the type it was sent with, here a string. The request also has no
  // "args" key, which a command without parameters accepts.
  EXPECT_TRUE(has_line(r, R"({"id":"four","ok":"authorized"})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":6,"ok":null})")) << r.out;
  bool invalid_line = false;
  // A line that cannot be parsed has no usable id, so its error is sent with a null id. The
  // wording is left open here; the nesting test below pins it down.
  for (const auto& j : json_lines(r))
    if (j.contains("id") && j["id"].is_null() && j.contains("err")) invalid_line = true;
  EXPECT_TRUE(invalid_line) << r.out;
  EXPECT_TRUE(has_line(r, R"({"event":"backend-ready","to":"*","payload":null})")) << r.out;
  EXPECT_EQ(count_events(r, "backend-ready"), 1);

  // The daily file carries the start-up lines; only the failed-argument call wrote nothing.
  auto after = app::log_file_name(std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(home.data_dir() / "logs" / before) || fs::exists(home.data_dir() / "logs" / after));
  auto logs = home.logs();
  EXPECT_NE(logs.find("[Logging] File logging enabled"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[App] Dovize v0.7.6 | linux x86_64 | mic=system"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[FrontendConfig] source=app.load_config event=get_config_failed_using_default"),
            std::string::npos);
  // Had request 2 been logged despite its missing key, the entry would end in an empty event
  // value, which is the text searched for here.
  EXPECT_EQ(logs.find("source=app.load_config event=\n"), std::string::npos);
  EXPECT_EQ(logs.find("\x1b["), std::string::npos) << "no colour codes in the file";
  EXPECT_EQ(logs.find("Device monitoring will start on-demand"), std::string::npos) << "DEBUG is filtered";
}

// Request lines are read with the settings reader's rules: a line nested far
// too deep, or holding a lone surrogate escape, is answered with the
// reader's positioned error and the lines after it are still served.
TEST(HeadlessIpc, RequestLinesFollowTheReadersNestingLimit) {
  Home home;
  // One hundred thousand levels go far beyond the limit, so a reader that recursed without a bound
  // would risk exhausting its stack instead of answering.
  const std::string deep(100'000, '[');
  // Worked numbers: the text before the first bracket is 39 characters long and opens two objects,
  // the request and its args. The 126 brackets fill columns 40 to 165 and bring the depth to 2 +
  // 126 = 128. The reader refuses the 128th level, so the error names column 165; in the plain
  // bracket line the 128th level sits at column 128.
  const std::string deep_args =
      "{\"id\":2,\"cmd\":\"get_config\",\"args\":{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}}";
  auto r = run_headless(home, deep + std::string(100'000, ']') + "\n" + deep_args + "\n" +
                                  "{\"id\":3,\"cmd\":\"get_user_id\\udc00\"}\n"
                                  "{\"id\":4,\"cmd\":\"get_microphone_permission_status\"}\n");
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = r.out_lines();
  std::vector<std::string> errors;
  // A request that failed to parse is recognised by its null id at the very start of the line. The
  // vector keeps the output order, so the comparison below also checks that the errors arrive in
  // request order.
  for (const auto& l : lines)
    if (l.rfind("{\"id\":null,", 0) == 0) errors.push_back(l);
  // The extra parentheses around the vector are needed: the preprocessor would otherwise take the
  // commas inside the braces as separators between macro arguments. For the third error, column 27
  // is the backslash of the escape, after 15 characters up to the opening quote and 11 of the
  // name.
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{
          R"({"id":null,"err":"invalid request line: recursion limit exceeded at line 1 column 128"})",
          R"({"id":null,"err":"invalid request line: recursion limit exceeded at line 1 column 165"})",
          R"({"id":null,"err":"invalid request line: lone leading surrogate in hex escape at line 1 column 27"})"}))
      << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":4,"ok":"authorized"})")) << r.out;
}

// The window stays hidden when two conditions meet: silent_start is true and the exact argument
// --autostart is present. The cases drop one condition at a time, then try a different case and an
// "=1" suffix, neither of which counts as the switch.
TEST(HeadlessIpc, SilentAutostartKeepsTheWindowHiddenAndSendsNoReadyEvent) {
  struct Case {
    bool silent;
    std::vector<std::string> args;
    bool ready;
  } cases[] = {
      {true, {"--autostart"}, false}, {false, {"--autostart"}, true},  {true, {}, true},
      {true, {"--AUTOSTART"}, true},  {true, {"--autostart=1"}, true},
  };
  for (const auto& c : cases) {
    Home home;
    // The settings hold a single key. The program must start with such a partial document, which
    // the answered request below confirms.
    home.write_config(std::string("{\"silent_start\":") + (c.silent ? "true" : "false") + "}");
    auto r = run_headless(home, "{\"id\":1,\"cmd\":\"check_accessibility_permission\"}\n", c.args);
    ASSERT_FALSE(r.timed_out);
    std::string label = (c.silent ? "silent " : "") + (c.args.empty() ? std::string("manual") : c.args[0]);
    EXPECT_TRUE(has_line(r, R"({"id":1,"ok":true})")) << label << r.out;
    EXPECT_EQ(count_events(r, "backend-ready"), c.ready ? 1 : 0) << label;
    // The log line and the ready event exclude each other: a run either reports the hidden window
    // or announces readiness. Checking both catches a start that does neither or both.
    bool hidden_line = home.logs().find("Autostart with silent_start enabled: window hidden") != std::string::npos;
    EXPECT_EQ(hidden_line, !c.ready) << label;
  }
}

// File logging is on unless the settings are a valid document that says false. Text that cannot be
// parsed, an array, a value of the wrong type and null all count as no decision, so an unclosed
// document with false in it still gets a log folder.
TEST(HeadlessIpc, LoggingModeFollowsTheSettingsFile) {
  struct Case {
    std::optional<std::string> config;
    bool file_logging;
  } cases[] = {
      {std::nullopt, true},
      {"{\"enable_logging\":false}", false},
      {"{\"enable_logging\":true}", true},
      {"{\"enable_logging\":false", true},  // not valid JSON
      {"[]", true},
      {"{\"enable_logging\":\"no\"}", true},  // not a settings document
      {"{\"enable_logging\":null}", true},
  };
  for (const auto& c : cases) {
    Home home;
    if (c.config) home.write_config(*c.config);
    auto r = run_headless(home, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    auto label = c.config.value_or("no file");
    // The folder itself is the evidence: in console-only mode it must not even be created.
    EXPECT_EQ(fs::exists(home.data_dir() / "logs"), c.file_logging) << label;
    EXPECT_NE(r.err.find(c.file_logging ? "[Logging] File logging enabled" : "[Logging] Console-only logging enabled"),
              std::string::npos)
        << label << r.err;
    // The early read is silent; the start-up hook reports on the file later.
    auto logging_line = r.err.find("[Logging] ");
    // Must be an ASSERT, because with npos the substr below would take the whole error output and
    // search text written after logging began.
    ASSERT_NE(logging_line, std::string::npos);
    EXPECT_EQ(r.err.substr(0, logging_line).find("config.json"), std::string::npos) << label;
  }

  // Console only at start, yet the command creates the folder and opens it.
  Home home;
  home.write_config("{\"enable_logging\":false}");
  auto r = run_headless(home, "{\"id\":1,\"cmd\":\"open_log_dir\",\"args\":{}}\n");
  EXPECT_TRUE(has_line(r, R"({"id":1,"ok":null})")) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "logs"));
  EXPECT_NE(r.err.find("Opening log directory: " + (home.data_dir() / "logs").string()), std::string::npos);
}

// The same made-up credential travels three ways: under two keys of an accepted event and under a
// third key of a request that is refused for its argument type. Both the success path and the
// error path must keep it out of the log files and the error output.
TEST(HeadlessIpc, CredentialsOfAnalyticsAndErrorPathsStayOutOfTheLog) {
  Home home;
  const std::string secret = "sk-live-7f3a9c1e5b";
  auto r = run_headless(
      home,
      "{\"id\":1,\"cmd\":\"send_analytics_event\",\"args\":{\"eventName\":\"setting_enabled\",\"extra\":"
      "{\"api_key\":\"" +
          secret + "\",\"authorization\":\"Bearer " + secret +
          "\"}}}\n"
          "{\"id\":2,\"cmd\":\"send_analytics_event\",\"args\":{\"eventName\":7,\"extra\":{\"password\":\"" +
          secret +
          "\"}}}\n"
          "{\"id\":3,\"cmd\":\"send_analytics_event\",\"args\":{\"eventName\":\"no_extra\"}}\n"
          "{\"id\":4,\"cmd\":\"send_analytics_event\",\"args\":{\"eventName\":\"null_extra\",\"extra\":null}}\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(has_line(r, R"({"id":1,"ok":null})")) << r.out;
  // The message quotes the offending value 7 but nothing else from the arguments, so the password
  // sent beside it is not repeated.
  EXPECT_TRUE(has_line(r,
                       "{\"id\":2,\"err\":\"invalid args `eventName` for command `send_analytics_event`: invalid "
                       "type: integer `7`, expected a string\"}"))
      << r.out;
  // A missing "extra" and an explicit null are both accepted, so the parameter is optional in
  // either form.
  EXPECT_TRUE(has_line(r, R"({"id":3,"ok":null})"));
  EXPECT_TRUE(has_line(r, R"({"id":4,"ok":null})"));
  // Without an analytics client the page hears of the missing user id.
  EXPECT_TRUE(has_line(
      r,
      R"({"event":"analytics-failed","to":"*","payload":{"event_name":"setting_enabled","error":"missing_user_id"}})"))
      << r.out;
  auto logs = home.logs();
  // This proves that the event reached the logging code. Without it, the search for the credential
  // below would also pass if nothing had been logged at all.
  EXPECT_NE(logs.find("Skip analytics event 'setting_enabled' due to missing user_id"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
  EXPECT_EQ(r.err.find(secret), std::string::npos);
}

// An emitted event produces two lines: the event itself, addressed to all with its payload
// unchanged, and the null answer to the request. Request 4 leaves out the event name and must fail
// on that argument, which shows it got past the access check.
TEST(HeadlessIpc, ShellPluginCommandsPassTheAccessCheck) {
  Home home;
  auto r = run_headless(home,
                        "{\"id\":1,\"cmd\":\"plugin:app|version\"}\n"
                        "{\"id\":2,\"cmd\":\"plugin:event|emit\",\"args\":{\"event\":\"theme-changed\","
                        "\"payload\":{\"theme\":\"dark\"}}}\n"
                        "{\"id\":3,\"cmd\":\"plugin:clipboard-manager|read_text\"}\n"
                        "{\"id\":4,\"cmd\":\"plugin:event|emit\",\"args\":{}}\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(has_line(r, R"({"id":1,"ok":"0.7.6"})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"event":"theme-changed","to":"*","payload":{"theme":"dark"}})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":2,"ok":null})")) << r.out;
  bool refused = false, missing = false;
  for (const auto& j : json_lines(r)) {
    // Event lines have no id, so the default of null stands in for it and never equals a number.
    // This avoids an exception or an inserted key.
    if (j.value("id", nlohmann::json()) == 3 && j.contains("err")) refused = true;
    if (j.value("id", nlohmann::json()) == 4 && j.contains("err") &&
        j["err"].get<std::string>().find("missing required key event") != std::string::npos)
      missing = true;
  }
  EXPECT_TRUE(refused) << "clipboard reading is refused everywhere: " << r.out;
  EXPECT_TRUE(missing) << r.out;
}

// The answer line of request `id`.
std::optional<nlohmann::json> answer_of(const ChildResult& r, const nlohmann::json& id) {
  for (const auto& j : json_lines(r))
    if (j.contains("id") && j["id"] == id && (j.contains("ok") || j.contains("err"))) return j;
  return std::nullopt;
}

// Builds one request with its line end. dump() without an indent writes a single line and escapes
// line breaks inside strings, so no argument can split a request in two.
std::string request_line(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// Every plugin command that the access table admits for the main window is
// answered by the shell: a value, or an error of its own, never "not found".
TEST(HeadlessIpc, EveryPluginCommandOfTheMainWindowAnswers) {
  Home home;
  using J = nlohmann::json;
  // Arguments for commands that need some; a command missing here is sent an empty object. The
  // image is one pixel, hence the four rgba bytes. The requests with rid 1 refer to a resource
  // made earlier in the same session, so their results depend on the order in which the access
  // table lists the commands.
  const std::map<std::string, J> args = {
      {"plugin:event|emit", {{"event", "x"}}},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "x"}}},
      {"plugin:event|listen", {{"event", "x"}, {"handler", 1}}},
      {"plugin:event|unlisten", {{"event", "x"}, {"eventId", 1}}},
      {"plugin:app|register_listener", {{"event", "x"}, {"handler", 1}}},
      {"plugin:app|remove_listener", {{"event", "x"}, {"handler", 1}}},
      {"plugin:image|new", {{"rgba", {1, 2, 3, 255}}, {"width", 1}, {"height", 1}}},
      {"plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}},
      {"plugin:image|from_path", {{"path", "/nonexistent/icon.png"}}},
      {"plugin:image|rgba", {{"rid", 1}}},
      {"plugin:image|size", {{"rid", 1}}},
      {"plugin:resources|close", {{"rid", 1}}},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}},
      {"plugin:path|dirname", {{"path", "/a/b.txt"}}},
      {"plugin:path|extname", {{"path", "/a/b.txt"}}},
      {"plugin:path|is_absolute", {{"path", "/a"}}},
      {"plugin:path|join", {{"paths", {"a", "b"}}}},
      {"plugin:path|normalize", {{"path", "a/./b/../c"}}},
      {"plugin:path|resolve", {{"paths", {"/x", "y"}}}},
      {"plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "models"}}},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}},
      {"plugin:webview|create_webview_window", {{"options", {{"label", "extra"}, {"url", "index.html"}}}}},
      {"plugin:opener|open_url", {{"url", "https://dovize.app/help"}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", (home.dir / "home").string()}}},
      {"plugin:shell|open", {{"path", "mailto:help@dovize.app"}}},
  };
  // The list comes from the access table linked into this test, not from the child, so a command
  // admitted there but not handled by the shell shows up as a failure.
  const auto commands = webui::access_gate().commands_for("main");
  // The exact count makes any change of the table visible. Whoever admits a new command has to
  // update the number and decide whether it needs an entry in the arguments above.
  ASSERT_EQ(commands.size(), 109u);
  std::string input;
  std::vector<std::string> sent;
  for (const auto& cmd : commands) {
    if (cmd.starts_with("plugin:process|")) continue;  // they end the process (below)
    auto it = args.find(cmd);
    // The id is the position the command is about to take in `sent`, so it must be computed before
    // the push_back. The loops below rely on this to get from an answer back to its command.
    input += request_line(static_cast<int>(sent.size()), cmd, it == args.end() ? J::object() : it->second);
    sent.push_back(cmd);
  }
  auto r = run_headless(home, input);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto a = answer_of(r, static_cast<int>(i));
    ASSERT_TRUE(a) << sent[i] << " got no answer";
    // An error is acceptable as such, since many requests are sent without useful arguments. What
    // may not appear is a text saying that the command is unknown or refused by the access check.
    if (a->contains("err")) {
      const auto text = (*a)["err"].get<std::string>();
      EXPECT_EQ(text.find("not found"), std::string::npos) << sent[i] << ": " << text;
      EXPECT_EQ(text.find("not allowed on window"), std::string::npos) << sent[i] << ": " << text;
    }
  }
  // Looks up a command's result through its position in `sent`. An unknown command gives the
  // position one past the end, which no request used, so it yields the "<error>" marker just like
  // a failed one and the comparison fails with a readable text.
  auto value = [&](const std::string& cmd) {
    auto pos = std::find(sent.begin(), sent.end(), cmd) - sent.begin();
    auto a = answer_of(r, static_cast<int>(pos));
    return a && a->contains("ok") ? (*a)["ok"] : J("<error>");
  };
  EXPECT_EQ(value("plugin:app|name"), "Dovize");
  EXPECT_EQ(value("plugin:app|identifier"), "app.dovize.desktop");
  EXPECT_EQ(value("plugin:path|basename"), "b.txt");
  EXPECT_EQ(value("plugin:path|dirname"), "/a");
  EXPECT_EQ(value("plugin:path|extname"), "txt");
  EXPECT_EQ(value("plugin:path|join"), "a/b");
  // "a/./b/../c" loses the "." first, then "b" together with the ".." behind it, which leaves
  // "a/c".
  EXPECT_EQ(value("plugin:path|normalize"), "a/c");
  EXPECT_EQ(value("plugin:path|resolve"), "/x/y");
  // The appConfig directory resolves to the program's own data folder, config/Dovize, and not to a
  // folder named after the application identifier.
  EXPECT_EQ(value("plugin:path|resolve_directory"), (home.data_dir() / "models").string());
  EXPECT_EQ(value("plugin:image|size"), (J{{"width", 1}, {"height", 1}}));
  EXPECT_EQ(value("plugin:window|title"), "Dovize");
  EXPECT_EQ(value("plugin:window|is_resizable"), true);
  EXPECT_EQ(value("plugin:window|is_decorated"), false);
  EXPECT_EQ(value("plugin:window|inner_size"), (J{{"width", 1200}, {"height", 780}}));
  // "extra" is in the list because the create_webview_window request of this same session made it;
  // the other five exist without any request.
  EXPECT_EQ(value("plugin:window|get_all_windows"),
            (J{"agent-log", "extra", "main", "notification", "overlay", "tray-menu"}));
  EXPECT_EQ(value("plugin:window|primary_monitor")["workArea"]["size"], (J{{"width", 1920}, {"height", 1040}}));
}

// The requests run in order within one session and build on each other: is_enabled is asked before
// and after enable, and is_maximized after maximize and again after the toggle, which turns true
// back into false.
TEST(HeadlessIpc, AutostartWindowOperationsAndOpenerScopes) {
  Home home;
  auto r = run_headless(
      home,
      request_line(1, "plugin:autostart|is_enabled") + request_line(2, "plugin:autostart|enable") +
          request_line(3, "plugin:autostart|is_enabled") +
          request_line(4, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}) +
          request_line(5, "plugin:shell|open", {{"path", "ftp://example.com/x"}}) +
          request_line(6, "plugin:opener|open_url", {{"url", "https://dovize.app/help"}}) +
          request_line(7, "plugin:window|minimize") + request_line(8, "plugin:window|is_minimized") +
          request_line(9, "plugin:window|maximize") + request_line(10, "plugin:window|is_maximized") +
          request_line(11, "plugin:window|internal_toggle_maximize") + request_line(12, "plugin:window|is_maximized") +
          request_line(13, "plugin:window|start_dragging") +
          request_line(14, "plugin:window|set_position", {{"x", 5}, {"y", 5}}) +
          request_line(15, "plugin:window|hide", {{"label", "overlay"}}) + request_line(16, "hide_agent_log_window") +
          request_line(17, "get_user_id") + request_line(18, "get_user_id") + request_line(19, "plugin:menu|new") +
          request_line(20, "plugin:clipboard-manager|read_text") +
          request_line(21, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "copy"}, {"text", "Copy"}}}}) +
          request_line(22, "plugin:menu|set_as_window_menu", {{"rid", 1}}));
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r, R"({"id":1,"ok":false})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":2,"ok":null})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":3,"ok":true})")) << r.out;
  // Enabling must leave a desktop entry on disk that starts the program with --autostart, the
  // switch that the silent start depends on.
  const std::string entry = testing::read_file_text(home.config_home() / "autostart" / "dovize.desktop");
  EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;
  // Both openers refuse by scheme, each with its own wording: file: is not opened as a URL and
  // ftp: is not opened by the shell command, while the https help page is accepted.
  EXPECT_TRUE(has_line(r, R"({"id":4,"err":"Not allowed to open url file:///etc/passwd"})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":5,"err":"Not allowed to open path ftp://example.com/x"})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":6,"ok":null})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":8,"ok":true})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":10,"ok":true})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":12,"ok":false})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":13,"ok":null})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":14,"err":"command plugin:window|set_position not allowed on window main"})"))
      << r.out;
  // A different refusal from the one above: here the message names the target window, not the
  // command. A page may hide itself but not another window.
  EXPECT_TRUE(has_line(r, R"({"id":15,"err":"window main may not act on window overlay"})")) << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":16,"ok":null})")) << r.out;
  auto first = answer_of(r, 17), second = answer_of(r, 18);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)["ok"].is_string()) << first->dump();
  // The id is created on first use and then kept: the text has 36 characters, and the second
  // request must return the same one.
  EXPECT_EQ((*first)["ok"].get<std::string>().size(), 36u);
  EXPECT_EQ((*first)["ok"], (*second)["ok"]);
  EXPECT_TRUE(has_line(
      r,
      R"({"id":19,"err":"invalid args `kind` for command `plugin:menu|new`: command plugin:menu|new missing required key kind"})"))
      << r.out;
  auto made = answer_of(r, 21);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)["ok"].is_array()) << made->dump();
  // The answer to a new menu item is an array, with the item's id as its second element.
  EXPECT_EQ((*made)["ok"][1], "copy");
  EXPECT_TRUE(has_line(
      r,
      R"({"id":22,"err":"Menu bars are not available on Linux: the application's windows show only their pages, and menus pop up over them"})"))
      << r.out;
  EXPECT_TRUE(has_line(r, R"({"id":20,"err":"command plugin:clipboard-manager|read_text not allowed on window main"})"))
      << r.out;
  // A test driver never makes itself the handler of the sign-in links.
  EXPECT_FALSE(fs::exists(home.dir / "home" / ".local/share/applications/dovize-url-handler.desktop"));
}

// "plugin:process|restart" runs the exit steps and starts the same program
// again in place; the new process reads on where the old one stopped.
TEST(HeadlessIpc, ProcessRestartStartsTheProgramAgain) {
  Home home;
  auto r = run_headless(home, request_line(1, "plugin:process|restart"));
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r, R"({"id":1,"ok":null})")) << r.out;
  auto logs = home.logs();
  size_t banners = 0;
  // Counts the start-up banners; each search resumes one character after the last hit. Two are
  // expected, one for each process. A restarted process that read the restart request again would
  // add further banners.
  for (auto at = logs.find("[App] Dovize v0.7.6 |"); at != std::string::npos;
       at = logs.find("[App] Dovize v0.7.6 |", at + 1))
    ++banners;
  EXPECT_EQ(banners, 2u) << logs;
  EXPECT_NE(logs.find("[App] Restarting"), std::string::npos) << logs;

  // A second run in the same Home checks the other process command: the requested code 3 becomes
  // the exit code of the child.
  auto exit = run_headless(home, request_line(1, "plugin:process|exit", {{"code", 3}}));
  ASSERT_FALSE(exit.timed_out) << exit.err;
  EXPECT_EQ(exit.exit_code, 3) << exit.err;
}

// SIGTERM ends the process through its exit steps: the window state is
// saved and the process ends with 0.
TEST(HeadlessIpc, TerminationSignalRunsTheExitSteps) {
  // Each signal gets its own Home, so the saved window state and the log line cannot stem from the
  // previous round.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Home home;
    auto env = home.env();
    testing::BackgroundChild child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(child.started());
    // The signal may be sent only once start-up is complete. Sent earlier, it could reach the
    // process before it is ready to handle it.
    ASSERT_TRUE(child.wait_for_out("\"backend-ready\"")) << child.err();
    ::kill(child.pid(), sig);
    // An empty result means there is no ordinary exit code to compare, so it has to be ruled out
    // before the value is read.
    auto code = child.wait_exit();
    ASSERT_TRUE(code) << "ended by the signal itself: " << child.err();
    EXPECT_EQ(*code, 0) << child.err();
    EXPECT_NE(home.logs().find(sig == SIGTERM ? "Received SIGTERM, exiting" : "Received SIGINT, exiting"),
              std::string::npos)
        << home.logs();
    // The window state lies under the application identifier, beside the Dovize folder that holds
    // settings and logs.
    EXPECT_TRUE(fs::exists(home.config_home() / "app.dovize.desktop" / ".window-state.json")) << child.err();
  }
}

TEST(HeadlessIpc, UtilityCommands) {
  Home home;
  // The line ends between requests are ordinary literals, because inside a raw string \n stays two
  // characters. That is just what rulesText needs: the JSON reader turns those two characters into
  // the break between the rules.
  std::string input =
      R"({"id":1,"cmd":"get_test_audio","args":{}})"
      "\n"
      R"({"id":2,"cmd":"test_text_normalization","args":{"testText":"um, I think so.","rulesText":"(um|uh|ah)[,.]? =>\n[.]$ =>"}})"
      "\n"
      R"({"id":3,"cmd":"test_text_normalization","args":{"testText":"   ","rulesText":"a => b"}})"
      "\n"
      R"({"id":4,"cmd":"test_text_normalization","args":{"testText":"x","rulesText":"# c\n[x => y"}})"
      "\n"
      R"({"id":5,"cmd":"is_autostart","args":{}})"
      "\n"
      R"({"id":6,"cmd":"refresh_http_client","args":{}})"
      "\n"
      R"({"id":7,"cmd":"get_test_audio","args":{}})"
      "\n";
  auto r = run_headless(home, input);
  std::map<int, nlohmann::json> answers;
  for (const auto& j : json_lines(r))
    if (j.contains("id")) answers[j["id"].get<int>()] = j;
  // Guards the lookups below: operator[] on the map would quietly insert a null value for a
  // missing id. Seven distinct ids also mean that no request went unanswered.
  ASSERT_EQ(answers.size(), 7u) << r.out << r.err;
  const auto& clip = answers[1]["ok"];
  ASSERT_EQ(clip.size(), 338766u);
  // The answer's text is the one the value of the bytes writes, the first
  // call's (written as a task) and a later one's alike.
  EXPECT_NE(r.out.find("{\"id\":1,\"ok\":" + clip.dump() + "}\n"), std::string::npos);
  EXPECT_NE(r.out.find("{\"id\":7,\"ok\":" + clip.dump() + "}\n"), std::string::npos);
  EXPECT_EQ(clip[0], 82);
  EXPECT_EQ(clip[1], 73);
  EXPECT_EQ(clip[2], 70);
  EXPECT_EQ(clip[3], 70);
  EXPECT_EQ(answers[2]["ok"], " I think so");
  // Text made of blanks alone counts as empty.
  EXPECT_EQ(answers[3]["err"], "Test text cannot be empty");
  EXPECT_EQ(answers[4]["err"].get<std::string>().rfind("Regex error on line 2: ", 0), 0u) << answers[4];
  EXPECT_EQ(answers[5]["ok"], false);
  EXPECT_TRUE(answers[6]["ok"].is_boolean());

  // The same question in the same Home, now with the switch on the command line. The answer
  // changes from false to true, so it describes how this process was started.
  auto autostart = run_headless(home,
                                R"({"id":1,"cmd":"is_autostart","args":{}})"
                                "\n",
                                {"--autostart"});
  EXPECT_TRUE(has_line(autostart, R"({"id":1,"ok":true})")) << autostart.out;
}

// The settings name one provider of each kind, yet both commands must return the full lists. JSON
// arrays compare element by element, so the order of the providers is fixed as well. The unknown
// argument "x" in the second request is ignored.
TEST(HeadlessIpc, ProviderCatalogueCommandsIgnoreTheSettings) {
  Home home;
  home.write_config(R"({"config_version":3,"asr":{"provider":"soniox"},"ai":{"correction":{"provider":"openai"}}})");
  auto r = run_headless(home, R"({"id":1,"cmd":"get_available_ai_providers","args":{}})"
                              "\n"
                              R"({"id":2,"cmd":"get_available_asr_providers","args":{"x":1}})"
                              "\n");
  std::map<int, nlohmann::json> answers;
  for (const auto& j : json_lines(r))
    if (j.contains("id")) answers[j["id"].get<int>()] = j;
  ASSERT_EQ(answers.size(), 2u) << r.out << r.err;
  const nlohmann::json ai = {"dovize_member",
                             "local_codex",
                             "codex_oauth",
                             "volcengine",
                             "zhipu",
                             "deepseek",
                             "qwen",
                             "kimi",
                             "minimax",
                             "minimax_token_plan",
                             "siliconflow",
                             "mimo",
                             "mimo_token_plan",
                             "ark_coding",
                             "stepfun",
                             "gemini",
                             "claude",
                             "openai",
                             "xai",
                             "azure_openai",
                             "openrouter",
                             "ollama",
                             "lm_studio",
                             "openai_compatible",
                             "custom_api",
                             "darovorurevu"};
  const nlohmann::json asr = {"dovize_member", "local_parakeet", "local", "openai_realtime", "elevenlabs", "soniox",
                              "volcengine",    "aliyun_qwen",    "mimo",  "stepfun"};
  EXPECT_EQ(answers[1]["ok"], ai);
  EXPECT_EQ(answers[2]["ok"], asr);
}

// Without a sound server and without a display the device and trigger
// commands answer clear error texts and start-up still reaches "backend-ready".
TEST(HeadlessIpc, AudioAndTriggerCommandsAnswerWithoutSoundServerOrDisplay) {
  Home home;
  auto env = home.env();
  // Points to a socket path that nothing in this test creates, inside the temporary directory, so
  // a sound server running on the test machine is not picked up.
  env["PULSE_SERVER"] = "unix:" + (home.dir / "no-such-pulse-socket").string();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  // Calls run_child directly because run_headless would pass the unchanged environment of the
  // Home.
  auto r = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"},
                              "{\"id\":1,\"cmd\":\"list_audio_devices\",\"args\":{}}\n"
                              "{\"id\":2,\"cmd\":\"list_audio_devices\",\"args\":{}}\n"
                              "{\"id\":3,\"cmd\":\"init_keyboard_monitor\",\"args\":{}}\n"
                              "{\"id\":4,\"cmd\":\"pause_global_hotkeys\",\"args\":{}}\n"
                              "{\"id\":5,\"cmd\":\"init_mouse_monitor\",\"args\":{}}\n",
                              env);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_line(r, R"({"event":"backend-ready","to":"*","payload":null})")) << r.out << r.err;
  // The list is requested twice, so a failed first attempt must neither block the second nor
  // change its answer. Only the prefix is compared; the reason after it may differ between
  // systems.
  for (int id : {1, 2}) {
    bool answered = false;
    for (const auto& j : json_lines(r)) {
      if (j.value("id", nlohmann::json()) != id) continue;
      answered = true;
      ASSERT_TRUE(j.contains("err")) << r.out;
      EXPECT_EQ(j["err"].get<std::string>().rfind("Failed to list devices: No sound server: ", 0), 0u) << r.out;
    }
    // Without this flag the loop would pass unnoticed if no line carried the id, as the checks
    // inside it would never run.
    EXPECT_TRUE(answered) << id << r.out;
  }
  // Starting the keyboard monitor and pausing the hotkeys must both report the missing triggers,
  // not just the command that starts them.
  for (int id : {3, 4}) {
    bool answered = false;
    for (const auto& j : json_lines(r)) {
      if (j.value("id", nlohmann::json()) != id) continue;
      answered = true;
      ASSERT_TRUE(j.contains("err")) << r.out;
      EXPECT_EQ(j["err"].get<std::string>().rfind("Keyboard and mouse triggers are unavailable: ", 0), 0u) << r.out;
    }
    EXPECT_TRUE(answered) << id << r.out;
  }
  // The default settings want no mouse monitor, so there is nothing to start.
  EXPECT_TRUE(has_line(r, R"({"id":5,"ok":null})")) << r.out;
  auto logs = home.logs();
  EXPECT_NE(logs.find("[Mouse] Mouse trigger and Veziz Avovaz observation are not enabled"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Audio] No sound server: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Triggers] Keyboard and mouse triggers are unavailable: "), std::string::npos) << logs;
}

}  // namespace
}  // namespace dovize

namespace dovize {
namespace {

// Collects the answers under their numeric ids. Events have no id and unparsable requests are
// answered with a null one, so the type is tested before get<int>(), which would throw on null. If
// an id occurs twice, the later line wins.
std::map<int, nlohmann::json> answers_by_id(const ChildResult& r) {
  std::map<int, nlohmann::json> answers;
  for (const auto& j : json_lines(r))
    if (j.contains("id") && j["id"].is_number_integer()) answers[j["id"].get<int>()] = j;
  return answers;
}

// The link is handed over as a command-line argument, the way a program receives a link it is
// asked to open, and request 5 must return it unchanged.
TEST(HeadlessIpc, HotkeyValidationLinksTriggerSourceAndDeviceMonitor) {
  Home home;
  const std::string link = "app.dovize.desktop://auth/callback?code=abc&state=s1";
  std::string input =
      R"({"id":1,"cmd":"validate_hotkey_config","args":{"config":{"unified_hotkey_mode":"ShortPressRecord","unified_hotkey":{"keys":["C","LCtrl"],"block_keys":true}}}})"
      "\n"
      R"({"id":2,"cmd":"validate_hotkey_config","args":{"config":{"recording_hotkey":{"keys":["LAlt","Space"]},"freemode_hotkey":{"keys":["LAlt","Space"]}}}})"
      "\n"
      R"({"id":3,"cmd":"validate_hotkey_config","args":{"config":{"unified_hotkey_mode":"ShortPressRecord","unified_hotkey":{"keys":["RAlt"],"block_keys":true}}}})"
      "\n"
      R"({"id":4,"cmd":"get_last_trigger_source","args":{}})"
      "\n"
      R"({"id":5,"cmd":"get_current_deep_link_urls","args":{}})"
      "\n"
      R"({"id":6,"cmd":"start_device_monitoring","args":{}})"
      "\n"
      R"({"id":7,"cmd":"stop_device_monitoring","args":{}})"
      "\n"
      R"({"id":8,"cmd":"update_mouse_config","args":{"enabled":false,"config":{"recording_button":null,"freemode_button":null}}})"
      "\n";
  auto r = run_headless(home, input, {link});
  ASSERT_FALSE(r.timed_out) << r.err;
  auto answers = answers_by_id(r);
  ASSERT_EQ(answers.size(), 8u) << r.out << r.err;
  // The reply to the mouse request is checked before the file, since the block below looks for the
  // settings that this request saved.
  EXPECT_EQ(answers[8]["ok"], nullptr) << answers[8];
  {
    // The child has ended by now, so this reads what it left on disk. The file did not exist
    // before the run and was written by the child itself.
    std::ifstream in(home.data_dir() / "config.json");
    auto doc = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(doc["enable_mouse_trigger"], false);
    EXPECT_EQ(doc["mouse_trigger"], nullptr);
  }
  // The keys are reported in the order sent, with the left-hand LCtrl named simply as Ctrl.
  EXPECT_EQ(answers[1]["err"], "C+Ctrl is a Windows system reserved shortcut");
  // The two hotkeys hold the same keys, and the expected message says that the hold-to-talk and
  // free-talk hotkeys must not be identical.
  EXPECT_EQ(answers[2]["err"], "按着说快捷键和自由说快捷键不能相同");
  // A single modifier key is a valid hotkey, so the check answers with null instead of an error.
  EXPECT_EQ(answers[3]["ok"], nullptr);
  EXPECT_EQ(answers[4]["ok"], "unknown");
  EXPECT_EQ(answers[5]["ok"], nlohmann::json::array({link}));
  EXPECT_EQ(answers[6]["ok"], nullptr);
  EXPECT_EQ(answers[7]["ok"], nullptr);

  // Runs again in the same Home without the argument. The empty list shows that a link belongs to
  // the run that received it and is not carried over to the next start.
  auto plain = run_headless(home, R"({"id":1,"cmd":"get_current_deep_link_urls","args":{}})"
                                  "\n");
  EXPECT_TRUE(has_line(plain, R"({"id":1,"ok":[]})")) << plain.out << plain.err;
}

}  // namespace
}  // namespace dovize
