// Note operations and core memory called directly: what the commands do not
// reach (retired core documents, title lookups, content creation) and the
// refusals that keep ids inside the memory folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "memory/core_memory.hpp"
#include "memory/document.hpp"
#include "memory/note_listing.hpp"
#include "memory/notes.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

TEST(CoreMemory, FixedDocuments) {
  MemoryHome h;
  const struct {
    MemoryType type;
    const char* file;
    const char* title;
  } cases[] = {{MemoryType::user, "user.md", "About Me"},
               {MemoryType::preference, "preference.md", "Personal Preference"},
               {MemoryType::dictionary, "dictionary.md", "Dictionary"}};
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto doc = get_core_memory_document(c.type);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->meta.title, c.title);
    EXPECT_EQ(doc->meta.id, std::filesystem::path(c.file).stem().string());
    EXPECT_TRUE(fs::exists(h.memory() / c.file));
    EXPECT_TRUE(capture.contains("Created default core memory file: "));
    log::ScopedCapture second;
    ASSERT_TRUE(get_core_memory_document(c.type).ok());
    EXPECT_FALSE(second.contains("Created default core memory file"));
  }
  auto saved = save_core_memory_document(MemoryType::dictionary, "a\n\n   \t");
  EXPECT_EQ(saved->content, "a\n");
  EXPECT_EQ(save_core_memory_document(MemoryType::dictionary, "  \n")->content, "");
  EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"), "");
  // Deleting the dictionary and asking for the terms recreates an empty file.
  fs::remove(h.memory() / "dictionary.md");
  EXPECT_TRUE(load_dictionary_terms().empty());
  EXPECT_TRUE(fs::exists(h.memory() / "dictionary.md"));

  const fs::path data = h.data();
  EXPECT_TRUE(is_inlined_core_memory_file(data / "memory" / "style.md", data));
  EXPECT_TRUE(is_inlined_core_memory_file(data / "memory" / "." / "dictionary.md", data));
  EXPECT_FALSE(is_inlined_core_memory_file(data / "memory" / "knowledge" / "style.md", data));
  EXPECT_FALSE(is_inlined_core_memory_file(data / "memory" / "user.md", data));
  EXPECT_FALSE(is_inlined_core_memory_file(data / "memory" / "Style.md", data));
}

TEST(NoteOperations, TitlesContentAndRoles) {
  MemoryHome h;
  auto created = create_note_with_content("a/b", "Body  \n\n");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->meta.id, "a_b");
  EXPECT_EQ(read_file_text(h.knowledge() / "a_b.md"), "Body\n");
  EXPECT_EQ(create_note_file("")->meta.id, "untitled");
  EXPECT_TRUE(note_title_exists("a_b"));
  EXPECT_FALSE(note_title_exists("a/b"));
  write_file_text(h.memory() / "Loose.md", "x");
  EXPECT_TRUE(note_title_exists("Loose"));
  EXPECT_EQ(builtin_knowledge_role(" knowledge/FAQ.md "), "business_faq");
  EXPECT_EQ(builtin_knowledge_role("About Me.md"), "about_me");
  EXPECT_EQ(builtin_knowledge_role("faq"), std::nullopt);
  write_file_text(h.knowledge() / "faq.md", "x");
  EXPECT_TRUE(delete_note_file("faq").ok());
  EXPECT_FALSE(fs::exists(h.knowledge() / "faq.md"));
  // Only the description changed: same file, same id.
  auto doc = get_note_by_id("a_b");
  auto same = save_note_snapshot("a_b", "a_b", "Body", std::string("When"), doc->revision);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->meta.id, "a_b");
  EXPECT_EQ(save_note_snapshot("a_b", "  ", "x", std::nullopt, same->revision).error(), "Note title cannot be empty");
  EXPECT_EQ(save_note_snapshot("style", "s", "x", std::nullopt, "r").error(),
            "Cannot save knowledge snapshot for core memory slot (style)");
  EXPECT_EQ(set_note_front_matter("Dictionary", "x", std::nullopt, std::nullopt).error(),
            "Cannot set frontmatter on core memory slot (Dictionary)");
  // Without a revision the save goes through even over a newer file.
  write_file_text(h.knowledge() / "a_b.md", "newer\n");
  EXPECT_EQ(set_note_front_matter("a_b", "mine", std::string("  "), std::nullopt)->content, "mine\n");
  EXPECT_EQ(read_file_text(h.knowledge() / "a_b.md"), "mine\n");
  // A note whose stem the title mapping changes is saved beside the old file.
  write_file_text(h.knowledge() / "index.md", "old index\n");
  ASSERT_TRUE(note_content_update("index", "new index").ok());
  EXPECT_EQ(read_file_text(h.knowledge() / "index (note).md"), "new index\n");
  EXPECT_EQ(read_file_text(h.knowledge() / "index.md"), "old index\n");
}

