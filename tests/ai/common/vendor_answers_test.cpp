// Reading Claude's content blocks and Gemini's candidates: the corrected
// text, the filtered verdict with its notes, the usage counts.
#include "ai/common/vendor_answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dovize::ai {
namespace {

using nlohmann::json;
using Notes = std::set<std::string>;

// One reply with its expected reading. function_call is handed to the parser and says whether tool
// answers are read. An unset text means nothing was found, while "" means a text block was found
// and was blank. The notes are a set, so repeats merge and the order is by bytes.
struct ReaderCase {
  const char* name;
  const char* reply;
  bool function_call;
  std::optional<std::string> text;
  bool filtered;
  Notes notes;
};

// Shared by both readers, since they return the same type. The checks do not stop at the first
// mismatch, so a failing row reports each field that differs.
void check(const ReaderCase& c, const ParsedVendorReply& got) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.text, c.text);
  EXPECT_EQ(got.filtered, c.filtered);
  EXPECT_EQ(got.notes, c.notes);
}

// A tool answer goes before text blocks, even when a text block precedes it, but only if it is
// return_correction and is either filtered or has a text. Otherwise the reader falls through to
// the text block. Text from the tool keeps its spaces, while a text block is trimmed.
TEST(ClaudeReader, Blocks) {
  // A filtered answer gives up its text, so "kept" is not returned. The note output_truncated
  // comes from stop_reason alone: it is set without a filter verdict, and even when content is not
  // an array. A missing reason adds no note, but an empty one adds "", a difference that later
  // shows in the error text.
  const ReaderCase cases[] = {
      {"truncated text block, trimmed",
       R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"  cut off "}]})",
       true,
       "cut off",
       false,
       {"output_truncated"}},
      {"filtered tool answer beside truncation",
       R"({"stop_reason":"max_tokens","content":[{"type":"tool_use","name":"return_correction",
           "input":{"status":"filtered","reason":"policy","text":"kept"}}]})",
       true,
       std::nullopt,
       true,
       {"output_truncated", "policy"}},
      {"filtered without a reason",
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered"}}]})",
       true,
       std::nullopt,
       true,
       {}},
      {"an empty reason is a note",
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered","reason":""}}]})",
       true,
       std::nullopt,
       true,
       {""}},
      {"tool text keeps its spaces",
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok","text":"  spaced  "}},
           {"type":"text","text":"other"}]})",
       true,
       "  spaced  ",
       false,
       {}},
      {"another tool falls through to a text block before it",
       R"({"content":[{"type":"text","text":" first "},{"type":"tool_use","name":"other","input":{"text":"x"}}]})",
       true,
       "first",
       false,
       {}},
      {"input without status or text falls through",
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok"}},{"type":"text","text":"t"}]})",
       true,
       "t",
       false,
       {}},
      {"function calling off never reads tool blocks",
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered","text":"x"}}]})",
       false,
       std::nullopt,
       false,
       {}},
      {"text block of spaces", R"({"content":[{"type":"text","text":"   "}]})", false, "", false, {}},
      {"type is case-sensitive", R"({"content":[{"type":"Text","text":"x"}]})", false, std::nullopt, false, {}},
      {"content not an array",
       R"({"content":"x","stop_reason":"max_tokens"})",
       true,
       std::nullopt,
       false,
       {"output_truncated"}},
  };
  for (const auto& c : cases) check(c, anthropic_parse_response(json::parse(c.reply), c.function_call));
}

// If the usage member is there, even as null, the result is a record, possibly of zeros. Only a
// reply without the member gives nothing. This differs from parse_token_usage, where zero counts
// mean no usage.
TEST(ClaudeReader, Usage) {
  EXPECT_EQ(anthropic_usage(json::parse(R"({"usage":{"input_tokens":12,"output_tokens":5}})")),
            (config::TokenUsage{12, 5, 17, {}}));
  // A fraction counts as 0, so the total is 0 + 5. The total is summed here, as the reply has
  // none.
  EXPECT_EQ(anthropic_usage(json::parse(R"({"usage":{"input_tokens":1.5,"output_tokens":5}})")),
            (config::TokenUsage{0, 5, 5, {}}));
  EXPECT_EQ(anthropic_usage(json::parse(R"({"usage":{"prompt_tokens":3}})")), (config::TokenUsage{0, 0, 0, {}}));
  EXPECT_EQ(anthropic_usage(json::parse(R"({"usage":null})")), (config::TokenUsage{0, 0, 0, {}}));
  EXPECT_FALSE(anthropic_usage(json::parse(R"({"content":[]})")));
}

