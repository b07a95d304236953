// Knowledge-note learning over a data folder with notes and stored events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "memory/learning_history.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/knowledge.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& p) { return dovize::testing::read_file_text(p); }
void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

TEST(KnowledgeTargets, Forms) {
  const struct {
    const char* raw;
    const char* title;  // nullptr: invalid
  } cases[] = {
      {"memory/knowledge/Work.md", "Work"},
      {" memory://knowledge/Work.md ", "Work"},
      {"memory://knowledge/工作 笔记.md", "工作 笔记"},
      {"memory/knowledge/a/b.md", nullptr},
      {"memory/knowledge/.hidden.md", nullptr},
      {"memory/knowledge/a..b.md", nullptr},
      {"memory/knowledge/a:b.md", nullptr},
      {"memory/knowledge/a\\b.md", nullptr},
      {"memory/knowledge/.md", nullptr},
      {"knowledge/Work.md", nullptr},
      {"Memory/knowledge/Work.md", nullptr},
      {"memory/knowledge/Work.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto t = normalize_knowledge_target(c.raw);
    ASSERT_EQ(t.has_value(), c.title != nullptr) << c.raw;
    if (t) {
      EXPECT_EQ(t->title, c.title);
      EXPECT_EQ(t->uri, std::string("memory://knowledge/") + c.title + ".md");
      EXPECT_EQ(t->location, std::string("memory/knowledge/") + c.title + ".md");
    }
  }
  EXPECT_TRUE(normalize_knowledge_target("memory/knowledge/" + std::string(60, 'x') + ".md"));
  EXPECT_FALSE(normalize_knowledge_target("memory/knowledge/" + std::string(61, 'x') + ".md"));

  auto h = parse_markdown_heading("##Deploy  steps ##");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->level, 2);
  EXPECT_EQ(h->text, "Deploy  steps");
  EXPECT_FALSE(parse_markdown_heading("####### seven"));
  EXPECT_FALSE(parse_markdown_heading("plain"));
}

TEST(KnowledgeTargets, ModelBoundary) {
  const std::string exact(20000, 'a');
  EXPECT_EQ(truncate_for_model(exact, 20000).text, exact);
  EXPECT_FALSE(truncate_for_model(exact, 20000).truncated);
  const auto cut = truncate_for_model(exact + "b", 20000);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text,
            std::string(19929, 'a') + "\n\n[Knowledge note content truncated at the model-consumption boundary.]");
  std::string han;
  for (int i = 0; i < 2001; ++i) han += "张";
  const auto description = truncate_for_model(han, 2000);
  EXPECT_TRUE(description.truncated);
  EXPECT_TRUE(description.text.starts_with(han.substr(0, 1929 * 3) + "\n\n["));
  EXPECT_EQ(description.text.size(), 1929u * 3 + 71);
}

class KnowledgeLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [id, trigger] :
         {std::pair{"draft", VezizAvovazTrigger::voice_input_paste}, {"final", VezizAvovazTrigger::enter_send}}) {
      VezizAvovazEvent e;
      e.id = id;
      e.timestamp_ms = 1'766'000'000'000;
      e.trigger = trigger;
      e.app = "Editor";
      ASSERT_TRUE(append_event(dir.path(), e).ok());
    }
    put(note(),
        "---\ndescription: How we work\n---\n# Work\n\nIntro\n\n## Deploy  steps\n\nold step\n\n### Detail\n\nx\n\n## "
        "Other\n\ny\n");
  }
  fs::path note() const { return dir / "memory/knowledge/Work.md"; }
  VezizAvovazLearningCandidate submission(std::string mode, std::string content) {
    VezizAvovazLearningCandidate c;
    c.claim = mode;
    c.new_content = std::move(content);
    c.target_document = "memory/knowledge/Work.md";
    c.evidence_ids = {"draft", "final"};
    c.reason = "seen in the session";
    c.confidence = 0.9f;
    c.risk = "low";
    c.source_role = "veziz_avovaz_learning_agent";
    return c;
  }
  std::vector<VezizAvovazLearningCandidate> stored() {
    return *load_candidates(candidates_path(dir.path(), learning_file_id("seg")));
  }
  TempDir dir;
};

TEST_F(KnowledgeLearning, RejectionsInOrder) {
  auto with = [&](auto change) {
    auto c = submission("append", "## New\n\nz");
    change(c);
    return c;
  };
  const struct {
    VezizAvovazLearningCandidate c;
    const char* status;
  } cases[] = {
      {with([](auto& c) { c.target_document = "memory/knowledge/../x.md"; }), "rejected_invalid_target"},
      {with([](auto& c) { c.title = "work"; }), "rejected_title_mismatch"},
      {with([](auto& c) { c.target_document = "memory://knowledge/Missing.md"; }), "not_found"},
      {with([](auto& c) { c.evidence_ids.clear(); }), "rejected_no_evidence"},
      {with([](auto& c) { c.evidence_ids = {"draft"}; }), "rejected_draft_only_evidence"},
      {with([](auto& c) { c.reason = "  "; }), "rejected_no_reason"},
      {with([](auto& c) { c.confidence = 0.7199f; }), "rejected_low_confidence"},
      {with([](auto& c) { c.confidence.reset(); }), "rejected_low_confidence"},
      {with([](auto& c) { c.risk = "Low"; }), "rejected_high_risk"},
      {with([](auto& c) { c.risk = " low"; }), "rejected_high_risk"},
      {with([](auto& c) { c.claim = "merge"; }), "rejected_invalid_mode"},
      {with([](auto& c) { c.new_content.reset(); }), "rejected_mode_args_mismatch"},
  };
  for (const auto& k : cases) {
    auto r = update_knowledge_note_apply(dir.path(), "seg", k.c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->candidate.status, k.status) << k.status;
    EXPECT_TRUE(r->memory_writes.empty());
  }
  EXPECT_EQ(stored().size(), std::size(cases));
  // Unknown evidence ids alone are no draft-only evidence; a missing risk counts as medium.
  auto unknown = with([](auto& c) {
    c.evidence_ids = {"nobody"};
    c.risk.reset();
    c.confidence = 0.72f;
    c.title = " Work ";
  });
  auto r = update_knowledge_note_apply(dir.path(), "seg", unknown);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->candidate.status, "applied");
}

