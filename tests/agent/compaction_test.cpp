// Conversation compaction with a scripted one-attempt model call.
#include "agent/compaction.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/context_window.hpp"
#include "core/log.hpp"

namespace dovize::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `n` messages whose estimate together is `tokens` (ASCII: 4 characters a token).
std::vector<json> conversation(std::size_t n, std::uint64_t tokens) {
  std::vector<json> out;
  // Integer division; the last message takes the remainder. For 7 messages and 7372 tokens each
  // gets 1053, which makes 7371, and 4 extra characters supply the missing token. The count must
  // be at least 1.
  const std::size_t each = tokens / n;
  for (std::size_t i = 0; i < n; ++i) {
    const char* role = i == 0 ? "system" : (i % 2 == 1 ? "user" : "assistant");
    std::string text = "m" + std::to_string(i) + " ";
    // The subtraction is unsigned, so each share must be long enough to hold the "m0 " style
    // prefix.
    text += std::string(each * 4 - text.size(), 'x');
    out.push_back(json{{"role", role}, {"content", text}});
  }
  out.back()["content"] = out.back()["content"].get<std::string>() + std::string((tokens - each * n) * 4, 'y');
  return out;
}

struct Scripted {
  Result<std::optional<std::string>> reply = std::optional<std::string>("summary text\n");
  std::vector<json> request;
  int calls = 0;
  SummaryCall call() {
    // The lambda keeps only a pointer to this object, so the Scripted must outlive the compaction
    // that uses it. The reply is copied out and can be given again.
    return [this](std::vector<json> messages) -> Task<Result<std::optional<std::string>>> {
      ++calls;
      request = std::move(messages);
      co_return reply;
    };
  }
};

class CompactionTest : public ::testing::Test {
 protected:
  // Waits up to ten seconds and edits the conversation in place. False covers a timeout, an error
  // and a decision not to compact alike, so tests that care check the log or the messages too.
  bool compact(std::vector<json>& c, SummaryCall call, const char* model = "gpt-4") {
    auto r = runtime.spawn(compact_conversation(c, model, std::move(call))).join(10s);
    return r && r->ok() && **r;
  }
  Runtime runtime{1};
};

TEST_F(CompactionTest, TriggerAndMessageFloor) {
  Scripted model;
  // 60 percent of 8192 is 4915 in whole numbers, so 4914 is the largest estimate that does not
  // trigger.
  auto under = conversation(20, 8192 * 60 / 100 - 1);
  ASSERT_EQ(estimate_message_tokens(under), 4914u);
  {
    log::ScopedCapture logs;
    EXPECT_FALSE(compact(under, model.call()));
    // Below the trigger nothing is logged either.
    EXPECT_TRUE(logs.lines().empty());
  }
  // Well past the token trigger but one message short of the eight that the next test compacts.
  auto seven = conversation(7, 8192 * 90 / 100);
  const auto before = seven;
  log::ScopedCapture logs;
  EXPECT_FALSE(compact(seven, model.call()));
  EXPECT_TRUE(logs.contains("[Compaction] Estimated 7372 tokens (~90.0% of 8192 limit), compacting"));
  EXPECT_TRUE(logs.contains("[Compaction] Too few messages to compact (7)"));
  EXPECT_EQ(seven, before);
  EXPECT_EQ(model.calls, 0);
}