// The checks run from the outside in: a blocked prompt, then the finish reason, then the safety
// ratings, and the text last. A hit on the way ends with filtered set and no text, even if the
// candidate has one. Only the first candidate is read, so "second" is not found behind an empty
// first.
TEST(GeminiReader, Candidates) {
  // For a blocked prompt the presence of blockReason is what counts: 3 and null block as well, but
  // only a string makes a note. A rating counts when its probability is MEDIUM or HIGH and blocked
  // is the boolean true, so LOW, false and the string "true" do not. A counting rating without a
  // category still filters, with nothing to note. Finish reason MAX_TOKENS keeps the text and,
  // unlike Claude's max_tokens, leaves no note.
  const ReaderCase cases[] = {
      {"blocked prompt with a reason",
       R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
       true,
       std::nullopt,
       true,
       {"blockReason=OTHER"}},
      {"blocked prompt, numeric reason", R"({"promptFeedback":{"blockReason":3}})", true, std::nullopt, true, {}},
      {"blocked prompt, null reason", R"({"promptFeedback":{"blockReason":null}})", true, std::nullopt, true, {}},
      {"no candidates", R"({"candidates":[]})", true, std::nullopt, false, {}},
      {"finish SAFETY, ratings unread",
       R"({"candidates":[{"finishReason":"SAFETY","safetyRatings":[{"category":"X","probability":"HIGH","blocked":true}]}]})",
       true,
       std::nullopt,
       true,
       {"finishReason=SAFETY"}},
      {"finish RECITATION",
       R"({"candidates":[{"finishReason":"RECITATION"}]})",
       true,
       std::nullopt,
       true,
       {"finishReason=RECITATION"}},
      {"other finish reason keeps the text",
       R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":" cut "}]}}]})",
       true,
       "cut",
       false,
       {}},
      {"ratings: same category once, in byte order",
       R"({"candidates":[{"safetyRatings":[{"category":"B","probability":"HIGH","blocked":true},
           {"category":"A","probability":"MEDIUM","blocked":true},{"category":"B","probability":"HIGH","blocked":true}],
           "content":{"parts":[{"text":"x"}]}}]})",
       true,
       std::nullopt,
       true,
       {"safety=A", "safety=B"}},
      {"ratings that do not count",
       R"({"candidates":[{"safetyRatings":[{"category":"A","probability":"LOW","blocked":true},
           {"category":"B","probability":"HIGH","blocked":false},{"category":"C","probability":"HIGH","blocked":"true"}],
           "content":{"parts":[{"text":"fine"}]}}]})",
       true,
       "fine",
       false,
       {}},
      {"a counting rating without a category",
       R"({"candidates":[{"safetyRatings":[{"probability":"HIGH","blocked":true}]}]})",
       true,
       std::nullopt,
       true,
       {}},
      {"only the first candidate",
       R"({"candidates":[{"content":{"parts":[]}},{"content":{"parts":[{"text":"second"}]}}]})",
       true,
       std::nullopt,
       false,
       {}},
      {"forced call with spaces",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction","args":{"status":"ok","text":" a "}}}]}}]})",
       true,
       " a ",
       false,
       {}},
      {"forced call filtered",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction","args":{"status":"filtered"}}}]}}]})",
       true,
       std::nullopt,
       true,
       {}},
      {"another function, then text",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"x","args":{"text":"no"}}},{"text":" yes "}]}}]})",
       true,
       "yes",
       false,
       {}},
      {"function calling off: the first text part",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction","args":{"text":"no"}}},{"text":" yes "}]}}]})",
       false,
       "yes",
       false,
       {}},
  };
  // The flag decides whether functionCall parts are read. With it off they are skipped, and the
  // first text part is used even if it stands behind one.
  for (const auto& c : cases) check(c, gemini_parse_response(json::parse(c.reply), c.function_call));
}

// A total given as a whole number is kept as it is, even 0 beside 10 and 4. One that cannot be
// used, such as 2.5, is replaced by the sum; there the prompt count of -1 reads as 0, so the sum
// is 4.
TEST(GeminiReader, Usage) {
  EXPECT_EQ(gemini_usage(json::parse(R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4}})")),
            (config::TokenUsage{10, 4, 14, {}}));
  EXPECT_EQ(gemini_usage(json::parse(
                R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4,"totalTokenCount":0}})")),
            (config::TokenUsage{10, 4, 0, {}}));
  EXPECT_EQ(gemini_usage(json::parse(
                R"({"usageMetadata":{"promptTokenCount":-1,"candidatesTokenCount":4,"totalTokenCount":2.5}})")),
            (config::TokenUsage{0, 4, 4, {}}));
  EXPECT_FALSE(gemini_usage(json::parse(R"({"candidates":[]})")));
}

// The notes are joined with "; " in the order of the set, so output_truncated comes before policy.
TEST(VendorFilteredError, Notes) {
  ParsedVendorReply r;
  r.filtered = true;
  EXPECT_EQ(vendor_filtered_error("Gemini", r), "Gemini content filtered (unknown safety signal)");
  r.notes = {"output_truncated", "policy"};
  EXPECT_EQ(vendor_filtered_error("Claude", r), "Claude content filtered (output_truncated; policy)");
  // A set that holds one empty note is not an empty set: the placeholder is not used and the
  // brackets stay empty. This is the text that an empty reason from Claude leads to.
  r.notes = {""};
  EXPECT_EQ(vendor_filtered_error("Claude", r), "Claude content filtered ()");
}

}  // namespace
}  // namespace dovize::ai
