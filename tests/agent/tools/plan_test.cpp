#include "agent/tools/plan.hpp"

#include <gtest/gtest.h>

#include "agent/tool_api.hpp"
#include "agent/tools/catalogue.hpp"
#include "support/run_sync.hpp"

using namespace dovize::agent;
using nlohmann::json;

namespace {

dovize::Result<ToolResult> call(std::string_view tool, json args) {
  register_system_tools();
  return dovize::testing::run_sync(make_catalogue_tool(tool)->execute(std::move(args), nullptr));
}

std::string error_of(const dovize::Result<ToolResult>& r) { return r.ok() ? "(ok)" : r.error(); }

json steps(int n, const std::string& status = "pending") {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back({{"step", "s" + std::to_string(i)}, {"status", status}});
  return a;
}

TEST(PlanTool, Refusals) {
  json two_in_progress = steps(3);
  two_in_progress[0]["status"] = "in_progress";
  two_in_progress[2]["status"] = "in_progress";
  json late_invalid = two_in_progress;
  late_invalid.push_back({{"step", "x"}, {"status", "done"}});
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing required parameter: steps (must be an array)"},
      {{{"steps", "a"}}, "Missing required parameter: steps (must be an array)"},
      {{{"steps", json::array()}}, "Plan must have at least 1 step"},
      {{{"steps", steps(11)}}, "Plan exceeds maximum of 10 steps"},
      {{{"steps", {{{"status", "pending"}}}}}, "Step 1 missing 'step' field"},
      {{{"steps", {"text"}}}, "Step 1 missing 'step' field"},
      {{{"steps", {{{"step", "a"}, {"status", 3}}}}}, "Step 1 missing 'status' field"},
      {{{"steps", {{{"step", "a"}, {"status", "Completed"}}}}},
       "Step 1 has invalid status 'Completed'. Must be pending/in_progress/completed"},
      {{{"steps", two_in_progress}}, "Plan can contain at most one in_progress step"},
      {{{"steps", late_invalid}}, "Step 4 has invalid status 'done'. Must be pending/in_progress/completed"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(call("plan", args)), expected) << args.dump();
}

TEST(PlanTool, AcceptedPlan) {
  std::string chinese_200, chinese_201;
  for (int i = 0; i < 200; ++i) chinese_200 += "步";
  chinese_201 = chinese_200 + "骤";
  json args = {{"steps",
                {{{"step", chinese_201}, {"status", "completed"}},
                 json::array({chinese_200, "in_progress"}),
                 {{"step", "c"}, {"status", "pending"}}}},
               {"explanation", 5}};
  auto r = call("plan", args);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "plan");
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->preview, "1/3 steps completed");
  EXPECT_EQ(r->extra->dump(), json({{"plan_explanation", nullptr},
                                    {"plan_steps",
                                     {{{"status", "completed"}, {"step", chinese_200 + "..."}},
                                      {{"status", "in_progress"}, {"step", chinese_200}},
                                      {{"status", "pending"}, {"step", "c"}}}}})
                                  .dump());
  EXPECT_TRUE(call("plan", {{"steps", steps(10)}, {"explanation", "x"}}).ok());
  EXPECT_EQ((*call("plan", {{"steps", steps(1)}, {"explanation", "why"}})->extra)["plan_explanation"], "why");
}

TEST(PlanTool, Truncation) {
  EXPECT_EQ(truncate_str(std::string(78, 'a') + "你", 80), std::string(78, 'a') + "...");
  EXPECT_EQ(truncate_str(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(truncate_chars("你好吗", 2), "你好...");
  EXPECT_EQ(truncate_chars("你好", 2), "你好");
}

TEST(RespondTool, AcknowledgesAnything) {
  auto r = call("respond", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->title, "respond");
  EXPECT_EQ(r->output, "Response delivered");
  EXPECT_EQ(r->preview, "Response delivered");
  EXPECT_FALSE(r->extra.has_value());
  auto def = make_respond_tool()->definition();
  EXPECT_EQ(def.parameters["properties"].size(), 4u);
  EXPECT_EQ(def.parameters["required"], json({"mode", "text"}));
  EXPECT_EQ(def.parameters["properties"]["severity"]["default"], "success");
}

}  // namespace