// Each save puts a new file in the note's place; the note keeps the time it
// was first created through every kind of save, a rename included, and a
// file written by another program reads as created when its file was.
TEST(NoteOperations, EverySaveKeepsTheFirstCreationTime) {
  MemoryHome h;
  write_file_text(h.knowledge() / "probe.md", "x");
  if (::setxattr((h.knowledge() / "probe.md").c_str(), "user.dovize.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  auto created = create_note_with_content("Kept", "first");
  ASSERT_TRUE(created.ok()) << created.error();
  const Timestamp first = get_note_by_id("Kept")->meta.created_at;
  const struct {
    const char* what;
    std::function<Result<NoteDocument>()> save;
    const char* id_after;
  } saves[] = {
      {"body", [] { return note_content_update("Kept", "second"); }, "Kept"},
      {"front matter", [] { return set_note_front_matter("Kept", "third", std::string("When"), std::nullopt); },
       "Kept"},
      {"snapshot",
       [] { return save_note_snapshot("Kept", "Kept", "fourth", std::nullopt, get_note_by_id("Kept")->revision); },
       "Kept"},
      {"snapshot with a new title",
       [] { return save_note_snapshot("Kept", "Renamed", "fifth", std::nullopt, get_note_by_id("Kept")->revision); },
       "Renamed"},
      {"body after the rename", [] { return note_content_update("Renamed", "sixth"); }, "Renamed"},
  };
  for (const auto& c : saves) {
    // The next file is made later than the one it replaces.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto saved = c.save();
    ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error();
    EXPECT_EQ(saved->meta.created_at, first) << c.what;
    EXPECT_GT(saved->meta.updated_at, first) << c.what;
    EXPECT_EQ(get_note_by_id(c.id_after)->meta.created_at, first) << c.what;
  }
  // A file another program wrote (no kept time) reads as its file's creation.
  struct statx sx {};
  write_file_text(h.knowledge() / "Outside.md", "x");
  ASSERT_EQ(::statx(AT_FDCWD, (h.knowledge() / "Outside.md").c_str(), 0, STATX_BTIME, &sx), 0);
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(get_note_by_id("Outside")->meta.created_at.time_since_epoch(),
              std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
  }
  // A kept time that is not a number is passed over.
  ASSERT_EQ(::setxattr((h.knowledge() / "Outside.md").c_str(), "user.dovize.created_at", "soon", 4, 0), 0);
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(get_note_by_id("Outside")->meta.created_at.time_since_epoch(),
              std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
  }
}

TEST(NoteOperations, IdsOutsideTheMemoryFolderFindNothing) {
  MemoryHome h;
  const fs::path outside = h.home.root() / "outside.md";
  write_file_text(outside, "keep\n");
  write_file_text(h.knowledge() / "x.md", "x\n");
  fs::create_symlink(outside, h.knowledge() / "linked.md");
  for (const char* id : {"knowledge/../../outside", "/etc/passwd", "../x", "linked", "../../../outside"}) {
    const std::string expected = "Note '" + std::string(id) + "' not found";
    EXPECT_EQ(get_note_by_id(id).error(), expected);
    EXPECT_EQ(delete_note_file(id).error(), expected);
    EXPECT_EQ(note_content_update(id, "overwritten").error(), expected);
    EXPECT_EQ(set_note_front_matter(id, "overwritten", std::nullopt, std::nullopt).error(), expected);
    EXPECT_EQ(save_note_snapshot(id, "t", "overwritten", std::nullopt, "r").error(), expected);
  }
  EXPECT_EQ(read_file_text(outside), "keep\n");
  EXPECT_TRUE(fs::is_symlink(h.knowledge() / "linked.md"));
}

// The listing shows what get_note opens and nothing else: a note that is a
// link (out of the memory folder or to another note) or a FIFO is left out,
// and a preview follows its file through every change.
TEST(NoteListing, OnlyPlainFilesAndFreshPreviews) {
  MemoryHome h;
  fs::create_directories(h.knowledge());
  fs::create_directories(h.root_outside());
  write_file_text(h.root_outside() / "secret.txt", "outside the memory folder");
  write_file_text(h.knowledge() / "Plain.md", "# One\nfirst body");
  fs::create_symlink(h.root_outside() / "secret.txt", h.knowledge() / "Leak.md");
  fs::create_symlink(h.knowledge() / "Plain.md", h.knowledge() / "Twin.md");
  ASSERT_EQ(::mkfifo((h.knowledge() / "Pipe.md").c_str(), 0600), 0);
  auto ids = [] {
    std::vector<std::string> out;
    auto list = list_memory_notes();
    EXPECT_TRUE(list.ok()) << list.error();
    if (list.ok())
      for (const auto& s : *list) out.push_back(s.id + ":" + s.body_preview);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> first = ids();
  for (const auto& entry : first) {
    EXPECT_EQ(entry.find("outside"), std::string::npos) << entry;
    EXPECT_FALSE(entry.starts_with("Leak:") || entry.starts_with("Twin:") || entry.starts_with("Pipe:")) << entry;
  }
  EXPECT_NE(std::find(first.begin(), first.end(), "Plain:# One\nfirst body"), first.end());
  EXPECT_FALSE(get_note_by_id("Leak").ok());
  EXPECT_FALSE(get_note_by_id("Twin").ok());

  // Rewritten in place with the same size and its old time put back, then
  // replaced by a rename: each text is listed.
  for (const char* body : {"# One\nsecond bod", "# One\nthird body"}) {
    const fs::path target = h.knowledge() / "Plain.md";
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    write_file_text(target, body);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    const auto now = ids();
    EXPECT_NE(std::find(now.begin(), now.end(), std::string("Plain:") + body), now.end()) << body;
  }
  write_file_text(h.knowledge() / "next.tmp", "# One\nrenamed in");
  fs::rename(h.knowledge() / "next.tmp", h.knowledge() / "Plain.md");
  const auto renamed = ids();
  EXPECT_NE(std::find(renamed.begin(), renamed.end(), "Plain:# One\nrenamed in"), renamed.end());
}

// A kept listing is the listing of the files as they stand: the answer of a
// second list is byte for byte the first, and a note's time, description and
// text follow its file; each summary shows what get_note reads.
TEST(NoteListing, KeptSummariesAreThoseOfTheFiles) {
  MemoryHome h;
  fs::create_directories(h.knowledge());
  write_file_text(h.knowledge() / "Alpha.md", "---\ndescription: first\n---\n# Head\nalpha body");
  write_file_text(h.knowledge() / "FAQ.md", "# Questions\nasked often");
  auto answer = [] {
    auto list = list_memory_notes();
    EXPECT_TRUE(list.ok()) << list.error();
    std::string out;
    if (list.ok())
      for (const auto& s : *list) out += note_summary_json(s).dump() + "\n";
    return out;
  };
  auto shown = [](const std::string& id) {
    auto list = list_memory_notes();
    EXPECT_TRUE(list.ok()) << list.error();
    if (list.ok())
      for (const auto& s : *list)
        if (s.id == id) return s;
    ADD_FAILURE() << id << " not listed";
    return NoteSummary{};
  };
  const std::string first = answer();
  EXPECT_EQ(answer(), first);
  for (const char* id : {"Alpha", "FAQ"}) {
    auto doc = get_note_by_id(id);
    ASSERT_TRUE(doc.ok()) << doc.error();
    const NoteSummary s = shown(id);
    EXPECT_EQ(s.updated_at, doc->meta.updated_at) << id;
    EXPECT_EQ(s.description, doc->meta.description) << id;
    EXPECT_EQ(s.title, doc->meta.title) << id;
  }
  EXPECT_EQ(shown("FAQ").always_load_role, builtin_knowledge_role("FAQ"));

  // Only the time changes: the listing shows the new time.
  const fs::path alpha = h.knowledge() / "Alpha.md";
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, alpha.c_str(), times, 0), 0);
  auto moved = get_note_by_id("Alpha");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(shown("Alpha").updated_at, moved->meta.updated_at);
  EXPECT_NE(answer(), first);

  // A new description and text.
  write_file_text(alpha, "---\ndescription: second\n---\n## Other\nnew body");
  const NoteSummary changed = shown("Alpha");
  EXPECT_EQ(changed.description, std::optional<std::string>("second"));
  EXPECT_EQ(changed.heading_titles, std::vector<std::string>{"Other"});
  EXPECT_EQ(changed.body_preview, "## Other\nnew body");
}

// A first list reads many notes side by side: each summary is still the one
// of its own file, newest first, every note once.
TEST(NoteListing, ManyNotesReadSideBySideAreEachTheirOwn) {
  MemoryHome h;
  fs::create_directories(h.knowledge());
  constexpr int kNotes = 300;
  for (int i = 0; i < kNotes; ++i) {
    const fs::path file = h.knowledge() / ("Note " + std::to_string(i) + ".md");
    std::string text = i % 3 ? "---\ndescription: about " + std::to_string(i) + "\n---\n" : "";
    text += "# Heading " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i % 7) * 90, 'x');
    write_file_text(file, text);
    const struct timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  auto list = list_memory_notes();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<NoteSummary> notes;
  for (const auto& s : *list)
    if (s.type == MemoryType::note) notes.push_back(s);
  ASSERT_EQ(notes.size(), static_cast<std::size_t>(kNotes));
  for (int k = 0; k < kNotes; ++k) {
    const NoteSummary& s = notes[static_cast<std::size_t>(k)];
    const int i = kNotes - 1 - k;  // newest first
    SCOPED_TRACE(s.id);
    EXPECT_EQ(s.id, "Note " + std::to_string(i));
    auto doc = get_note_by_id(s.id);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(s.updated_at, doc->meta.updated_at);
    EXPECT_EQ(s.description, doc->meta.description);
    EXPECT_EQ(s.heading_titles, std::vector<std::string>{"Heading " + std::to_string(i)});
    EXPECT_EQ(s.body_preview, doc->content.substr(0, 400));
  }
}

