// The start-up migrations of the memory tree through dovize-headless, on
// fixture trees: the files left behind (names and bytes) and the log lines.
#include <gtest/gtest.h>

#include "headless_support.hpp"

namespace dovize::memory {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::json;
using testing::read_file_text;
using testing::write_file_text;

// Every file below a folder with its bytes, sorted by name; the kept note
// list, a derived file that each start may write again, is left out.
std::string snapshot(const fs::path& root) {
  // Rows take three forms, told apart by their ending: a link, a folder with a slash, or a file
  // with its bytes.
  std::vector<std::string> rows;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. The walk just ends, so
  // a root that does not exist gives an empty string. The iterator does not descend into linked
  // folders.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "notes.list.cache") continue;
    // The link test has to come first, because is_directory follows links and would list a linked
    // folder as a plain one.
    if (it->is_symlink())
      rows.push_back(rel + " -> link");
    else if (it->is_directory())
      rows.push_back(rel + "/");
    else
      rows.push_back(rel + " = " + read_file_text(it->path()));
  }
  // Directory order is unspecified. Sorting lets two snapshots be compared as plain strings.
  std::sort(rows.begin(), rows.end());
  std::string out;
  // The row's newline comes on top of the file's own, so "ideas\n" is listed as "ideas\n\n" and an
  // empty marker as its name, " = " and one newline.
  for (const auto& r : rows) out += r + "\n";
  return out;
}

// Puts a path in double quotes, as the log lines show it. Nothing is escaped, so it fits only
// paths without quotes or backslashes.
std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// The exact text matters in three tests: for a moved user.md, for a freshly seeded About Me.md and
// for an upgraded one.
const std::string kAboutMeDescription =
    "Tell ZI Vavev who you are, what you do, and how you usually introduce yourself. It uses this information to "
    "generate more accurate replies for you.";

