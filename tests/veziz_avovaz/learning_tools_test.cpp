// The learning tools through the learning registry over a data folder with
// stored events, a dictionary and a knowledge note.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/tool_context.hpp"
#include "support/run_sync.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/dictionary_rules.hpp"
#include "veziz_avovaz/learning/store.hpp"
#include "veziz_avovaz/learning/tools.hpp"

namespace dovize::veziz_avovaz {
namespace {

using namespace agent;

namespace fs = std::filesystem;
namespace va = veziz_avovaz;
using json = nlohmann::json;
using testing::TempDir;

std::string read_text(const fs::path& p) { return dovize::testing::read_file_text(p); }
void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

// Success gives an empty string, so a table row that decodes against expectation fails on the
// comparison with its message.
template <class T>
std::string decode_error(const json& value) {
  auto r = dovize::json::from_value<T>(value);
  return r.ok() ? "" : r.error();
}

TEST(LearningToolArgs, DecodingTable) {
  using va::LearnDictionaryArgs;
  using va::ReadEpisodeArgs;
  using va::UpdateKnowledgeNoteArgs;
  // The unknown "note" key is ignored whatever its value, and event_ids, left out here, defaults
  // to empty.
  auto episode = dovize::json::from_value<ReadEpisodeArgs>(
      json{{"segment_id", "s"}, {"start_ms", 0}, {"end_ms", 10}, {"note", {1}}});
  ASSERT_TRUE(episode.ok());
  EXPECT_EQ(*episode, (ReadEpisodeArgs{"s", 0, 10, {}}));
  EXPECT_EQ(
      dovize::json::from_value<ReadEpisodeArgs>(json{{"segment_id", "s"}, {"start_ms", -5}, {"end_ms", 1}})->start_ms,
      -5);
  // Arguments may also come as an array in field order. The trailing event_ids can be left off,
  // but the three required fields cannot: two elements are refused in the table below.
  auto arr = dovize::json::from_value<ReadEpisodeArgs>(json::array({"s", 1, 2}));
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->event_ids.empty());