// A process's first list of a memory folder starts from the list kept on
// disk: the command's answer is the one of reading every note, and the
// summaries a caller asks for are whole, each read from its file again.
TEST(NoteListing, StartedFromTheKeptListSummariesAreWhole) {
  MemoryHome h;
  fs::create_directories(h.knowledge());
  write_file_text(h.knowledge() / "Alpha.md", "---\ndescription: first\n---\n# Head\nalpha body");
  write_file_text(h.knowledge() / "FAQ.md", "# Questions\nasked often");
  ASSERT_TRUE(save_core_memory_document(MemoryType::style, "Be brief.").ok());
  auto summaries = [] {
    auto list = list_memory_notes();
    EXPECT_TRUE(list.ok()) << list.error();
    Json tree = Json::array();
    if (list.ok())
      for (const auto& s : *list) tree.push_back(note_summary_json(s));
    return tree.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  (void)note_list_answer_text();
  // Read again once settled, and put down.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto read = note_list_answer_text();
  ASSERT_TRUE(read.ok()) << read.error();
  keep_note_list_now();
  ASSERT_TRUE(fs::exists(h.memory() / "notes.list.cache"));
  const std::string expected = summaries();
  ASSERT_EQ(**read, expected);
  {
    // Another folder listed meanwhile: this one's is taken from disk again.
    MemoryHome other;
    ASSERT_TRUE(note_list_answer_text().ok());
  }
  log::ScopedCapture capture;
  EXPECT_EQ(summaries(), expected);
  EXPECT_TRUE(capture.contains("[Memory] The note list kept on disk holds 2 of 2 notes")) << capture.joined();
  EXPECT_EQ(*note_list_answer_text().value(), expected);
}

// The list command's answer is written as text: byte for byte the dump of
// the summaries' value trees, over notes of every odd shape, and the same
// text again while nothing changed, a new one after any change.
TEST(NoteListing, AnswerTextIsTheDumpOfTheSummaries) {
  MemoryHome h;
  fs::create_directories(h.knowledge());
  std::string large = "---\ndescription: \"quoted\" and \\ back\n---\n";
  for (int i = 0; i < 400; ++i) large += "# Heading " + std::to_string(i) + " 标题 \"q\"\n段落 text\ttab\n";
  const struct {
    const char* name;
    std::string text;
  } notes[] = {
      {"Empty.md", ""},
      {"Only front.md", "---\ndescription: just this\n---\n"},
      {"Quotes \"and\" back\\slash.md", "\"quoted\" body with \\ and / and a\nline"},
      {"Unicode 笔记 ünï 🎉.md", "# 标题 🎉\n正文 \xe2\x80\xa8 separator and emoji 😀"},
      {"Controls.md", "bell \x07 and \x01\x1f del \x7f\r\nend"},
      {"Large.md", large},
      {"FAQ.md", "# Questions\n```\n# not a heading\n```\n## Real"},
      {"About Me.md", "---\ndescription: \n---\nbody"},
  };
  for (const auto& n : notes) write_file_text(h.knowledge() / n.name, n.text);
  ASSERT_TRUE(save_core_memory_document(MemoryType::style, "Be brief. \"Quote\" me").ok());
  auto expected = [] {
    auto list = list_memory_notes();
    EXPECT_TRUE(list.ok()) << list.error();
    Json tree = Json::array();
    if (list.ok())
      for (const auto& s : *list) tree.push_back(note_summary_json(s));
    return tree.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  auto text = [] {
    auto answer = note_list_answer_text();
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? *answer : std::make_shared<const std::string>();
  };
  // Stamps taken in the moment of a change are not trusted: the files (the
  // dictionary the first list creates among them) first settle.
  (void)text();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const auto first = text();
  EXPECT_EQ(*first, expected());
  EXPECT_EQ(first->find("\"id\":\"Large\""), first->rfind("\"id\":\"Large\""));
  EXPECT_EQ(text().get(), first.get()) << "an unchanged list keeps its answer";

  // Each kind of change gives a new answer, still the summaries' dump.
  const fs::path alpha = h.knowledge() / "Alpha.md";
  const std::function<void()> changes[] = {
      [&] { write_file_text(alpha, "# New\nnote"); },
      [&] {
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, alpha.c_str(), times, 0), 0);
      },
      [&] { write_file_text(alpha, "# Neu\nnote"); },  // same size, in place
      [&] { ASSERT_TRUE(save_core_memory_document(MemoryType::dictionary, "- term").ok()); },
      [&] { fs::rename(alpha, h.knowledge() / "Beta.md"); },
      [&] { fs::remove(h.knowledge() / "Beta.md"); },
  };
  auto before = first;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // The stamps of the last list have settled, so it is the change that
    // must be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_EQ(*text(), expected());
    before = text();
    changes[i]();
    const auto after = text();
    EXPECT_NE(*after, *before);
    EXPECT_EQ(*after, expected());
  }
}

