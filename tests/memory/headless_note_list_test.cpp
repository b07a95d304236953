// The note list kept between launches ("notes.list.cache" in the memory
// folder), through dovize-headless: a launch that starts from it answers
// list_notes byte for byte as a launch that reads every note, whatever was
// done to the notes by hand in between, and a kept file that is damaged or
// stale changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "headless_support.hpp"

namespace dovize::memory {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::json;
using testing::read_file_text;
using testing::write_file_text;

constexpr const char* kTakenLine = "[Memory] The note list kept on disk holds ";

class NoteListAcrossLaunches : public ::testing::Test {
 protected:
  void SetUp() override {
    h.settled();
    std::string large = "---\ndescription: \"quoted\" and \\ back\n---\n";
    for (int i = 0; i < 200; ++i) large += "# Heading " + std::to_string(i) + " 标题 \"q\"\n段落 text\ttab\n";
    const std::pair<const char*, std::string> notes[] = {
        {"Empty.md", ""},
        {"Alpha.md", "---\ndescription: first\n---\n# Head\nalpha body"},
        {"Quotes \"and\" back\\slash.md", "\"quoted\" body with \\ and / and a\nline"},
        {"Two\nlines and 12:34 -.md", "a name with a line break, a colon and a dash"},
        {"Unicode 笔记 🎉.md", "# 标题 🎉\n正文 \xe2\x80\xa8 separator"},
        {"Controls.md", "bell \x07 and \x01\x1f del \x7f\r\nend"},
        {"Large.md", large},
    };
    for (const auto& [name, text] : notes) write_file_text(h.knowledge() / name, text);
    fs::create_symlink(h.knowledge() / "Alpha.md", h.knowledge() / "Twin.md");
    write_file_text(h.memory() / "style.md", "Be brief.\n");
    settle();
  }

  // Stamps taken within the moment of a change are not kept: each change
  // first settles, as it does long before a user's next launch.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

  fs::path kept() const { return h.memory() / "notes.list.cache"; }

  // One launch's list_notes answer line, as the output carries it.
  std::string launch(bool* taken = nullptr) const {
    // Only this launch's log lines.
    fs::remove_all(h.data() / "logs");
    auto r = h.run({{"list_notes", json::object()}});
    EXPECT_FALSE(r.child.timed_out) << r.child.err;
    if (taken) *taken = r.logged(kTakenLine);
    for (const auto& line : r.raw)
      if (line.starts_with("{\"id\":1,")) return line;
    ADD_FAILURE() << "no answer: " << r.child.out;
    return {};
  }

  // A launch without the kept file: every note read.
  std::string launch_reading_every_note() const {
    fs::remove(kept());
    return launch();
  }

  Headless h;
};

// A launch takes the list the last one kept, and answers as a launch that
// reads every note does; after a note changed, was added or removed by hand,
// a core document was edited, or a note's time alone moved, the next launch
// shows it, still byte for byte.
TEST_F(NoteListAcrossLaunches, AnswersAsReadingEveryNoteAfterEachChangeByHand) {
  const std::string first = launch_reading_every_note();
  ASSERT_TRUE(fs::exists(kept()));
  struct stat st {};
  ASSERT_EQ(::stat(kept().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool taken = false;
  EXPECT_EQ(launch(&taken), first);
  EXPECT_TRUE(taken);
  EXPECT_NE(first.find("alpha body"), std::string::npos);
  EXPECT_EQ(first.find("\"id\":\"Twin\""), std::string::npos);

  const fs::path alpha = h.knowledge() / "Alpha.md";
  const struct {
    const char* change;
    std::function<void()> make;
    const char* shown;  // a text the answer then holds
  } changes[] = {
      {"rewritten in place, same size, time put back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(alpha.c_str(), &before), 0);
         write_file_text(alpha, "---\ndescription: first\n---\n# Head\nALPHA BODY");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, alpha.c_str(), times, 0), 0);
       },
       "ALPHA BODY"},
      {"added", [&] { write_file_text(h.knowledge() / "Added.md", "# New\nadded by hand"); }, "added by hand"},
      {"removed", [&] { fs::remove(h.knowledge() / "Empty.md"); }, "\"id\":\"Alpha\""},
      {"renamed", [&] { fs::rename(alpha, h.knowledge() / "Beta.md"); }, "\"id\":\"Beta\""},
      {"a core document edited", [&] { write_file_text(h.memory() / "style.md", "Be kind.\n"); }, "Be kind."},
      {"only the time moved",
       [&] {
         const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (h.knowledge() / "Large.md").c_str(), times, 0), 0);
       },
       "2023-11-14T22:13:20Z"},
  };
  std::string before = first;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    c.make();
    settle();
    const std::string shown = launch();
    EXPECT_NE(shown, before);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(shown, launch_reading_every_note());
    before = shown;
  }
  EXPECT_EQ(before.find("\"id\":\"Empty\""), std::string::npos);
  EXPECT_EQ(before.find("\"id\":\"Alpha\""), std::string::npos);
}

// A kept file with a changed byte anywhere, cut short, grown, or one an
// earlier state of the folder left (whole, but its files changed since)
// answers exactly as a launch without it; the launch keeps a sound one.
TEST_F(NoteListAcrossLaunches, DamagedOrStaleFileAnswersAsReadingEveryNote) {
  (void)launch_reading_every_note();
  const std::string stale = read_file_text(kept());
  write_file_text(h.knowledge() / "Alpha.md", "---\ndescription: second\n---\n# Head\nchanged body");
  write_file_text(h.knowledge() / "Added.md", "added");
  settle();
  const std::string expected = launch_reading_every_note();
  ASSERT_NE(expected.find("changed body"), std::string::npos);
  const std::string sound = read_file_text(kept());
  ASSERT_GT(sound.size(), 200u);

  auto changed_at = [&](std::size_t at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const std::size_t line = sound.rfind('\n', sound.size() - 2);
  const struct {
    const char* damage;
    std::string bytes;
  } files[] = {
      {"stale: written before two notes changed", stale},
      {"first byte", changed_at(0)},
      {"inside a preview", changed_at(sound.find("changed body") + 3)},
      {"inside a stamp", changed_at(sound.find("Alpha.md") + 10)},
      {"middle", changed_at(sound.size() / 2)},
      {"inside the last line", changed_at(line + 20)},
      {"last byte", changed_at(sound.size() - 1)},
      {"cut short", sound.substr(0, sound.size() - 40)},
      {"grown", sound + "more\n"},
      {"empty", ""},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.damage);
    write_file_text(kept(), f.bytes);
    bool taken = true;
    EXPECT_EQ(launch(&taken), expected);
    EXPECT_EQ(taken, f.bytes == stale) << "only a whole file is taken";
    EXPECT_EQ(launch(&taken), expected) << "the file that launch kept";
    EXPECT_TRUE(taken);
  }
}

}  // namespace
}  // namespace dovize::memory