TEST_F(CompactionTest, EightAndTwentyMessages) {
  Scripted model;
  auto eight = conversation(8, 19200);
  ASSERT_TRUE(compact(eight, model.call(), "unknown-model"));  // 32000 window: 19200 is the trigger
  // The result can be longer than the input: the first message, the summary, its acknowledgement
  // and the last six make 9. Only m1 was left to summarize.
  EXPECT_EQ(eight.size(), 9u);
  ASSERT_EQ(model.request.size(), 2u);
  EXPECT_EQ(model.request[0], json({{"role", "system"}, {"content", kCompactorPrompt}}));
  // Pins the prompt's length, so an unintended edit to it shows up here.
  EXPECT_EQ(kCompactorPrompt.size(), 770u);
  EXPECT_TRUE(model.request[1]["content"].get<std::string>().starts_with("User: m1 ")) << model.request[1];

  auto twenty = conversation(20, 8000);
  // A copy, because compaction rewrites the vector it is given.
  const auto original = twenty;
  log::ScopedCapture logs;
  ASSERT_TRUE(compact(twenty, model.call()));
  ASSERT_EQ(twenty.size(), 9u);
  EXPECT_EQ(twenty[0], original[0]);
  // The summary is inserted untrimmed: its own newline plus the two before the closing marker make
  // three.
  EXPECT_EQ(twenty[1],
            json({{"role", "user"},
                  {"content", "[Earlier conversation summary]\nsummary text\n\n\n[Conversation continues below]"}}));
  EXPECT_EQ(twenty[2],
            json({{"role", "assistant"},
                  {"content", "Understood. I have the context from our earlier conversation. Let me continue."}}));
  // The last six of twenty start at index 14.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(twenty[3 + i], original[14 + i]) << i;
  // 20 messages less the first and the last six leave 13; "summary text" and its newline also
  // happen to be 13 characters.
  EXPECT_TRUE(logs.contains("[Compaction] LLM summary: 13 chars from 13 messages"));
  EXPECT_TRUE(logs.contains("[Compaction] 8000 → "));
  EXPECT_TRUE(logs.contains(" estimated tokens (9 messages)"));
}

TEST_F(CompactionTest, FailedBlankOrMissingSummariesFallBackToTheDigest) {
  struct Case {
    Result<std::optional<std::string>> reply;
    const char* warning;  // nullptr: no model at all
  } cases[] = {
      {std::optional<std::string>(" \n\t"), "LLM returned blank summary"},
      {std::optional<std::string>(), "LLM returned empty summary"},
      {err("Request timed out"), "Request timed out"},
      {std::optional<std::string>(), nullptr},
  };
  for (auto& c : cases) {
    Scripted model;
    model.reply = c.reply;
    auto conv = conversation(9, 8000);
    // Nine messages less the first and the last six leave indexes 1 and 2 for the digest.
    std::vector<json> middle(conv.begin() + 1, conv.begin() + 3);
    log::ScopedCapture logs;
    // An empty SummaryCall stands for having no model. Compaction still succeeds in every row,
    // since a failed summary only changes where the text comes from.
    ASSERT_TRUE(compact(conv, c.warning != nullptr ? model.call() : SummaryCall{}));
    EXPECT_EQ(conv[1]["content"], "[Earlier conversation summary]\n" + compaction_fallback_summary(middle) +
                                      "\n\n[Conversation continues below]");
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(
          std::string("[Compaction] LLM summarization failed, falling back to text extraction: ") + c.warning));
    } else {
      EXPECT_EQ(model.calls, 0);
      // Having no model is not a failure, so no warning is expected.
      EXPECT_FALSE(logs.contains("summarization failed"));
      EXPECT_FALSE(logs.contains("LLM summary"));
    }
  }
}