// Puts the remains of several old layouts into one tree, so the migrations have to get along
// within a single start. The second start on the same folder then shows that they are finished.
TEST(HeadlessStartup, OldInstallationInOneStart) {
  Headless h;
  const fs::path m = h.memory(), k = h.knowledge();
  // The title in the front matter decides the new name: the file is renamed to "Weekly review.md"
  // first and then moved, which is why two log lines are expected for it.
  write_file_text(m / "notes" / "note_0a1b2c3d.md", "---\ntitle: \"Weekly review\"\n---\nMonday\n");
  // The same name exists in both folders. The note already in knowledge keeps its name and bytes,
  // and the incoming one becomes "Plan (from notes).md".
  write_file_text(m / "notes" / "Plan.md", "old plan\n");
  write_file_text(k / "Plan.md", "new plan\n");
  write_file_text(m / "Ideas.md", "ideas\n");
  write_file_text(m / "dictionary.md", "---\nupdated: 2024-05-01\n---\n\n# 2024-05-01\nfoo");
  // The marker lies in the retired subfolder, so it must be honoured from there and end up at the
  // memory root. Were it ignored, the dictionary's front matter would be stripped.
  write_file_text(m / ".dedirezu" / ".migrated_v3_no_frontmatter", "");
  write_file_text(m / ".dedirezu" / "old.txt", "x");
  // The log counts all 7 backups. The rows below look for 3 and 7 with their own bytes, b3 and b7,
  // so a renumbering on the way would show.
  for (int n = 1; n <= 7; ++n)
    write_file_text(m / ("user." + std::to_string(n) + ".backup.md"), "b" + std::to_string(n));
  // The title line is not carried over: the moved note gets the standard description instead, and
  // the body stays as it is.
  write_file_text(m / "user.md", "---\ntitle: Me\n---\nI build tools.");
  // Occupies the name user.md would take, which forces the move to "About Me 2.md" and must leave
  // this text alone.
  write_file_text(k / "About Me.md", "mine\n");
  // Only the learning_enabled line may go; the user's description and the body remain.
  write_file_text(k / "Learn.md", "---\ndescription: Keep\nlearning_enabled: true\n---\nBody\n");

  // No calls means empty input, so everything checked below is the work of the start itself.
  auto r = h.run({});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const std::string about2 = "---\ndescription: " + kAboutMeDescription + "\n---\nI build tools.";
  const std::string tree = snapshot(m);
  // Each row is searched for on its own, so a failure names the missing row and prints the whole
  // tree beside it.
  for (const std::string& row : std::vector<std::string>{
           ".default_about_me_format_v3 = \n", ".migrated_v3_no_frontmatter = \n", ".user_moved_to_knowledge_v07 = \n",
           ".default_knowledge_templates_seeded_v1 = \n", ".default_common_reply_template_seeded_v2 = \n",
           ".veziz-avovaz/agent/backups/core/user.3.backup.md = b3\n",
           ".veziz-avovaz/agent/backups/core/user.7.backup.md = b7\n",
           "knowledge/Weekly review.md = ---\ntitle: \"Weekly review\"\n---\nMonday\n\n",
           "knowledge/Plan.md = new plan\n\n", "knowledge/Plan (from notes).md = old plan\n\n",
           "knowledge/Ideas.md = ideas\n\n", "knowledge/About Me.md = mine\n\n",
           "knowledge/About Me 2.md = " + about2 + "\n", "knowledge/Learn.md = ---\ndescription: Keep\n---\nBody\n\n",
           // The legacy marker kept the front matter strip from running.
           "dictionary.md = ---\nupdated: 2024-05-01\n---\n\n# 2024-05-01\nfoo\n"})
    EXPECT_NE(tree.find(row), std::string::npos) << row << "\n" << tree;
  for (const std::string& gone :
       std::vector<std::string>{"notes/", ".dedirezu/", "user.md", "Ideas.md =", "user.1.backup.md", "user.2.backup.md",
                                "core/user.1.", "core/user.2."})
    EXPECT_EQ(tree.find("\n" + gone), std::string::npos) << gone << "\n" << tree;
  // The templates are seeded one by one: FAQ.md is written although About Me.md was already there.
  EXPECT_TRUE(fs::exists(k / "FAQ.md"));

  // The bytes \xe2\x86\x92 are the UTF-8 arrow. Three notes are involved, yet the count is 4,
  // which is what one rename plus three moves add up to. The order of the lines is not checked.
  for (const std::string& line : std::vector<std::string>{
           "[Migration] Renamed \"note_0a1b2c3d.md\" \xe2\x86\x92 \"Weekly review.md\"",
           "[Migration] Moved " + q(m / "notes" / "Weekly review.md") + " \xe2\x86\x92 " + q(k / "Weekly review.md"),
           "[Migration] Moved (collision) " + q(m / "notes" / "Plan.md") + " \xe2\x86\x92 " +
               q(k / "Plan (from notes).md"),
           "[Migration] Removed empty legacy notes dir: " + q(m / "notes"),
           "[Migration] Moved " + q(m / "Ideas.md") + " \xe2\x86\x92 " + q(k / "Ideas.md"),
           "[Migration] Knowledge-dir + legacy-filename pass migrated 4 note file(s)",
           "[Startup] Migrated 4 legacy note(s) to title-based filenames",
           "[Startup] No frontmatter needed stripping",
           "[Migration] Cleaned retired learning frontmatter from 1 knowledge note(s)",
           "[Startup] Cleaned retired learning frontmatter from 1 knowledge note(s)",
           "[Migration] Moved legacy strip-frontmatter marker to root",
           "[Migration] Retired memory/.dedirezu/ subdirectory",
           "[Startup] Retired legacy memory/.dedirezu/ subdir",
           "[Startup] Relocated 7 legacy core backup(s) to .veziz-avovaz/agent/backups/core/",
           "[Migration] Moved user.md into knowledge base as knowledge/About Me 2.md",
           "[Startup] Moved user.md into the knowledge base",
           "[Startup] Seeded default knowledge templates at " + q(k / "FAQ.md"),
       })
    EXPECT_TRUE(r.logged(line)) << line << "\n" << r.child.err;
  // However many files moved, a start sends one event for all of them.
  EXPECT_EQ(r.events("memory-changed").size(), 1u);

  // A second start changes nothing and says so at debug level.
  auto again = h.run({});
  // Compares names and bytes of the whole tree, so a note moved, seeded or rewritten twice would
  // show here.
  EXPECT_EQ(snapshot(m), tree);
  // Searches the standard error of this run and not logged(), because run() also reads every file
  // in the log folder, which both starts share. A line of the first start could match there.
  for (const char* line :
       {"[Startup] No legacy notes needed migration", "[Startup] No frontmatter needed stripping",
        "[Startup] No retired knowledge-note learning frontmatter to clean", "[Startup] No .dedirezu/ subdir to retire",
        "[Startup] No legacy core backups to relocate", "[Startup] user.md move skipped (none/already done)",
        "[Startup] Default knowledge templates seed skipped"})
    EXPECT_NE(again.child.err.find(line), std::string::npos) << line << "\n" << again.child.err;
  // Debug lines with the same tag are allowed; the level in front of the tag is what must not
  // appear.
  EXPECT_EQ(again.child.err.find("info [Migration]"), std::string::npos) << again.child.err;
  EXPECT_EQ(again.child.err.find("[Migration] Moved"), std::string::npos);
  EXPECT_TRUE(again.events("memory-changed").empty());
}