TEST_F(KnowledgeLearning, ReplaceNeedsHalfTheBody) {
  put(note(), std::string(101, 'b'));
  auto short_one = update_knowledge_note_apply(dir.path(), "seg", submission("replace", std::string(49, 'n')));
  ASSERT_TRUE(short_one.ok());
  EXPECT_EQ(short_one->candidate.status, "rejected_too_short");
  auto enough = update_knowledge_note_apply(dir.path(), "seg", submission(" replace ", std::string(50, 'n')));
  ASSERT_TRUE(enough.ok());
  EXPECT_EQ(enough->candidate.status, "applied");
  EXPECT_EQ(read_text(note()), std::string(50, 'n') + "\n");
  ASSERT_TRUE(enough->candidate.backup_path);
  const std::string prefix = "memory://.veziz-avovaz/agent/backups/knowledge/";
  ASSERT_TRUE(enough->candidate.backup_path->starts_with(prefix + "Work."));
  EXPECT_EQ(read_text(dir / "memory/.veziz-avovaz/agent/backups/knowledge" /
                      enough->candidate.backup_path->substr(prefix.size())),
            std::string(101, 'b'));
  EXPECT_EQ(enough->memory_writes, (std::vector<VezizAvovazLearningMemoryWrite>{{"memory://knowledge/Work.md", 1}}));
}

TEST_F(KnowledgeLearning, AppendReplacesTheSameHeadingOrAppends) {
  auto same = update_knowledge_note_apply(dir.path(), "seg", submission("append", "## Deploy steps\n\nnew step"));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->candidate.status, "applied");
  EXPECT_EQ(same->candidate.section_title, std::optional<std::string>("Deploy steps"));
  EXPECT_TRUE(same->candidate.backup_path.has_value());
  EXPECT_EQ(read_text(note()),
            "---\ndescription: How we work\n---\n# Work\n\nIntro\n\n## Deploy steps\n\nnew step\n\n## Other\n\ny\n");
  EXPECT_EQ(same->candidate.description, std::optional<std::string>("How we work"));

  auto other = update_knowledge_note_apply(dir.path(), "seg", submission("append", "## deploy steps\n\nlower"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->candidate.status, "applied");
  EXPECT_FALSE(other->candidate.backup_path.has_value());
  EXPECT_TRUE(read_text(note()).ends_with("## Other\n\ny\n\n## deploy steps\n\nlower\n"));

  auto again = update_knowledge_note_apply(dir.path(), "seg", submission("append", "## deploy steps\n\nlower"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->candidate.status, "duplicate");
  // The section compared line by line after trimming is a duplicate too.
  auto spaced =
      update_knowledge_note_apply(dir.path(), "seg", submission("append", "## Deploy steps\n\n\n  new step  "));
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->candidate.status, "duplicate");

  // One applied candidate per key stays in the file.
  auto list = stored();
  std::size_t applied = 0;
  for (const auto& c : list) applied += c.status == "applied";
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(applied, 2u);  // "Deploy steps" and "deploy steps" differ in case
  auto history = memory::read_learning_history(dir.path(), {memory::LearningHistoryTarget::Kind::knowledge, "Work"});
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].summary, "seen in the session.");
}

TEST_F(KnowledgeLearning, ReadsForTheModel) {
  auto found = nlohmann::json::parse(*read_knowledge_note_for_learning(dir.path(), "memory/knowledge/Work.md"));
  EXPECT_EQ(found["status"], "found");
  EXPECT_EQ(found["target_document"], "memory://knowledge/Work.md");
  EXPECT_EQ(found["matched_title"], "Work");
  EXPECT_EQ(found["body_truncated"], false);
  EXPECT_EQ(found["description"], "How we work");
  EXPECT_EQ(*read_knowledge_note_for_learning(dir.path(), "memory/knowledge/a/b.md"),
            "{\n  \"status\": \"rejected_invalid_target\",\n  \"target_document\": \"memory/knowledge/a/b.md\"\n}");
  EXPECT_EQ(*read_knowledge_note_for_learning(dir.path(), "memory/knowledge/None.md"),
            "{\n  \"status\": \"not_found\",\n  \"target_document\": \"memory://knowledge/None.md\"\n}");

  EXPECT_EQ(*read_memory_document_for_learning(dir.path(), "dictionary"), "dictionary.md 为空。");
  put(dir / "memory/dictionary.md", " \n");
  EXPECT_EQ(*read_memory_document_for_learning(dir.path(), "dictionary"), "dictionary.md 为空。");
  put(dir / "memory/dictionary.md", "# 2025-01-01\n\nA\n");
  EXPECT_EQ(*read_memory_document_for_learning(dir.path(), "dictionary"), "# 2025-01-01\n\nA\n");
  EXPECT_EQ(read_memory_document_for_learning(dir.path(), "Dictionary").error(), "Unknown memory document: Dictionary");
}

}  // namespace
}  // namespace dovize::veziz_avovaz
