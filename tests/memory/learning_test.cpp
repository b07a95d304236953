// Learning writes (sensitive words, learned notes, backups, summaries) and
// the learning history (append, read, move).
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "memory/learning_history.hpp"
#include "memory/learning_writes.hpp"
#include "memory/storage.hpp"

#include <nlohmann/json.hpp>
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;
using Kind = LearningHistoryTarget::Kind;

TEST(LearningWrites, SensitiveWords) {
  // Case and white space do not hide a word, not even a tab inside it or the full-width space
  // \xe3\x80\x80 before it. The negatives mark the limits: "sk-" counts at the start but not in
  // "my sk-abc", "ghp" needs its underscore, and "passport" is no password.
  const struct {
    const char* text;
    bool sensitive;
  } cases[] = {
      {"my Pass Word", true}, {"API-KEY", true}, {"sk-abcdef", true},  {"验证码", true},
      {"x 密 码 y", true},    {"xoxb-1", true},  {"ghp_123", true},    {"\xe3\x80\x80Tok\tEN", true},
      {"passport", false},    {"ghp", false},    {"my sk-abc", false}, {"sk", false},
      {"Kubernetes", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_sensitive_words(c.text), c.sensitive) << c.text;
}

// The writers share one home, and each refusal is followed by a look at the files it must have
// spared.
TEST(LearningWrites, NotesBackupsAndSummaries) {
  MemoryHome h;
  const fs::path note = h.knowledge() / "Learned.md";
  fs::create_directories(h.knowledge());
  // A description brings front matter, and a body without a final newline gets one.
  ASSERT_TRUE(write_learned_knowledge_note(h.data(), note, std::string("When asked"), "Body").ok());
  EXPECT_EQ(read_file_text(note), "---\ndescription: When asked\n---\nBody\n");
  // The whole file is replaced, so without a description the earlier front matter goes too. A body
  // that already ends in newlines is kept as it is.
  ASSERT_TRUE(write_learned_knowledge_note(h.data(), note, std::nullopt, "Body\n\n").ok());
  EXPECT_EQ(read_file_text(note), "Body\n\n");
  // Never outside the memory folder, never through a link.
  const fs::path outside = h.home.root() / "outside.md";
  write_file_text(outside, "keep");
  // A write that followed this link would replace "keep" outside the memory folder.
  fs::create_symlink(outside, h.knowledge() / "Link.md");
  auto linked = write_learned_knowledge_note(h.data(), h.knowledge() / "Link.md", std::nullopt, "x");
  EXPECT_EQ(linked.error(), "Failed to write knowledge note " + (h.knowledge() / "Link.md").string() +
                                ": the note file is a symbolic link");
  // The two ".." steps lead out of knowledge and memory to o.md in the data folder, so the path
  // must be judged by where it ends and not by how it begins.
  EXPECT_FALSE(write_learned_knowledge_note(h.data(), h.knowledge() / ".." / ".." / "o.md", std::nullopt, "x").ok());
  EXPECT_EQ(read_file_text(outside), "keep");
  EXPECT_FALSE(fs::exists(h.data() / "o.md"));

  NoteDocument doc;
  doc.meta.id = "Plan";
  doc.content = "old body";
  auto ref = backup_knowledge_note(h.data(), doc);
  ASSERT_TRUE(ref.ok()) << ref.error();
  const std::string prefix = "memory://.veziz-avovaz/agent/backups/knowledge/Plan.";
  ASSERT_EQ(ref->substr(0, prefix.size()), prefix);
  // "Plan." has 5 characters; stepping back by 5 keeps them, which gives the complete file name.
  EXPECT_EQ(read_file_text(h.memory() / ".veziz-avovaz/agent/backups/knowledge" / ref->substr(prefix.size() - 5)),
            "old body");

  EXPECT_EQ(write_episode_summary_file(h.data(), "e", "r", "  \n ").error(), "summary cannot be empty");
  // A space, quotes and a backslash: characters that a file name should not carry and that front
  // matter has to escape.
  const std::string id = "ep \"1\"\\x";
  auto summary = write_episode_summary_file(h.data(), id, "run\"", "\n\n  Did things.  \n\n");
  ASSERT_TRUE(summary.ok()) << summary.error();
  const std::string stem = episode_file_stem(id);
  // The space, both quotes and the backslash each become "-", which gives "ep--1--x", and one more
  // "-" leads to a suffix that is not pinned here.
  EXPECT_EQ(stem.substr(0, 9), "ep--1--x-");
  EXPECT_EQ(*summary, "recall://summary/" + stem + ".md");
  // The front matter keeps the exact id in escaped form, which the stem alone no longer shows. The
  // summary is trimmed and ends in one newline.
  EXPECT_EQ(read_file_text(episode_summary_path(h.data(), stem)),
            "---\nepisode_id: \"ep \\\"1\\\"\\\\x\"\nrun_id: \"run\\\"\"\n---\n\nDid things.\n");
}

TEST(LearningHistory, AppendReadAndRefusals) {
  MemoryHome h;
  const LearningHistoryTarget dict{Kind::dictionary, {}};
  EXPECT_EQ(append_learning_history(h.data(), dict, "  ", "e").error(), "写入历史摘要不能为空");
  EXPECT_EQ(append_learning_history(h.data(), dict, "s", " ").error(), "写入历史 episode_id 不能为空");
  // Both refusals come before anything is written, so not even an empty history file is left.
  EXPECT_FALSE(fs::exists(learning_history_path(h.data(), dict)));
  // A missing history is an empty list and not an error.
  EXPECT_TRUE(read_learning_history(h.data(), dict)->empty());
  auto first = append_learning_history(h.data(), dict, " first ", " e1 ");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->summary, "first");
  // A UTC time in whole seconds such as 2026-03-01T10:00:00Z has 20 characters.
  EXPECT_EQ(first->at.size(), 20u);
  EXPECT_EQ(first->at.back(), 'Z');
  // A blank line and a junk line between records.
  write_file_text(learning_history_path(h.data(), dict),
                  read_file_text(learning_history_path(h.data(), dict)) + "\nnot json\n" +
                      R"({"at":"a","summary":"s","summary":"t","episode_id":"e"})" + "\n");
  ASSERT_TRUE(append_learning_history(h.data(), dict, "second", "e2").ok());
  // Capturing starts just before the read, so only the warnings of this one read are counted.
  log::ScopedCapture capture;
  auto records = read_learning_history(h.data(), dict);
  ASSERT_TRUE(records.ok());
  // Of four lines with text, two are valid records. They come newest first, the reverse of their
  // order in the file.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].summary, "second");
  EXPECT_EQ((*records)[1].summary, "first");
  int warnings = 0;
  // The blank line between the records is passed over without a warning.
  for (const auto& l : capture.lines())
    warnings += l.find("[Memory] Skipped malformed learning history record") != std::string::npos;
  EXPECT_EQ(warnings, 2);  // the junk line and the repeated key
  // Pins "at" as the first key of a record.
  EXPECT_EQ(learning_history_json(*records).dump().substr(0, 7), "[{\"at\":");
  // A history path that is a folder cannot be opened for appending.
  fs::create_directories(learning_history_path(h.data(), {Kind::me, {}}));
  // Error 21 is EISDIR on Linux, and its text is part of the expected message.
  EXPECT_EQ(append_learning_history(h.data(), {Kind::me, {}}, "s", "e").error(),
            "打开写入历史文件失败: Is a directory (os error 21)");
  // The slash in a title becomes "_", so a title cannot create or reach another folder.
  EXPECT_EQ(learning_history_path(h.data(), {Kind::knowledge, "A/B"}),
            h.memory() / ".learning" / "knowledge" / "A_B.jsonl");
}