// Headless creates only the config, home and runtime folders, so the start has to build the memory
// tree from nothing.
TEST(HeadlessStartup, FreshFolderGetsTheBuiltInNotes) {
  Headless h;
  auto r = h.run({});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const std::string about = read_file_text(h.knowledge() / "About Me.md");
  // 17 is the length of "---\ndescription: ", 4 plus 13 characters. Comparing from the first byte
  // makes sure that the front matter opens the file.
  EXPECT_EQ(about.substr(0, 17 + kAboutMeDescription.size()), "---\ndescription: " + kAboutMeDescription);
  EXPECT_NE(about.find("\n---\n## Identity\n- Name:\n- Role:\n"), std::string::npos) << about;
  EXPECT_TRUE(about.ends_with("- Other information I often share:\n"));
  const std::string faq = read_file_text(h.knowledge() / "FAQ.md");
  EXPECT_NE(faq.find("## Who is it for?"), std::string::npos);
  EXPECT_TRUE(faq.ends_with("ZI Vavev can attach it when relevant.\n")) << faq;
  // The format markers are set as well, so notes seeded in the current form do not count as
  // waiting for an upgrade at the next start.
  for (const char* marker : {".default_knowledge_templates_seeded_v1", ".default_common_reply_template_seeded_v2",
                             ".default_about_me_format_v3", ".default_business_faq_format_v3",
                             ".default_common_reply_template_format_v3", ".default_dovize_faq_format_v3"})
    EXPECT_TRUE(fs::exists(h.memory() / marker)) << marker;
  // The marker for this template is set although no file was written; the next test shows the case
  // where it is.
  EXPECT_FALSE(fs::exists(h.knowledge() / "Snippets.md"));
  EXPECT_EQ(r.events("memory-changed").size(), 1u);
  EXPECT_TRUE(r.logged("[Startup] Seeded default knowledge templates at " + q(h.knowledge() / "About Me.md")));
  // The persona file belongs to the chat prompt; a start never creates it.
  EXPECT_FALSE(fs::exists(h.memory() / ".system" / "darovorurevu.md"));
}

// An installation seeded earlier: the first marker exists, the others do not, and the notes are
// partly untouched templates and partly the user's own.
TEST(HeadlessStartup, SnippetsForLegacyTitlesAndOneTimeUpgrades) {
  const std::string a2 =
      "## About me\n\nName:\n\nRole:\n\nCompany or product:\n\nWhat I do:\n\nWho we help:\n\n"
      "## Links\n\nWebsite:\n\nContact:\n";
  const std::string old_description =
      "Your identity, business and contact details. ZI Vavev uses this background to write informed, relevant replies.";
  Headless h;
  write_file_text(h.memory() / ".default_knowledge_templates_seeded_v1", "");
  // This older title is what brings Snippets.md in; the fresh folder above has no such note and
  // gets none. The note itself keeps its name and text.
  write_file_text(h.knowledge() / "快捷短语.md", "my phrases\n");
  // The blanks after the body test that trailing white space does not hide an untouched template:
  // the note must still be upgraded.
  write_file_text(h.knowledge() / "About Me.md", "---\ndescription: " + old_description + "\n---\n" + a2 + "  \n");
  // Text of the user's own is no known template, so the upgrade must leave it byte for byte.
  write_file_text(h.knowledge() / "FAQ.md", "## My own FAQ\n");
  auto r = h.run({});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const std::string snippets = read_file_text(h.knowledge() / "Snippets.md");
  EXPECT_NE(snippets.find("## Contact\n\nEmail:\n\\\nPhone:\n"), std::string::npos) << snippets;
  EXPECT_TRUE(fs::exists(h.memory() / ".default_common_reply_template_seeded_v2"));
  EXPECT_TRUE(r.logged("[Startup] Seeded default knowledge templates at " + q(h.knowledge() / "Snippets.md")));
  const std::string about = read_file_text(h.knowledge() / "About Me.md");
  // Description and body are checked apart, as an upgrade of only one of them would be half done.
  EXPECT_NE(about.find("description: " + kAboutMeDescription), std::string::npos) << about;
  EXPECT_NE(about.find("## Identity"), std::string::npos);
  EXPECT_EQ(read_file_text(h.knowledge() / "FAQ.md"), "## My own FAQ\n");
  EXPECT_EQ(read_file_text(h.knowledge() / "快捷短语.md"), "my phrases\n");

  // The upgrade ran once: the old body again is left alone now.
  write_file_text(h.knowledge() / "About Me.md", a2);
  auto second = h.run({});
  EXPECT_EQ(read_file_text(h.knowledge() / "About Me.md"), a2);
  EXPECT_TRUE(second.events("memory-changed").empty());
}