TEST(NoteOperations, EightSnapshotsOfOneRevision) {
  MemoryHome h;
  write_file_text(h.knowledge() / "Race.md", "start\n");
  const std::string rev = get_note_by_id("Race")->revision;
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = save_note_snapshot("Race", "Race", "w" + std::to_string(i), std::nullopt, rev);
      if (r.ok())
        ++ok;
      else if (r.error() == "MEMORY_REVISION_CONFLICT")
        ++conflicts;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
}

// A body save racing renames: each save writes the note it read, under its
// name at that moment, or answers "not found"; the folder never ends with a
// second file under an old title, and every answered save is the note's body.
TEST(NoteOperations, BodySavesRacingRenamesNeverBringAnOldNoteBack) {
  MemoryHome h;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    const std::string t0 = "T" + std::to_string(round), t1 = "U" + std::to_string(round);
    write_file_text(h.knowledge() / (t0 + ".md"), "start\n");
    const std::string rev = get_note_by_id(t0)->revision;
    std::atomic<bool> go{false};
    Result<NoteDocument> saved = err("not run"), renamed = err("not run");
    std::thread saver([&] {
      while (!go.load()) std::this_thread::yield();
      saved = note_content_update(t0, "edit " + std::to_string(round));
    });
    std::thread renamer([&] {
      while (!go.load()) std::this_thread::yield();
      renamed = save_note_snapshot(t0, t1, "start\n", std::nullopt, rev);
    });
    go = true;
    saver.join();
    renamer.join();
    // Every file of this round's note, under either title or a numbered one.
    std::vector<std::string> files;
    std::string names;
    for (const auto& e : fs::directory_iterator(h.knowledge())) {
      const std::string stem = e.path().stem().string();
      for (const std::string& t : {t0, t1})
        if (stem == t || stem.starts_with(t + " ")) {
          files.push_back(e.path().filename().string());
          names += " " + files.back();
        }
    }
    ASSERT_EQ(files.size(), 1u) << names;
    // Either the save came first (the rename then meets a new revision) or
    // the rename did (the save then finds no note of that name).
    if (saved.ok()) {
      EXPECT_EQ(saved->meta.id, t0);
      EXPECT_EQ(saved->content, "edit " + std::to_string(round) + "\n");
      ASSERT_FALSE(renamed.ok());
      EXPECT_EQ(renamed.error(), "MEMORY_REVISION_CONFLICT");
      EXPECT_EQ(files[0], t0 + ".md");
    } else {
      ASSERT_TRUE(renamed.ok()) << renamed.error();
      EXPECT_EQ(files[0], t1 + ".md");
      EXPECT_EQ(saved.error(), "Note '" + t0 + "' not found");
    }
  }
}

}  // namespace
}  // namespace dovize::memory