// A history whose last append was torn: cut inside a multi-byte character
// or at an ASCII byte, the whole records before it still list.
TEST(LearningHistory, ATornLastLineCostsThatLineOnly) {
  MemoryHome h;
  const LearningHistoryTarget dict{Kind::dictionary, {}};
  ASSERT_TRUE(append_learning_history(h.data(), dict, "第一", "e1").ok());
  ASSERT_TRUE(append_learning_history(h.data(), dict, "第二", "e2").ok());
  const std::string whole = read_file_text(learning_history_path(h.data(), dict));
  const std::string torn = R"({"at":"2026-03-01T10:00:00Z","summary":"第三","episode_id":"e3"})";
  // Both characters take 3 bytes: +1 cuts inside the first, +4 inside the second, and both leave
  // invalid UTF-8. The last cut drops 3"} and leaves valid text but unfinished JSON.
  for (std::size_t cut : {torn.find("第三") + 1, torn.find("第三") + 4, torn.size() - 3}) {
    SCOPED_TRACE(cut);
    // Starts again from the whole records each time, so the cuts do not pile up.
    write_file_text(learning_history_path(h.data(), dict), whole + torn.substr(0, cut));
    auto records = read_learning_history(h.data(), dict);
    ASSERT_TRUE(records.ok()) << records.error();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].summary, "第二");
    EXPECT_EQ((*records)[1].summary, "第一");
  }
}

TEST(LearningHistory, MoveRenamesOrMerges) {
  MemoryHome h;
  const LearningHistoryTarget a{Kind::knowledge, "A"}, b{Kind::knowledge, "B"}, c{Kind::knowledge, "C"};
  // Moving a history that does not exist succeeds and does nothing, since a note may never have
  // had one.
  EXPECT_TRUE(move_knowledge_learning_history(h.data(), "none", "A").ok());
  ASSERT_TRUE(append_learning_history(h.data(), a, "a1", "e").ok());
  // B has no history yet, so A's simply takes its place.
  ASSERT_TRUE(move_knowledge_learning_history(h.data(), "A", "B").ok());
  EXPECT_FALSE(fs::exists(learning_history_path(h.data(), a)));
  EXPECT_EQ(read_learning_history(h.data(), b)->size(), 1u);
  ASSERT_TRUE(append_learning_history(h.data(), c, "c1", "e").ok());
  // C has records already, so B's are added to them and B's file goes.
  ASSERT_TRUE(move_knowledge_learning_history(h.data(), "B", "C").ok());
  EXPECT_FALSE(fs::exists(learning_history_path(h.data(), b)));
  auto merged = read_learning_history(h.data(), c);
  ASSERT_EQ(merged->size(), 2u);
  // a1 was written before c1 and still lists first: the order follows the place in the file, not
  // the time in the record.
  EXPECT_EQ((*merged)[0].summary, "a1");  // the old title's records come after the new title's
  EXPECT_EQ((*merged)[1].summary, "c1");
}

TEST(LearningHistory, CommandTargets) {
  // A blank name is treated like a missing one.
  EXPECT_EQ(learning_history_target("knowledge", std::string("  ")).error(),
            "Knowledge write history is missing a name");
  EXPECT_EQ(learning_history_target("knowledge", std::nullopt).error(), "Knowledge write history is missing a name");
  // The type is matched with its case, so "Dictionary" is unknown.
  EXPECT_EQ(learning_history_target("Dictionary", std::nullopt).error(), "Unknown memory write history type");
  EXPECT_EQ(learning_history_target("knowledge", std::string(" Plan "))->title, "Plan");
  // Only knowledge histories need a name; for "me" one may be passed without causing an error.
  EXPECT_EQ(learning_history_target("me", std::string("ignored"))->kind, Kind::me);
}

}  // namespace
}  // namespace dovize::memory