// A linked notes folder may belong to something else, so neither the link nor what it points to
// may be touched.
TEST(HeadlessStartup, LinkedNotesFolderIsLeftAlone) {
  Headless h;
  const fs::path outside = h.root() / "elsewhere";
  write_file_text(outside / "a.md", "a\n");
  // Nothing has been written below memory yet, and a link needs its parent folder.
  fs::create_directories(h.memory());
  fs::create_directory_symlink(outside, h.memory() / "notes");
  auto r = h.run({});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // is_symlink looks at the link itself, so this fails if a real folder took its place.
  EXPECT_TRUE(fs::is_symlink(h.memory() / "notes"));
  EXPECT_EQ(read_file_text(outside / "a.md"), "a\n");
  EXPECT_FALSE(fs::exists(h.knowledge() / "a.md"));
  EXPECT_TRUE(
      r.logged("[Migration] memory/notes is a symlink \xe2\x80\x94 skipping flatten to preserve external "
               "reference at " +
               q(h.memory() / "notes")));
}

// Each case has its own Headless in its own block, so no files carry over from one to the next.
TEST(HeadlessStartup, LegacyDictionaryConversion) {
  {
    Headless h;
    // White space alone counts as an empty list, not as broken JSON: 0 entries are migrated and
    // the file is retired.
    write_file_text(h.data() / "dictionary.json", " \n\t");
    auto r = h.run({});
    EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"), "");
    EXPECT_TRUE(fs::exists(h.data() / "dictionary.json.bak"));
    EXPECT_FALSE(fs::exists(h.data() / "dictionary.json"));
    EXPECT_TRUE(r.logged("Migration completed: 0 entries migrated to dictionary.md"));
    EXPECT_TRUE(r.logged("Dictionary migration completed successfully"));
  }
  {
    Headless h;
    // One entry for each form of line: term, arrow and replacement; a term with its note in
    // full-width brackets when the replacement is empty; and the bare term.
    write_file_text(
        h.data() / "dictionary.json",
        R"([{"id":"1","term":"k8s","replacement":"Kubernetes"},{"id":"2","term":"Acme","replacement":"","note":"brand"},)"
        R"({"id":"3","term":"plain"}])");
    auto r = h.run({{"get_user_dictionary", json::object()}});
    EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"),
              "k8s \xe2\x86\x92 Kubernetes\nAcme\xef\xbc\x88"
              "brand\xef\xbc\x89\nplain\n");
    EXPECT_TRUE(r.logged("Migration completed: 3 entries migrated to dictionary.md"));
    // The older list loads after the file was retired.
    EXPECT_EQ(r.answer(1)["ok"].dump(), "[]");
  }
  {
    Headless h;
    // Cut-off JSON must cost nothing: the file keeps its name and bytes, and no backup is made.
    write_file_text(h.data() / "dictionary.json", "[{\"id\":");
    auto r = h.run({});
    EXPECT_EQ(read_file_text(h.data() / "dictionary.json"), "[{\"id\":");
    // The text stops at the colon, so the parser's own wording is not pinned.
    EXPECT_TRUE(r.logged("Dictionary migration failed: Failed to parse legacy dictionary JSON: ")) << r.child.err;
    EXPECT_FALSE(fs::exists(h.data() / "dictionary.json.bak"));
  }
  {
    Headless h;
    write_file_text(h.data() / "dictionary.json", "[]");
    // The backup name is taken, so the retired file goes to ".bak.2" and the earlier backup
    // survives. An existing dictionary.md is likewise kept and not converted over.
    write_file_text(h.data() / "dictionary.json.bak", "earlier");
    write_file_text(h.memory() / "dictionary.md", "kept\n");
    auto r = h.run({});
    EXPECT_FALSE(fs::exists(h.data() / "dictionary.json"));
    EXPECT_EQ(read_file_text(h.data() / "dictionary.json.bak"), "earlier");
    EXPECT_EQ(read_file_text(h.data() / "dictionary.json.bak.2"), "[]");
    EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"), "kept\n");
    // A substring search, so a line that names ".bak.2" would match too.
    EXPECT_TRUE(r.logged("Backed up existing legacy dictionary.json to dictionary.json.bak"));
  }
}

}  // namespace
}  // namespace dovize::memory
