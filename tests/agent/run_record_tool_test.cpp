// dovize-run-record as a program: a record written back, a faulty one
// reported with its place.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "support/shell_line.hpp"
#include "support/temp_dir.hpp"

namespace {

using Run = dovize::testing::ShellRun;

// Args are spliced in unquoted so that a caller can pass a redirection, and stderr is merged into
// stdout so that out also holds error reports.
Run run_tool(const std::string& args) {
  return dovize::testing::run_shell_line(std::string(DOVIZE_RUN_RECORD_PATH) + " " + args + " 2>&1");
}

TEST(RunRecordTool, WritesBackOrReportsThePlace) {
  dovize::testing::TempDir dir;
  const std::string good = (dir.path() / "good.json").string();
  const std::string bad = (dir.path() / "bad.json").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool runs. The unknown field extra is dropped on the way back, and usage moves ahead of
  // messages.
  std::ofstream(good) << R"({ "run_id": "run_1_00000000", "created_at": "2026-01-01T00:00:00+00:00", "model": "m",
  "provider": "p", "iterations": 0, "extra": [1, 2], "messages": [],
  "usage": {"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0} }
)";
  // Column 9 is the closing quote of the repeated key: one space, then eight characters.
  std::ofstream(bad) << "{\"run_id\": \"r\",\n \"run_id\": \"s\"}";
  auto ok = run_tool(good);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(
      ok.out,
      R"({"run_id":"run_1_00000000","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},"messages":[]})"
      "\n");
  auto faulty = run_tool(bad);
  EXPECT_EQ(faulty.status, 1);
  EXPECT_EQ(faulty.out, "duplicate field `run_id` at line 2 column 9\n");
  // Equal output means the report does not depend on how the input arrived.
  auto stdin_run = run_tool("- < " + bad);
  EXPECT_EQ(stdin_run.out, faulty.out);
  auto missing = run_tool((dir.path() / "none.json").string());
  EXPECT_EQ(missing.status, 2);
}

}  // namespace
