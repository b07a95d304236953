// The writers of the memory tree and the skill store on a real data folder in
// which a folder below the store was swapped for a link to a folder outside
// (holding a stand-in config.json and a copy of what the folder held) just
// before the writer runs: the writer fails or changes only the store, and
// nothing outside changes, with openat2 and with the O_NOFOLLOW walk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/beneath.hpp"
#include "memory/core_memory.hpp"
#include "memory/learning_history.hpp"
#include "memory/learning_writes.hpp"
#include "memory/notes.hpp"
#include "memory/skills/store.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

constexpr const char* kStandIn = "{\n  \"apiKey\": \"sk-stand-in-0123456789\"\n}\n";

// Every entry below `root` with its kind, rights and bytes (or link target).
std::map<std::string, std::string> snapshot_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    std::string value = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) value += read_file_text(it->path());
    if (S_ISLNK(st.st_mode)) value += fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

config::SkillEntry skill(const std::string& name, const std::string& body) {
  return config::SkillEntry{name, "What it does",           body, config::SkillScope::voice_assistant,
                            true, config::SkillSource::user};
}

struct Case {
  const char* name;
  // The folder (below the data folder) that becomes a link to the outside one.
  const char* swapped;
  std::function<Status(const MemoryHome&)> write;
  bool fails = true;  // else it succeeds on the store alone
};

Status status_of(const auto& result) { return result.ok() ? ok_status() : Status(err(result.error())); }

std::vector<Case> cases() {
  return {
      {"create_note_file", "memory/knowledge", [](const MemoryHome&) { return status_of(create_note_file("Fresh")); }},
      {"note_content_update", "memory/knowledge",
       [](const MemoryHome&) { return status_of(note_content_update("Note", "changed body")); }},
      {"set_note_front_matter", "memory/knowledge",
       [](const MemoryHome&) {
         return status_of(set_note_front_matter("Note", "changed body", std::string("d"), std::nullopt));
       }},
      {"save_note_snapshot with a new title", "memory/knowledge",
       [](const MemoryHome& h) {
         const std::string revision = read_file_text(h.home.root() / "revision");
         return status_of(save_note_snapshot("Note", "config", "changed body", std::nullopt, revision));
       }},
      {"delete_note_file", "memory/knowledge", [](const MemoryHome&) { return delete_note_file("Note"); }},
      {"write_note_document", "memory/knowledge",
       [](const MemoryHome&) {
         NoteDocument doc;
         doc.meta.type = MemoryType::note;
         doc.meta.id = "Note";
         doc.meta.title = "Note";
         doc.content = "changed body";
         return write_note_document(doc);
       }},
      {"write_learned_knowledge_note", "memory/knowledge",
       [](const MemoryHome& h) {
         return write_learned_knowledge_note(h.data(), h.knowledge() / "Note.md", std::nullopt, "learned");
       }},
      {"backup_knowledge_note", "memory/.veziz-avovaz",
       [](const MemoryHome& h) {
         NoteDocument doc;
         doc.meta.id = "Note";
         doc.content = "old body";
         return status_of(backup_knowledge_note(h.data(), doc));
       }},
      {"write_episode_summary_file", "memory/.veziz-avovaz/agent",
       [](const MemoryHome& h) { return status_of(write_episode_summary_file(h.data(), "ep-1", "run-1", "summary")); }},
      {"append_learning_history", "memory/.learning",
       [](const MemoryHome& h) {
         return status_of(append_learning_history(h.data(), {LearningHistoryTarget::Kind::knowledge, "Note"},
                                                  "learned a fact", "ep-1"));
       }},
      {"append_learning_history beside an existing file", "memory/.learning/knowledge",
       [](const MemoryHome& h) {
         return status_of(append_learning_history(h.data(), {LearningHistoryTarget::Kind::knowledge, "Note"},
                                                  "learned a fact", "ep-1"));
       }},
      {"save_skill_file of a new skill", "skills/voice_assistant",
       [](const MemoryHome&) { return save_skill_file(skill("Fresh", "new body"), std::nullopt); }},
      {"save_skill_file of an existing skill", "skills/voice_assistant",
       [](const MemoryHome&) { return save_skill_file(skill("Weekly", "changed body"), std::string("Weekly")); }},
      {"save_skill_file renaming a skill", "skills/voice_assistant",
       [](const MemoryHome&) { return save_skill_file(skill("Monthly", "changed body"), std::string("Weekly")); }},
      {"save_skill_file into a linked skill folder", "skills/voice_assistant/Weekly",
       [](const MemoryHome&) { return save_skill_file(skill("Weekly", "changed body"), std::string("Weekly")); }},
      {"delete_skill_folder", "skills/voice_assistant",
       [](const MemoryHome&) { return delete_skill_folder("Weekly", config::SkillScope::voice_assistant); }},
      // The link itself is the skill's folder: it goes, what it points to stays.
      {"delete_skill_folder of a linked skill folder", "skills/voice_assistant/Weekly",
       [](const MemoryHome&) { return delete_skill_folder("Weekly", config::SkillScope::voice_assistant); }, false},
  };
}

