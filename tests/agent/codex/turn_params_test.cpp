// The split of a model text and the thread and turn requests.
#include <gtest/gtest.h>

#include "agent/codex_runtime/turn_params.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;

// Checks how a model text and an optional effort become a selection, and how a selection becomes
// request JSON. The first tables compare the model, effort and service tier; the edition test
// covers one yes-or-no question. The last test passes a single selection to the thread and turn
// builders and compares the JSON in bridge and native modes. No program is started and the cases
// share no state, so their order does not matter.
TEST(SplitModelEffort, Table) {
  struct Case {
    const char* model;
    std::optional<std::string_view> effort;
    CodexModelSelection expected;
  };
  // An explicit effort beats the suffix, and OFF becomes none. Without an explicit effort, a text
  // lacking either side of the colon stays whole as the model; with one, ":x" loses its suffix and
  // the empty model becomes gpt-5.5.
  const std::vector<Case> cases = {
      {"", std::nullopt, {"gpt-5.5", "low", "priority"}},
      {"  ", "", {"gpt-5.5", "low", "priority"}},
      {"gpt-5.4:high", std::nullopt, {"gpt-5.4", "high", "priority"}},
      {"gpt-5.4:high", "OFF", {"gpt-5.4", "none", "priority"}},
      {"gpt-5.4:high", "low", {"gpt-5.4", "low", "priority"}},
      {"o3", "medium", {"o3", "medium", std::nullopt}},
      {":high", std::nullopt, {":high", "low", std::nullopt}},
      {"gpt-5:", std::nullopt, {"gpt-5:", "low", std::nullopt}},
      {":x", "high", {"gpt-5.5", "high", "priority"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_codex_model_effort(c.model, c.effort), c.expected) << c.model;
}

TEST(SplitModelEffort, TierByModel) {
  // Versions compare as numbers, not text: gpt-10 qualifies although "10" sorts before "5.4".
  for (auto m : {"gpt-5.5", "gpt-5.4-mini", "gpt-6", "gpt-10", "GPT-5.4.1", "gpt-5.4:low"})
    EXPECT_EQ(default_service_tier(m), "priority") << m;
  // A letter straight after the version (gpt-5.4o) or a number too big for 32 bits gives no tier.
  for (auto m :
       {"gpt-5", "gpt-5.3", "gpt-5-codex", "gpt-5.3-codex", "gpt-5.4o", "o3", "gpt-", "gpt-x", "gpt-99999999999"})
    EXPECT_EQ(default_service_tier(m), std::nullopt) << m;
}

TEST(Edition, OnlyInternalIsNotPublic) {
  for (auto e : {"Internal", "INTERNAL", "  internal "}) EXPECT_FALSE(is_public_edition(e)) << e;
  for (auto e : {"public", "internal-beta", ""}) EXPECT_TRUE(is_public_edition(e)) << e;
}

TEST(TurnRequests, BridgeAndNativeModes) {
  auto sel = split_codex_model_effort("o3", "medium");
  auto bridge = codex_thread_start_params(false, "/data", sel, "Base", json::array());
  EXPECT_FALSE(bridge.contains("serviceTier"));
  EXPECT_EQ(bridge["serviceName"], "Darovorurevu");
  EXPECT_EQ(bridge["experimentalRawEvents"], true);
  EXPECT_EQ(bridge["persistExtendedHistory"], false);
  auto turn = codex_turn_start_params(false, "T", json::array(), "/data", sel);
  // The JSON library sorts object keys, so comparing the whole dump is stable and also shows that
  // no serviceTier key is present.
  EXPECT_EQ(
      turn.dump(),
      R"({"approvalPolicy":"on-request","cwd":"/data","effort":"medium","input":[],"model":"o3","sandboxPolicy":{"networkAccess":false,"type":"readOnly"},"threadId":"T"})");
  auto native = codex_turn_start_params(true, "T", json::array(), "/data", sel);
  EXPECT_EQ(native["sandboxPolicy"], json({{"type", "dangerFullAccess"}}));
  EXPECT_EQ(native["approvalPolicy"], "never");
  const std::string text = codex_developer_instructions(true, "B");
  EXPECT_NE(text.find("- This turn runs in Dovize internal Codex NativePower mode.\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("B\n\n# Local Codex Tool Bridge\n\n"));
  EXPECT_TRUE(text.ends_with("platform capabilities.\n- When you need to deliver body text") ||
              text.ends_with("call respond(mode=\"notify\", severity=\"warning\")."));
}

}  // namespace
}  // namespace dovize::agent::codex