// An assistant message calling `n` tools, then their results.
void push_tool_round(std::vector<json>& c, int round, int n) {
  // The round number keeps ids unique across the conversation, which the pair check relies on.
  json calls = json::array();
  for (int i = 0; i < n; ++i)
    calls.push_back(json{{"id", "call_" + std::to_string(round) + "_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "read_file"}, {"arguments", "{}"}}}});
  c.push_back(json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
  // Each result is about 1000 tokens, so even the case with six results passes the 4915 trigger.
  for (int i = 0; i < n; ++i)
    c.push_back(json{{"role", "tool"},
                     {"tool_call_id", "call_" + std::to_string(round) + "_" + std::to_string(i)},
                     {"tool_name", "read_file"},
                     {"content", std::string(4000, 'r')}});
}

// Every tool result after the summary follows the assistant message that
// called it, and every call kept has all its results.
void expect_pairs_intact(const std::vector<json>& c) {
  std::set<std::string> open;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::string role = c[i]["role"];
    if (role == "tool") {
      // erase returns how many ids it removed, so 0 reveals a result whose call was cut off, or a
      // second result for the same call.
      EXPECT_TRUE(open.erase(c[i]["tool_call_id"].get<std::string>())) << "result without its call at " << i;
      continue;
    }
    // Any message other than a tool result must find all earlier calls answered. The set is then
    // cleared so one gap is not reported again later.
    EXPECT_TRUE(open.empty()) << "calls without results before " << i;
    open.clear();
    if (c[i].contains("tool_calls"))
      for (const auto& call : c[i]["tool_calls"]) open.insert(call["id"].get<std::string>());
  }
  EXPECT_TRUE(open.empty());
}

TEST_F(CompactionTest, TheKeptTailStartsWhereNoToolResultLosesItsCall) {
  struct Case {
    const char* what;
    std::vector<int> rounds;  // tool calls per round after the first user message
    // In the first case 14 messages put the last six at index 8, a result of the call at index 7,
    // so the tail starts at 7 and keeps 7. With nine calls the start at index 5 would move back to
    // 1 and leave nothing to summarize, so it moves past the results to the end and keeps none.
    std::size_t tail;         // messages kept after the summary and its acknowledgement
  } cases[] = {
      // ...call(3) r r r, call(2) r r: the last six start inside the first round.
      {"back to the call", {1, 1, 1, 3, 2}, 7},
      // The last six are one call and five of its results.
      {"one round of five", {1, 1, 5}, 6},
      // Moving back would reach the first message: the tail starts after the results instead.
      {"forward past the results", {9}, 0},
      // The last six start at an assistant message already.
      {"already a boundary", {1, 1, 2, 2}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<json> conv = {json{{"role", "user"}, {"content", "task"}}};
    int round = 0;
    for (int n : c.rounds) push_tool_round(conv, round++, n);
    const auto original = conv;
    Scripted model;
    ASSERT_TRUE(compact(conv, model.call()));
    // The three are the first message, the summary and the acknowledgement.
    ASSERT_EQ(conv.size(), 3 + c.tail);
    EXPECT_EQ(conv[0], original[0]);
    for (std::size_t i = 0; i < c.tail; ++i) EXPECT_EQ(conv[3 + i], original[original.size() - c.tail + i]) << i;
    expect_pairs_intact(conv);
    // The boundary function must agree with the tail that compaction actually kept.
    EXPECT_EQ(kept_tail_start(original), original.size() - c.tail);
  }
}

TEST_F(CompactionTest, ACancelDuringTheSummaryLeavesTheConversation) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag and then fails, as a call interrupted by the user would. The flag must take
  // precedence over the error, or the digest would replace the conversation.
  SummaryCall cancelled_while_waiting = [cancel](std::vector<json>) -> Task<Result<std::optional<std::string>>> {
    cancel->store(true);
    co_return err("Agent LLM request cancelled");
  };
  auto conv = conversation(20, 8000);
  const auto before = conv;
  log::ScopedCapture logs;
  // Spawned directly because compact() takes no cancel flag and would hide whether a false came
  // from an error.
  auto r = runtime.spawn(compact_conversation(conv, "gpt-4", cancelled_while_waiting, cancel)).join(10s);
  // Cancelling is a successful result with the value false, not an error.
  ASSERT_TRUE(r && r->ok());
  EXPECT_FALSE(**r);
  EXPECT_EQ(conv, before);
  EXPECT_TRUE(logs.contains("[Compaction] Cancelled while summarizing; conversation left unchanged"));
  EXPECT_FALSE(logs.contains("falling back"));
}

}  // namespace
}  // namespace dovize::agent