class StoreConfinement : public ::testing::TestWithParam<bool> {
 protected:
  StoreConfinement() { set_open_beneath_walk_only(GetParam()); }
  ~StoreConfinement() override { set_open_beneath_walk_only(false); }
};

TEST_P(StoreConfinement, NoWriterReachesOutsideThroughASwappedFolder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    MemoryHome h;
    // The store as the application made it.
    auto created = create_note_with_content("Note", "original body");
    ASSERT_TRUE(created.ok()) << created.error();
    write_file_text(h.home.root() / "revision", created->revision);
    ASSERT_TRUE(save_skill_file(skill("Weekly", "original body"), std::nullopt).ok());
    for (const char* folder : {"memory/.veziz-avovaz/agent/summaries", "memory/.learning/knowledge"})
      fs::create_directories(h.data() / folder);
    write_file_text(h.data() / "memory/.learning/knowledge/Note.jsonl", "");

    // The swap: the folder moves aside, a copy of it with the stand-in
    // settings file lies outside, and a link to the copy takes its name.
    const fs::path swapped = h.data() / c.swapped;
    const fs::path outside = h.root_outside();
    fs::copy(swapped, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    write_file_text(outside / "config.json", kStandIn);
    fs::rename(swapped, fs::path(swapped.string() + ".real"));
    fs::create_directory_symlink(outside, swapped);
    const auto before = snapshot_of(outside);
    ASSERT_TRUE(before.contains("config.json"));

    const Status st = c.write(h);
    if (c.fails)
      EXPECT_FALSE(st.ok()) << "the writer succeeded";
    else
      EXPECT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(snapshot_of(outside), before) << "something outside changed";
    EXPECT_EQ(read_file_text(outside / "config.json"), kStandIn);
  }
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, StoreConfinement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

// A core slot whose file was swapped for a link to the settings file: the
// save replaces the link, never what it points to.
TEST(StoreConfinement, CoreSlotSaveReplacesALinkInsteadOfWritingThroughIt) {
  MemoryHome h;
  ASSERT_TRUE(get_core_memory_document(MemoryType::dictionary).ok());
  fs::create_directories(h.root_outside());
  write_file_text(h.root_outside() / "config.json", kStandIn);
  const fs::path slot = h.memory() / "dictionary.md";
  fs::remove(slot);
  fs::create_symlink(h.root_outside() / "config.json", slot);
  auto saved = save_core_memory_document(MemoryType::dictionary, "Dovize\n");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file_text(h.root_outside() / "config.json"), kStandIn);
  EXPECT_FALSE(fs::is_symlink(slot));
  EXPECT_EQ(read_file_text(slot), "Dovize\n");
}

}  // namespace
}  // namespace dovize::memory
