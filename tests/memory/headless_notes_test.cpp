// The note, core memory and dictionary commands through dovize-headless.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "headless_support.hpp"
#include "memory/document.hpp"

namespace dovize::memory {
namespace {

using testing::Headless;
using testing::json;
using testing::ordered_json;
using testing::read_file_text;
using testing::write_file_text;

// All six calls go out in one run, and answer(n) picks the reply to the nth call, counting from 1.
// Only the two creations may change the folder. The deletions cover a built-in note and a core
// document named both ways, with and without ".md".
TEST(HeadlessNotes, CreateTwiceAndRefusedDeletes) {
  Headless h;
  h.settled();
  auto r = h.run({{"create_note", {{"title", "Plan"}}},
                  {"create_note", {{"title", "Plan"}}},
                  {"delete_note", {{"id", "About Me"}}},
                  {"delete_note", {{"id", "style"}}},
                  {"delete_note", {{"id", "dictionary.md"}}},
                  {"get_note", {{"id", "nothing here"}}}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The two creations run at the same time: one each of the two names.
  std::set<std::string> ids = {r.answer(1)["ok"]["meta"]["id"], r.answer(2)["ok"]["meta"]["id"]};
  EXPECT_EQ(ids, (std::set<std::string>{"Plan", "Plan 2"})) << r.answer(1).dump();
  // Whichever of the two names the second call was given, its note starts empty, so these checks
  // don't depend on which creation finished first.
  EXPECT_EQ(r.answer(2)["ok"]["content"], "");
  EXPECT_EQ(r.answer(2)["ok"]["revision"], note_revision_sha256(""));
  std::vector<std::string> keys;
  // items() refers to the JSON value it is called on, so the value is held in a variable for the
  // whole loop. The order of the keys is checked too, and a note without a description has no such
  // key at all.
  const auto meta = r.answer(2)["ok"]["meta"];
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "type", "created_at", "updated_at"}));
  EXPECT_EQ(r.answer(3)["err"], "Built-in knowledge cannot be deleted; clear its body instead");
  EXPECT_EQ(r.answer(4)["err"], "Cannot delete core memory file (style)");
  EXPECT_EQ(r.answer(5)["err"], "Cannot delete core memory file (dictionary.md)");
  EXPECT_EQ(r.answer(6)["err"], "Note 'nothing here' not found");
  const auto events = r.events("memory-changed");
  // One event for each creation: the three refused deletions and the failed read announce nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"].dump(), "{}");
  EXPECT_EQ(read_file_text(h.knowledge() / "Plan 2.md"), "");
  EXPECT_TRUE(fs::exists(h.knowledge() / "About Me.md"));
}

// Two runs on one note: five saves that must leave it alone, then one that changes text,
// description and name together. The second run depends on the first having written nothing, since
// it still sends the revision of the original text.
TEST(HeadlessNotes, SnapshotRenamesAndChecksRevisions) {
  Headless h;
  h.settled();
  write_file_text(h.knowledge() / "Plan.md", "Old plan\n");
  // Occupies the name the note is later renamed to, so that the rename has to find another.
  write_file_text(h.knowledge() / "Final.md", "taken\n");
  // The learning history is a file of its own named after the note, so a rename has to take it
  // along.
  write_file_text(h.memory() / ".learning" / "knowledge" / "Plan.jsonl",
                  "{\"at\":\"2026-01-01T00:00:00Z\",\"summary\":\"s\",\"episode_id\":\"e\"}\n");
  const std::string rev = note_revision_sha256("Old plan\n");
  // Calls of one run go to the task pool together; refusals first, then the save.
  auto refused = h.run({{"save_knowledge_note_snapshot",
                         {{"id", "Plan"}, {"title", "Plan"}, {"content", "x"}, {"expectedRevision", "stale"}}},
                        {"save_knowledge_note_snapshot",
                         {{"id", "Plan"}, {"title", "Plan"}, {"content", "x"}, {"expectedRevision", "  "}}},
                        {"save_knowledge_note_snapshot", {{"id", "Plan"}, {"title", "Plan"}, {"content", "x"}}},
                        {"save_note_with_metadata", {{"id", "Plan"}, {"content", "x"}, {"expectedRevision", "stale"}}},
                        {"save_knowledge_note_snapshot",
                         {{"id", "About Me"}, {"title", "About me"}, {"content", "x"}, {"expectedRevision", "r"}}}});
  ASSERT_FALSE(refused.child.timed_out) << refused.child.err;
  // A revision of blanks counts as a wrong one, not as leave to skip the check. Leaving the
  // argument out, as call 3 does, is a different error that names the argument.
  for (int id : {1, 2, 4}) EXPECT_EQ(refused.answer(id)["err"], "MEMORY_REVISION_CONFLICT") << id;
  EXPECT_NE(refused.answer(3)["err"].get<std::string>().find("expectedRevision"), std::string::npos)
      << refused.answer(3).dump();
  // "About me" differs from the id only in the case of one letter and still counts as a new name.
  // The revision "r" can't match either, yet the name is the error reported.
  EXPECT_EQ(refused.answer(5)["err"], "Built-in knowledge names cannot be changed");
  EXPECT_EQ(read_file_text(h.knowledge() / "Plan.md"), "Old plan\n");
  EXPECT_TRUE(refused.events("memory-changed").empty());

  auto r = h.run({{"save_knowledge_note_snapshot",
                   {{"id", "Plan"},
                    {"title", " Final "},
                    {"content", "New plan"},
                    {"description", " Use it "},
                    {"expectedRevision", rev}}}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The title " Final " is trimmed to "Final"; Final.md exists, so the note becomes "Final 2".
  EXPECT_EQ(r.answer(1)["ok"]["meta"]["id"], "Final 2") << r.answer(1).dump();
  EXPECT_EQ(r.answer(1)["ok"]["meta"]["description"], "Use it");
  EXPECT_EQ(r.answer(1)["ok"]["content"], "New plan\n");
  // The revision covers the whole file, front matter included, while the content in the answer is
  // the body alone. Hashing that content would give a different value, so the next save has to
  // send the revision from the answer.
  EXPECT_EQ(r.answer(1)["ok"]["revision"], note_revision_sha256("---\ndescription: Use it\n---\nNew plan\n"));
  EXPECT_EQ(read_file_text(h.knowledge() / "Final 2.md"), "---\ndescription: Use it\n---\nNew plan\n");
  EXPECT_EQ(read_file_text(h.knowledge() / "Final.md"), "taken\n");
  EXPECT_FALSE(fs::exists(h.knowledge() / "Plan.md"));
  EXPECT_FALSE(fs::exists(h.memory() / ".learning" / "knowledge" / "Plan.jsonl"));
  // Saving and renaming in one call is announced once, not once per step.
  EXPECT_EQ(r.events("memory-changed").size(), 1u);
  auto history = h.run({{"list_memory_learning_history", {{"target", "knowledge"}, {"title", "Final 2"}}}});
  // The record is found under the new name, with its fields and their order as they were written
  // under the old one.
  EXPECT_EQ(history.answer(1)["ok"].dump(), R"([{"at":"2026-01-01T00:00:00Z","summary":"s","episode_id":"e"}])");
}

// A title whose file name the file system refuses: the content is saved
// under the old name, the answer names the failed rename, and the pages still
// hear that the store changed.
TEST(HeadlessNotes, FailedRenameKeepsTheContentAndTellsThePages) {
  Headless h;
  h.settled();
  write_file_text(h.knowledge() / "Plan.md", "old\n");
  std::string title;
  // Each round adds one character of four bytes, so 100 of them make 400. Linux file systems
  // commonly stop at 255 bytes for one name.
  for (int i = 0; i < 100; ++i) title += "\xf0\x9f\x98\x80";  // 400 bytes, over the name limit
  auto r = h.run(
      {{"save_knowledge_note_snapshot",
        {{"id", "Plan"}, {"title", title}, {"content", "kept"}, {"expectedRevision", note_revision_sha256("old\n")}}}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // 36 is the Linux number for a name that is too long, so this text holds on that platform only.
  EXPECT_EQ(r.answer(1)["err"], "Failed to rename note: File name too long (os error 36)") << r.answer(1).dump();
  // The text is written before the rename is tried and is not rolled back when that fails. After
  // this error the revision the caller sent is therefore out of date.
  EXPECT_EQ(read_file_text(h.knowledge() / "Plan.md"), "kept\n");
  EXPECT_EQ(r.events("memory-changed").size(), 1u);
}

TEST(HeadlessNotes, ListHeadingsPreviewsAndOrder) {
  Headless h;
  h.settled();
  // Only two of these lines are headings: the one inside the code fence, the one without a space
  // and the one with seven marks don't count, and "## Risks ##" loses its closing marks.
  write_file_text(h.knowledge() / "Plan.md",
                  "# Goals\n```\n# not a heading\n```\n#NoSpace\n####### seven\n## Risks ##\n");
  std::string long_body;
  // Thirty headings exceed the 24 a list entry keeps. They take 200 bytes (10 of 6 and 20 of 7),
  // so with the 1000 letters the body is far longer than the 400 of a preview. The text is plain
  // ASCII, so bytes and characters agree.
  for (int i = 0; i < 30; ++i) long_body += "## H" + std::to_string(i) + "\n";
  long_body += std::string(1000, 'z');
  write_file_text(h.knowledge() / "Long.md", "---\ndescription: long one\n---\n" + long_body);
  write_file_text(h.knowledge() / "Later.md", "later");
  // Times: Later newest, then Long, then Plan; built-in notes and core files older.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(10);
  for (const char* n : {"About Me.md", "FAQ.md"}) fs::last_write_time(h.knowledge() / n, base);
  fs::last_write_time(h.knowledge() / "Plan.md", base + std::chrono::hours(1));
  fs::last_write_time(h.knowledge() / "Long.md", base + std::chrono::hours(2));
  // The core files are written before their times are set, because a later write would move the
  // time to the present and put them at the top.
  write_file_text(h.memory() / "style.md", "");
  write_file_text(h.memory() / "dictionary.md", "");
  fs::last_write_time(h.memory() / "style.md", base);
  fs::last_write_time(h.memory() / "dictionary.md", base);
  auto r = h.run({{"list_notes", json::object()}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const auto list = r.answer(1)["ok"];
  // Later, Long, Plan and the two built-in notes, plus the two core documents.
  ASSERT_EQ(list.size(), 7u) << list.dump();
  EXPECT_EQ(list[0]["id"], "Later");
  EXPECT_EQ(list[1]["id"], "Long");
  EXPECT_EQ(list[2]["id"], "Plan");
  // Equal times keep style, dictionary, then the folder's order.
  EXPECT_EQ(list[3]["id"], "style");
  EXPECT_EQ(list[3]["title"], "Style");
  EXPECT_EQ(list[4]["id"], "dictionary");
  EXPECT_EQ(list[2]["heading_titles"].dump(), R"(["Goals","Risks"])");
  EXPECT_EQ(list[1]["heading_titles"].size(), 24u);
  EXPECT_EQ(list[1]["body_preview"].get<std::string>().size(), 400u);
  EXPECT_EQ(list[1]["description"], "long one");
  // A note without headings leaves the key out instead of carrying an empty array.
  EXPECT_FALSE(list[0].contains("heading_titles"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "body_preview", "updated_at", "type", "description",
                                            "heading_titles"}));
  // The folder's order for the two built-in notes isn't fixed, so each is recognised by its id.
  for (int i = 5; i < 7; ++i) {
    const std::string id = list[i]["id"];
    EXPECT_EQ(list[i]["always_load_role"], id == "FAQ" ? "business_faq" : "about_me") << id;
  }
}

// The first run mixes good and refused calls on the core documents; two more runs then replace the
// dictionary list, which is kept in dictionary.json, apart from dictionary.md.
TEST(HeadlessNotes, CoreMemoryAndDictionaryList) {
  Headless h;
  h.settled();
  auto r = h.run({{"get_core_memory", {{"memoryType", "style"}}},
                  {"get_core_memory", {{"memoryType", "note"}}},
                  {"save_core_memory_content", {{"memoryType", "note"}, {"content", "x"}}},
                  {"get_core_memory", {{"memoryType", "Style"}}},
                  {"save_core_memory_content", {{"memoryType", "dictionary"}, {"content", "Kubernetes  \n\n  "}}},
                  {"save_user_dictionary", {{"entries", json::array({{{"id", "1"}}})}}}});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  EXPECT_EQ(r.answer(1)["ok"]["meta"]["type"], "style");
  EXPECT_EQ(r.answer(1)["ok"]["meta"]["title"], "Style");
  EXPECT_EQ(r.answer(1)["ok"]["content"], "");
  EXPECT_EQ(read_file_text(h.memory() / "style.md"), "");
  struct stat st {};
  ASSERT_EQ(::stat((h.memory() / "style.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "note" is a known type without a file of its own, so reading and saving are both refused.
  // "Style" fails earlier, because type names are matched by case.
  EXPECT_EQ(r.answer(2)["err"], "Memory type Note does not have a fixed filename");
  EXPECT_EQ(r.answer(3)["err"], "Memory type Note does not have a fixed filename");
  EXPECT_NE(r.answer(4)["err"].get<std::string>().find("unknown variant `Style`"), std::string::npos);
  // Blanks and empty lines at the end are cut and a single line break is put back.
  EXPECT_EQ(r.answer(5)["ok"]["content"], "Kubernetes\n");
  EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"), "Kubernetes\n");
  EXPECT_NE(r.answer(6)["err"].get<std::string>().find("missing field `term`"), std::string::npos)
      << r.answer(6).dump();
  // The list of one run, then an empty list of the next.
  auto saved = h.run(
      {{"save_user_dictionary", {{"entries", json::array({{{"id", "1"}, {"term", "k8s"}, {"note", nullptr}}})}}}});
  EXPECT_EQ(saved.answer(1)["ok"], nullptr);
  // A null note is left out of the file, which is indented by two spaces and has no line break at
  // its end.
  EXPECT_EQ(read_file_text(h.data() / "dictionary.json"), "[\n  {\n    \"id\": \"1\",\n    \"term\": \"k8s\"\n  }\n]");
  auto emptied = h.run({{"save_user_dictionary", {{"entries", json::array()}}}});
  EXPECT_EQ(emptied.answer(1)["ok"], nullptr);
  EXPECT_EQ(read_file_text(h.data() / "dictionary.json"), "[]");
  EXPECT_TRUE(emptied.events("memory-changed").empty());
  // The one event comes from saving the dictionary document in call 5. The refused saves and the
  // read of style raise none, and neither does saving the entry list.
  EXPECT_EQ(r.events("memory-changed").size(), 1u);
  EXPECT_TRUE(r.logged("Created default core memory file: \"" + (h.memory() / "style.md").string() + "\""));
}

// Eight saves start from the same revision. If checking the revision and writing the file were not
// one step for the other savers, several could pass the check before the first write, and more
// than one would succeed.
TEST(HeadlessNotes, OneOfEightSavesOfOneRevisionWins) {
  Headless h;
  h.settled();
  write_file_text(h.knowledge() / "Race.md", "start\n");
  const std::string rev = note_revision_sha256("start\n");
  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back({"save_note_with_metadata",
                     {{"id", "Race"}, {"content", "writer " + std::to_string(i)}, {"expectedRevision", rev}}});
  auto r = h.run(calls);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  int ok = 0, conflicts = 0;
  std::string winner;
  for (int id = 1; id <= 8; ++id) {
    const auto a = r.answer(id);
    if (a.contains("ok")) {
      ++ok;
      // Each writer sends a different text, so the content of the accepted answer can be matched
      // with what is left on disk.
      winner = a["ok"]["content"];
    } else if (a["err"] == "MEMORY_REVISION_CONFLICT") {
      ++conflicts;
    }
  }
  // Any other error is counted in neither number, so it would show as a sum below eight.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 7);
  EXPECT_EQ(read_file_text(h.knowledge() / "Race.md"), winner);
}

}  // namespace
}  // namespace dovize::memory