  // The rows decode different types, so each one stores the finished message instead of the type.
  // Integers are strict: 1.0 is refused though it is whole, and 18446744073709551615 has the right
  // type but lies beyond the signed 64-bit range, hence "invalid value" and not "invalid type".
  const struct {
    std::string failure;
    const char* expected;
  } cases[] = {
      {decode_error<ReadEpisodeArgs>(json{{"segment_id", "s"}, {"start_ms", 0}}), "missing field `end_ms`"},
      {decode_error<ReadEpisodeArgs>(json{{"segment_id", "s"}, {"start_ms", "1"}, {"end_ms", 1}}),
       "invalid type: string \"1\", expected i64"},
      {decode_error<ReadEpisodeArgs>(json{{"segment_id", "s"}, {"start_ms", 1.0}, {"end_ms", 1}}),
       "invalid type: floating point `1.0`, expected i64"},
      {decode_error<ReadEpisodeArgs>(json{{"segment_id", "s"}, {"start_ms", 18446744073709551615ull}, {"end_ms", 1}}),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {decode_error<ReadEpisodeArgs>(json::array({"s", 1})),
       "invalid length 2, expected struct ReadEpisodeArgs with 4 elements"},
      {decode_error<ReadEpisodeArgs>(json::array({"s", 1, 2, json::array(), 5})),
       "invalid length 5, expected fewer elements in array"},
      {decode_error<ReadEpisodeArgs>(json("x")), "invalid type: string \"x\", expected struct ReadEpisodeArgs"},
      {decode_error<LearnDictionaryArgs>(json{{"segment_id", "s"}, {"ops", nullptr}}),
       "invalid type: null, expected a sequence"},
      {decode_error<LearnDictionaryArgs>(json{{"segment_id", "s"}, {"confidence", "high"}}),
       "invalid type: string \"high\", expected f32"},
      {decode_error<LearnDictionaryArgs>(json{{"segment_id", "s"}, {"risk", 3}}),
       "invalid type: integer `3`, expected a string"},
      {decode_error<LearnDictionaryArgs>(json{{"segment_id", "s"}, {"ops", {{{"term", "x"}}}}}),
       "missing field `type`"},
      {decode_error<LearnDictionaryArgs>(json{{"segment_id", "s"}, {"ops", {7}}}),
       "invalid type: integer `7`, expected struct LearnDictionaryOpArgs"},
      {decode_error<UpdateKnowledgeNoteArgs>(
           json{{"segment_id", "s"}, {"target_document", "t"}, {"append_content", "a"}}),
       "missing field `mode`"},
      {decode_error<UpdateKnowledgeNoteArgs>(json::array({"s", "t", nullptr})),
       "invalid length 3, expected struct UpdateKnowledgeNoteArgs with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure, c.expected);

  // An integer is accepted where a float is expected, and a null term counts as absent. The 7
  // shows that decoding does not check the range of a confidence.
  auto defaults = dovize::json::from_value<LearnDictionaryArgs>(json{
      {"segment_id", "s"}, {"confidence", 1}, {"ops", {{{"type", "skip"}, {"term", nullptr}, {"confidence", 7}}}}});
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  EXPECT_EQ(defaults->confidence, std::optional<float>(1.0f));
  EXPECT_FALSE(defaults->ops[0].term.has_value());
  EXPECT_EQ(defaults->ops[0].confidence, std::optional<float>(7.0f));
  // The explicit json::array calls matter: nlohmann reads a braced list of pairs that start with a
  // string as an object, so plain braces would turn ["add_term", "X"] into a key and its value.
  auto ops_array = dovize::json::from_value<LearnDictionaryArgs>(
      json{{"segment_id", "s"}, {"ops", json::array({json::array({"add_term", "X"})})}});
  ASSERT_TRUE(ops_array.ok()) << ops_array.error();
  EXPECT_EQ(ops_array->ops[0].term, std::optional<std::string>("X"));
  // Four elements are enough for the ten fields, as mode is the last required one and the null
  // before it is allowed. The leading space survives, so decoding neither trims nor checks the
  // mode.
  auto mode = dovize::json::from_value<UpdateKnowledgeNoteArgs>(json::array({"s", "t", nullptr, " append"}));
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->mode, " append");
}

class LearningTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two events of one conversation, a second apart: a voice paste, then a send. Their ids
    // "draft" and "final" are what the tests cite as evidence. The first tuple is spelled out so
    // that the second can be plain braces.
    for (auto [id, at, trigger] : {std::tuple{"draft", 1'000, va::VezizAvovazTrigger::voice_input_paste},
                                   {"final", 2'000, va::VezizAvovazTrigger::enter_send}}) {
      va::VezizAvovazEvent e;
      e.id = id;
      e.timestamp_ms = 1'766'000'000'000 + at;
      e.trigger = trigger;
      e.app = "WeChat";
      e.conversation_key = "chat";
      ASSERT_TRUE(va::append_event(dir.path(), e).ok());
    }
    // Points the tools at the temp folder. Without it they would not see the events stored above,
    // nor write where the tests look.
    context->data_dir = dir.path();
  }
  // Goes through the registry as an agent's call would, decoding of arguments included, and waits
  // for the asynchronous tool to finish. Files can be inspected as soon as it returns.
  Result<ToolResult> call(std::string name, json args) {
    return testing::run_sync(execute_tool(registry, std::move(name), std::move(args), context));
  }
  // Fills in evidence and reason only where the caller gave none, so a case can pass an empty
  // evidence list to provoke a rejection. The type argument overwrites any "type" in the fields.
  json op(const char* type, json fields = json::object()) {
    fields["type"] = type;
    if (!fields.contains("evidence_ids")) fields["evidence_ids"] = {"draft", "final"};
    if (!fields.contains("reason")) fields["reason"] = "人名：张三";
    return fields;
  }
  // Reads through load_candidates, so the counts in the tests are of normalised candidates, not of
  // raw entries in the file. It looks at segment "seg" alone.
  std::vector<va::VezizAvovazLearningCandidate> stored() {
    return *va::load_candidates(va::candidates_path(dir.path(), va::learning_file_id("seg")));
  }

  // Declared first and so destroyed last: the folder outlives the context and the registry that
  // work on it.
  TempDir dir;
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
  // The episode reader is injected. This one needs no stored episode and returns the segment id
  // plus 20 lines, more than a preview shows.
  std::shared_ptr<ToolRegistry> registry =
      build_learning_agent_registry([](const fs::path&, const va::ReadEpisodeArgs& a) -> Result<std::string> {
        std::string lines;
        for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
        return a.segment_id + "\n" + lines;
      });
};

TEST_F(LearningTools, RegistryOrderAndWrappers) {
  // Compared as a list, so the order of the tools is pinned as well as their names.
  EXPECT_EQ(registry->names(),
            (std::vector<std::string>{"read_episode", "read_memory_document", "write_episode_summary",
                                      "learn_dictionary", "read_knowledge_note", "update_knowledge_note"}));
  auto episode = call("read_episode", {{"segment_id", "seg"}, {"start_ms", 0}, {"end_ms", 1}});
  ASSERT_TRUE(episode.ok()) << episode.error();
  EXPECT_EQ(episode->title, "read_episode");
  EXPECT_EQ(episode->preview,
            "seg\nline 0\nline 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  // The decoder's message comes back with the tool's name in front, so the caller learns which
  // call was malformed.
  EXPECT_EQ(call("read_episode", {{"segment_id", "seg"}, {"start_ms", 0}}).error(),
            "Invalid read_episode arguments: missing field `end_ms`");

  auto doc = call("read_memory_document", {{"document", "dictionary"}});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->title, "memory:dictionary");
  // No dictionary file exists yet. That is a successful call with a notice that the document is
  // empty, while an unknown document name is an error.
  EXPECT_EQ(doc->output, "dictionary.md 为空。");
  EXPECT_EQ(call("read_memory_document", {{"document", "style"}}).error(), "Unknown memory document: style");

  // Blanks alone count as an empty summary.
  EXPECT_EQ(call("write_episode_summary", {{"segment_id", "seg"}, {"run_id", "r"}, {"summary", "   "}}).error(),
            "summary cannot be empty");
  auto summary = call("write_episode_summary", {{"segment_id", "seg"}, {"run_id", "r"}, {"summary", "窗口里的讨论"}});
  ASSERT_TRUE(summary.ok()) << summary.error();
  const std::string id = va::learning_file_id("seg");
  // The output is JSON with two-space indentation, and the URI carries the derived file id, not
  // the segment id the caller sent.
  EXPECT_EQ(summary->output, "{\n  \"status\": \"written\",\n  \"summary_uri\": \"recall://summary/" + id + ".md\"\n}");
  // Read back through the store's own reader, which tolerates front matter, so this checks the
  // body and not the exact bytes of the file.
  EXPECT_EQ(**va::read_summary_body(va::summary_path(dir.path(), id)), "窗口里的讨论");
}

TEST_F(LearningTools, LearnDictionaryCases) {
  auto skipped = call("learn_dictionary", {{"segment_id", "seg"}, {"ops", {op("skip")}}});
  ASSERT_TRUE(skipped.ok());
  // Skipping is a valid outcome with its own status, and it leaves no candidates file behind.
  EXPECT_EQ(skipped->output, "{\n  \"candidates\": [],\n  \"memory_writes\": [],\n  \"status\": \"skipped\"\n}");
  EXPECT_FALSE(fs::exists(va::candidates_path(dir.path(), va::learning_file_id("seg"))));

  // The first row puts a valid operation before a broken one, to show that one bad operation fails
  // the whole call. A term of blanks counts as missing, and operation types are matched by case.
  const struct {
    json ops;
    const char* error;
  } failures[] = {
      {{op("add_term", {{"term", "Dovize"}}), op("add_term", {{"term", "  "}})}, "add_term operation requires term"},
      {{op("add_both", {{"to", "X"}})}, "add_both operation requires from"},
      {{op("add_replacement", {{"from", "X"}})}, "add_replacement operation requires to"},
      {{op("ADD_TERM", {{"term", "X"}})}, "Unknown dictionary operation type: ADD_TERM"},
  };
  for (const auto& f : failures)
    EXPECT_EQ(call("learn_dictionary", {{"segment_id", "seg"}, {"ops", f.ops}}).error(), f.error);
  // The operations have to be checked before the first write: the valid "Dovize" entry of the
  // first row must not have reached the dictionary.
  EXPECT_FALSE(fs::exists(dir / "memory/dictionary.md"));

  // add_both without a term: the term is `to`; top-level defaults fill in.
  auto both = call("learn_dictionary", {{"segment_id", "seg"},
                                        {"evidence_ids", {"draft", "final"}},
                                        {"reason", "人名：张三，容易识别错成张山"},
                                        {"ops", {{{"type", "add_both"}, {"from", " 张山 "}, {"to", "张三"}}}}});
  ASSERT_TRUE(both.ok()) << both.error();
  const json out = json::parse(both->output);
  EXPECT_EQ(out["status"], "applied");
  // The count is of entries, not operations: add_both writes a term and a replacement, giving 2
  // for one operation.
  EXPECT_EQ(out["memory_writes"], json::parse(R"([{"count":2,"target":"memory://dictionary.md"}])"));
  const json& cand = out["candidates"][0];
  // new_content holds the whole dictionary as it stands after the write, not just the added lines.
  EXPECT_EQ(cand["new_content"], read_text(dir / "memory/dictionary.md"));
  EXPECT_EQ(cand["episode_id"], "seg");
  // No claim was given, so the reason passed at the top level serves as the claim.
  EXPECT_EQ(cand["claim"], "人名：张三，容易识别错成张山");
  EXPECT_EQ(cand.begin().key(), "claim");  // a generic value: keys in ascending order
  auto saved = stored();
  // One operation makes one candidate, even though it wrote two entries.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].status, "applied");

  // Every candidate duplicate gives "duplicate"; the candidates file grows.
  auto again = call("learn_dictionary", {{"segment_id", "seg"}, {"ops", {op("add_term", {{"term", "张三"}})}}});
  ASSERT_TRUE(again.ok());
  // The add_both call above already added this term, so nothing new is applied, and the call still
  // succeeds.
  EXPECT_EQ(json::parse(again->output)["status"], "duplicate");
  // One applied among rejections gives "applied".
  auto mixed = call(
      "learn_dictionary",
      {{"segment_id", "seg"},
       {"ops",
        {op("add_term", {{"term", "Lisi"}, {"evidence_ids", json::array()}}), op("add_term", {{"term", "Wangwu"}})}}});
  ASSERT_TRUE(mixed.ok());
  const json m = json::parse(mixed->output);
  EXPECT_EQ(m["status"], "applied");
  // Its empty evidence list is kept as given, not replaced by a default, so this operation is
  // rejected while its neighbour goes through.
  EXPECT_EQ(m["candidates"][0]["status"], "rejected_missing_evidence");
  // Duplicates and rejections are recorded too: 1 from add_both, 1 duplicate, and 2 from the mixed
  // call.
  EXPECT_EQ(stored().size(), 4u);
  // new_content alone is one candidate.
  auto content = call("learn_dictionary",
                      {{"segment_id", "seg"}, {"evidence_ids", {"draft", "final"}}, {"new_content", " Zhao6 \n"}});
  ASSERT_TRUE(content.ok());
  // Given without any operations, the content is trimmed before it is taken as the value: " Zhao6
  // \n" becomes "Zhao6".
  EXPECT_EQ(json::parse(content->output)["candidates"][0]["normalized_value"], "Zhao6");
}

TEST_F(LearningTools, ConcurrentCallsKeepEveryEntryAndCandidate) {
  std::vector<std::thread> threads;
  // Both threads write to the same dictionary and the same candidates file. The twelve terms T0n0
  // to T1n5 are all different, so none can be lost as a duplicate. The thread number is captured
  // by value because the loop variable changes while the threads run.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto r = call("learn_dictionary",
                      {{"segment_id", "seg"},
                       {"ops", {op("add_term", {{"term", "T" + std::to_string(t) + "n" + std::to_string(i)}})}}});
        EXPECT_TRUE(r.ok());
      }
    });
  // Both threads must be done before the files are read, and they use the fixture's members by
  // reference, so they may not outlive the test body.
  for (auto& t : threads) t.join();
  // Loading, changing and saving must be one unit per call. If two calls started from the same old
  // state, the later save would drop the other's entry and a count would fall below 12. The
  // dictionary and the candidates file are checked separately, since either could lose an update.
  EXPECT_EQ(va::parse_dictionary_body(read_text(dir / "memory/dictionary.md"), false).items.size(), 12u);
  EXPECT_EQ(stored().size(), 12u);
}

TEST_F(LearningTools, KnowledgeNoteTools) {
  // Exactly 20000 characters, the longest body that is still returned whole.
  put(dir / "memory/knowledge/Work.md", std::string(20000, 'a'));
  // Path form and URI form name the same note and are both reported as the URI. A refused target
  // (a "..", a colon, or a place outside memory/knowledge) is echoed as it was sent.
  const struct {
    const char* target;
    const char* status;
    const char* reported;
  } targets[] = {
      {"memory/knowledge/Work.md", "found", "memory://knowledge/Work.md"},
      {"memory://knowledge/Work.md", "found", "memory://knowledge/Work.md"},
      {"memory/knowledge/../x.md", "rejected_invalid_target", "memory/knowledge/../x.md"},
      {"memory/knowledge/a:b.md", "rejected_invalid_target", "memory/knowledge/a:b.md"},
      {"notes/x.md", "rejected_invalid_target", "notes/x.md"},
      {"memory/knowledge/Other.md", "not_found", "memory://knowledge/Other.md"},
  };
  for (const auto& t : targets) {
    auto r = call("read_knowledge_note", {{"target_document", t.target}});
    // Bad targets and missing notes are successful calls with a status in the output, so the agent
    // can read the reason and go on.
    ASSERT_TRUE(r.ok()) << r.error();
    const json out = json::parse(r->output);
    EXPECT_EQ(out["status"], t.status) << t.target;
    EXPECT_EQ(out["target_document"], t.reported) << t.target;
  }
  // At the limit nothing is cut and the flag stays false; one character more, below, sets it.
  auto whole = json::parse(call("read_knowledge_note", {{"target_document", "memory/knowledge/Work.md"}})->output);
  EXPECT_EQ(whole["body"].get<std::string>().size(), 20000u);
  EXPECT_EQ(whole["body_truncated"], false);
  put(dir / "memory/knowledge/Work.md", std::string(20001, 'a'));
  auto cut = json::parse(call("read_knowledge_note", {{"target_document", "memory/knowledge/Work.md"}})->output);
  // The notice counts towards the limit: with its two newlines it is 71 characters long, so 19929
  // of the note are kept and the body is 20000 again.
  EXPECT_EQ(cut["body"],
            std::string(19929, 'a') + "\n\n[Knowledge note content truncated at the model-consumption boundary.]");
  EXPECT_EQ(cut["body_truncated"], true);

  // A request that passes every check. The variants below copy it and change one thing, so each
  // refusal has a single cause, and the unchanged request runs last to show it is accepted.
  json update = {{"segment_id", "seg"},
                 {"target_document", "memory/knowledge/Work.md"},
                 {"mode", "append"},
                 {"append_content", "## Learned\n\nx"},
                 {"evidence_ids", {"final"}},
                 {"confidence", 0.8},
                 {"risk", "low"},
                 {"reason", "seen"}};
  // Append mode goes with append_content; a new_content beside it makes the request ambiguous, and
  // it is refused rather than half used. The exact text shows that a refusal still names the note
  // and its title and has a null backup_path.
  json both = update;
  both["new_content"] = "y";
  auto refused = call("update_knowledge_note", both);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->output,
            "{\n  \"backup_path\": null,\n  \"memory_writes\": [],\n  \"reason\": \"seen\",\n"
            "  \"status\": \"rejected_mode_args_mismatch\",\n  \"target_document\": "
            "\"memory://knowledge/Work.md\",\n  \"title\": \"Work\"\n}");
  // The mode is matched by case, so "Append" is not "append".
  json capital = update;
  capital["mode"] = "Append";
  EXPECT_EQ(json::parse(call("update_knowledge_note", capital)->output)["status"], "rejected_invalid_mode");
  // A missing confidence is treated as too low, not as permission to write.
  json no_confidence = update;
  no_confidence.erase("confidence");
  EXPECT_EQ(json::parse(call("update_knowledge_note", no_confidence)->output)["status"], "rejected_low_confidence");
  auto applied = call("update_knowledge_note", update);
  ASSERT_TRUE(applied.ok());
  const json a = json::parse(applied->output);
  EXPECT_EQ(a["status"], "applied");
  EXPECT_EQ(a["memory_writes"], json::parse(R"([{"count":1,"target":"memory://knowledge/Work.md"}])"));
  // The note on disk is still the full 20001 characters without a final newline. The append works
  // on that file and not on the shortened body shown to the model, adds a blank line in between,
  // and ends the file with a newline.
  EXPECT_TRUE(read_text(dir / "memory/knowledge/Work.md").ends_with("a\n\n## Learned\n\nx\n"));
  // The three refused updates are recorded along with the applied one.
  EXPECT_EQ(stored().size(), 4u);
  // Arguments that do not decode are a tool error, unlike the refusals above, which came back as
  // ordinary results with a status.
  EXPECT_EQ(call("update_knowledge_note", {{"segment_id", "s"}}).error(),
            "Invalid update_knowledge_note arguments: missing field `target_document`");
}

TEST(ToolSchemaTest, DictionaryCandidateWritesOnlyItsFields) {
  // The evidence ids keep the order they were given in. An unset confidence leaves no key, while
  // the status is written even though it is still empty. Subject and source_role are filled in by
  // the function.
  auto without = dictionary_candidate("Add 'Dovize'", {"ev_2", "ev_1"}, std::nullopt, "low", "seen twice", "Dovize");
  EXPECT_EQ(dovize::json::to_text(without),
            R"({"type":"dictionary","subject":"用户词典","claim":"Add 'Dovize'","evidence_ids":["ev_2","ev_1"],)"
            R"("source_role":"veziz_avovaz_learning_agent","risk":"low","reason":"seen twice","status":"",)"
            R"("new_content":"Dovize"})");
  auto with = dictionary_candidate("c", {}, 0.75f, "r", "why", "n");
  EXPECT_EQ(with.confidence, std::optional<float>(0.75f));
  // Pins the place of confidence between source_role and risk. 0.75 has an exact binary form, so
  // the float prints without stray digits.
  EXPECT_NE(
      dovize::json::to_text(with).find(R"("source_role":"veziz_avovaz_learning_agent","confidence":0.75,"risk":"r")"),
      std::string::npos)
      << dovize::json::to_text(with);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
