// Memory documents: front matter reading and writing, revisions, kinds,
// JSON forms, the dictionary terms and the bullet-list form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/core_memory.hpp"
#include "memory/document.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

// Each row gives a text with the description and body expected from its split. A refused block
// leaves the whole text as the body, while an accepted one is cut off even if it yields no
// description: "title: T" gives no description and the body "B". The first closing fence ends the
// block, so a later "---" belongs to the body.
TEST(NoteDocuments, SplitFrontMatter) {
  const struct {
    std::string text;
    // Empty both for a refused block and for an accepted one without a usable description, such as
    // a blank one; only the body tells the two apart.
    std::optional<std::string> description;
    // Newlines after the closing fence are dropped, but a CRLF there stays: "---\r\nBody" leaves
    // "\r\nBody".
    std::string body;
  } cases[] = {
      {"---\ndescription: Use for billing\n---\n\nHello", "Use for billing", "Hello"},
      {"---\r\ndescription: x\r\n---\r\nBody", "x", "\r\nBody"},
      {"---\n---\nBody", std::nullopt, "---\n---\nBody"},
      {"---\n\n---\nBody", std::nullopt, "---\n\n---\nBody"},
      {"---\ntitle: [unclosed\n---\nBody", std::nullopt, "---\ntitle: [unclosed\n---\nBody"},
      {"  \n---\ndescription: x\n---\nB", "x", "B"},
      {"Intro\n---\ndescription: x\n---", std::nullopt, "Intro\n---\ndescription: x\n---"},
      {"---\ndescription: '   '\n---\nB", std::nullopt, "B"},
      {"---\ntitle: T\n---\nB", std::nullopt, "B"},
      {"---\n- a\n- b\n---\nB", std::nullopt, "---\n- a\n- b\n---\nB"},
      {"---\na: 1\n---\nb: 2\n---\nB", std::nullopt, "b: 2\n---\nB"},
      {"---\ndescription: x\n", std::nullopt, "---\ndescription: x\n"},
      // A block that is not one YAML mapping, or whose description is not a
      // text, stays the body; other keys of any shape are passed over.
      {"---\n,a: \"b\"c\n---\nbody\n", std::nullopt, "---\n,a: \"b\"c\n---\nbody\n"},
      {"---\ndescription: [a]\n---\nB", std::nullopt, "---\ndescription: [a]\n---\nB"},
      {"---\ntags:\n  - a\ndescription: x\n---\nB", "x", "B"},
      {"---\ndescription: &x a\n---\nB", "a", "B"},
      {"---\ndescription: long text that\n  wraps\ntags: [a, b]\n---\nB", "long text that wraps", "B"},
      {"---\ndescription: \"a\\tb\"\nlearning_enabled: true\n---\nB", "a\tb", "B"},
  };
  for (const auto& c : cases) {
    auto s = split_note_front_matter(c.text);
    EXPECT_EQ(s.description, c.description) << c.text;
    EXPECT_EQ(s.body, c.body) << c.text;
  }
}

TEST(NoteDocuments, WrittenForms) {
  MemoryHome h;
  std::filesystem::create_directories(h.knowledge());
  const auto p = h.knowledge() / "n.md";
  // Saves one document and returns the bytes on disk. Each call overwrites the same file, so a
  // read_note after it sees just the latest form.
  auto write = [&](MemoryType type, std::optional<std::string> description, std::string content) {
    NoteDocument d;
    d.meta.type = type;
    d.meta.description = std::move(description);
    d.content = std::move(content);
    EXPECT_TRUE(write_memory_file(p, d).ok());
    return read_file_text(p);
  };
  auto read = read_note(p, MemoryType::note);
  // The blank line between the fence and the body is not kept: reading drops it, and the rewrite
  // puts the body directly under the fence and ends it with one newline.
  write_file_text(p, "---\ndescription: Use for billing\n---\n\nHello");
  auto doc = read_note(p, MemoryType::note);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(write(MemoryType::note, doc->meta.description, doc->content),
            "---\ndescription: Use for billing\n---\nHello\n");
  // Trailing blank lines and spaces shrink to a single newline, yet empty content stays an empty
  // file with no newline added.
  EXPECT_EQ(write(MemoryType::note, std::nullopt, "Line\n\n\n   "), "Line\n");
  EXPECT_EQ(write(MemoryType::note, std::nullopt, ""), "");
  // A blank description counts as none, so no front matter is written for it.
  EXPECT_EQ(write(MemoryType::note, "   ", "B"), "B\n");
  // The value is trimmed first, then quoted: left plain, ": " would start a nested mapping and "
  // #" a comment, and the text would not read back.
  EXPECT_EQ(write(MemoryType::note, "  a: b # c  ", "B"), "---\ndescription: \"a: b # c\"\n---\nB\n");
  // The style type has no description on disk, so the one given here is dropped.
  EXPECT_EQ(write(MemoryType::style, "kept?", "Be brief"), "Be brief\n");
  // Rendering without a description returns the body untouched. The final newline seen in the
  // saved files is not added at this step.
  EXPECT_EQ(render_note_front_matter(std::nullopt, "x"), "x");
  // A body that would read as a front matter and a body gets an empty front
  // matter before it, and reads back whole.
  EXPECT_EQ(write(MemoryType::note, std::nullopt, "---\ntitle: x\n---\nbody"),
            "---\ndescription:\n---\n---\ntitle: x\n---\nbody\n");
  EXPECT_EQ(read_note(p, MemoryType::note)->content, "---\ntitle: x\n---\nbody\n");
  // This body needs no empty front matter before it, because its block is not valid YAML and a
  // reader already takes the whole text as the body.
  EXPECT_EQ(write(MemoryType::note, std::nullopt, "---\n,a: \"b\"c\n---\nbody"), "---\n,a: \"b\"c\n---\nbody\n");
  // The literals are split because a hex escape in C++ takes as many hex digits as follow, so
  // "\xA8c" would be read as one escape. The carriage return and U+2028 must be written as escapes
  // and come back as the same characters.
  EXPECT_EQ(write(MemoryType::note,
                  "a\rb\xE2\x80\xA8"
                  "c",
                  "B"),
            "---\ndescription: \"a\\rb\\u2028c\"\n---\nB\n");
  EXPECT_EQ(read_note(p, MemoryType::note)->meta.description,
            "a\rb\xE2\x80\xA8"
            "c");
  // A style document read with a front matter loses it when saved.
  write_file_text(h.memory() / "style.md", "---\ndescription: old\n---\nShort answers");
  auto style = get_core_memory_document(MemoryType::style);
  ASSERT_TRUE(style.ok());
  EXPECT_EQ(style->meta.description, std::nullopt);
  EXPECT_EQ(style->content, "Short answers");
  // Only the content is passed to the save, so the old description disappears from the file with
  // this write.
  ASSERT_TRUE(save_core_memory_document(MemoryType::style, style->content).ok());
  EXPECT_EQ(read_file_text(h.memory() / "style.md"), "Short answers\n");
}

TEST(NoteDocuments, RevisionMetaAndJson) {
  MemoryHome h;
  const auto p = h.knowledge() / "Plan.md";
  write_file_text(p, "---\ndescription: d\n---\nBody");
  auto a = read_note(p, MemoryType::note);
  auto b = read_note(p, MemoryType::note);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->revision, b->revision);
  // The revision is the hash of the file's full text, front matter included. One added newline at
  // the end, as written below, is therefore enough to change it.
  EXPECT_EQ(a->revision, note_revision_sha256("---\ndescription: d\n---\nBody"));
  // This is the well-known SHA-256 of empty input, which pins both the algorithm and the
  // lower-case hex form.
  EXPECT_EQ(note_revision_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_file_text(p, "---\ndescription: d\n---\nBody\n");
  EXPECT_NE(read_note(p, MemoryType::note)->revision, a->revision);
  // For a plain note both the id and the title come from the file name without its extension.
  EXPECT_EQ(a->meta.id, "Plan");
  EXPECT_EQ(a->meta.title, "Plan");
  // The type passed in decides how the same file is read: as the user document it gets a fixed
  // title and its description is ignored.
  EXPECT_EQ(read_note(p, MemoryType::user)->meta.title, "About Me");
  EXPECT_EQ(read_note(p, MemoryType::user)->meta.description, std::nullopt);
  EXPECT_EQ(read_note(h.knowledge() / "gone.md", MemoryType::note).error(),
            "Failed to read memory file " + (h.knowledge() / "gone.md").string() +
                ": No such file or directory (os error 2)");
  // The byte 0xFF can never occur in UTF-8, so the read must fail rather than return damaged text.
  write_file_text(h.knowledge() / "bad.md", "\xff");
  EXPECT_NE(read_note(h.knowledge() / "bad.md", MemoryType::note).error().find("stream did not contain valid UTF-8"),
            std::string::npos);

  // Only the two times are replaced by fixed values; id, title, description and revision stay as
  // they were read.
  NoteDocument d = *a;
  d.meta.created_at = Timestamp(std::chrono::seconds(1740816930));
  d.meta.updated_at = d.meta.created_at + std::chrono::milliseconds(120);
  // The dumped text is compared whole, so the order of the keys is part of the check as well as
  // their values.
  EXPECT_EQ(nlohmann::ordered_json(note_metadata_json(d)).dump(),
            R"({"meta":{"id":"Plan","title":"Plan","type":"note","created_at":"2025-03-01T08:15:30Z",)"
            R"("updated_at":"2025-03-01T08:15:30.120Z","description":"d"},"content":"Body","revision":")" +
                a->revision + "\"}");
  const Timestamp t(std::chrono::seconds(1740816930));
  // The fraction has no digits, or three, six or nine, whichever is the shortest exact form: 120
  // ms gives ".120", 5 µs gives ".000005", and 123456700 ns needs all nine.
  EXPECT_EQ(rfc3339(t + std::chrono::nanoseconds(123456700)), "2025-03-01T08:15:30.123456700Z");
  EXPECT_EQ(rfc3339(t + std::chrono::microseconds(5)), "2025-03-01T08:15:30.000005Z");
  NoteSummary s;
  s.id = s.title = "x";
  s.updated_at = t;
  // Description, heading titles and role are left out while unset, but an empty body_preview is
  // still written.
  EXPECT_EQ(note_summary_json(s).dump(),
            R"({"id":"x","title":"x","body_preview":"","updated_at":"2025-03-01T08:15:30Z","type":"note"})");
  s.description = "d";
  s.heading_titles = {"H"};
  s.always_load_role = "about_me";
  s.type = MemoryType::style;
  EXPECT_EQ(note_summary_json(s).dump(),
            R"({"id":"x","title":"x","body_preview":"","updated_at":"2025-03-01T08:15:30Z","type":"style",)"
            R"("description":"d","heading_titles":["H"],"always_load_role":"about_me"})");
}

// A bare id is trimmed and matched without regard to case, but with the ".md" ending it must match
// exactly: " Style " is found and "Style.md" is not.
TEST(NoteDocuments, MemoryTypeOfId) {
  const struct {
    const char* id;
    std::optional<MemoryType> type;
  } cases[] = {{" Style ", MemoryType::style},
               {"style.md", MemoryType::style},
               {"Dictionary", MemoryType::dictionary},
               {"dictionary.md", MemoryType::dictionary},
               {"Style.md", std::nullopt},
               {"preference", std::nullopt},
               {"user", std::nullopt},
               {"styles", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(memory_type_of_id(c.id), c.type) << c.id;
}

TEST(Dictionary, TermsAndRules) {
  // A replacement rule contributes its right side, so "teh -> the" gives "the". Duplicates are
  // kept once, and "foo →" has nothing on its right, so it is no rule and stays a term as written.
  EXPECT_EQ(dictionary_terms_from_text("# 2025-01-01\n- teh -> the\n* Kubernetes\nKubernetes\nfoo → \n"),
            (std::vector<std::string>{"the", "Kubernetes", "foo →"}));
  // After its marker is removed "-# x" is a heading and "***" is empty, so neither gives a term.
  EXPECT_EQ(dictionary_terms_from_text("- Foo\r\n* Bar\n# heading\nbaz -> Baz\n-# x\n***\nq => Q\n"),
            (std::vector<std::string>{"Foo", "Bar", "Baz", "Q"}));
  EXPECT_EQ(dictionary_terms_from_text(""), std::vector<std::string>{});
  using Rule = std::optional<std::pair<std::string, std::string>>;
  // The text splits once, and a further arrow stays in the right side. An arrow with nothing on
  // its left is passed over, which is why the next row splits at "->" instead.
  EXPECT_EQ(split_replacement_rule("a → b -> c"), Rule({"a", "b -> c"}));
  EXPECT_EQ(split_replacement_rule("→ x -> y"), Rule({"→ x", "y"}));
  EXPECT_EQ(split_replacement_rule("x =>"), Rule());
  EXPECT_EQ(split_replacement_rule("plain"), Rule());
}

TEST(Dictionary, LoadTermsCreatesTheDocument) {
  MemoryHome h;
  EXPECT_TRUE(load_dictionary_terms().empty());
  // Loading has already created the file, empty, so this read must come after the load.
  EXPECT_EQ(read_file_text(h.memory() / "dictionary.md"), "");
  write_file_text(h.memory() / "dictionary.md",
                  "# 2026-03-05\n\nAcme Cloud\nakme cloud → Acme Cloud\n\n# Undated\n\nKubernetes\n");
  // Dated and undated sections both count. The rule yields "Acme Cloud", which is already listed,
  // so it adds nothing.
  EXPECT_EQ(load_dictionary_terms(), (std::vector<std::string>{"Acme Cloud", "Kubernetes"}));
}

// One table for both descriptions of the bullet form.
TEST(Dictionary, BulletList) {
  const struct {
    std::string text, bullets;
  } cases[] = {
      {"apple", "- apple"},
      {"- apple", "- apple"},
      {"* apple", "- apple"},
      {"-apple", "- apple"},
      {"--apple", "- apple"},
      {"*-* apple", "- apple"},
      {" \t apple \t ", "- apple"},
      {"# heading", ""},
      {"- # note", "- # note"},
      {"- - apple", "- - apple"},
      {"**bold**", "- bold**"},
      {"---", "- "},
      {"\xe3\x80\x80\xe3\x80\x80", ""},
      {"\xef\xbc\x83 full-width", "- \xef\xbc\x83 full-width"},
      {"a\r\nb\r\n", "- a\n- b"},
      {"teh → the", "- teh → the"},
      {"", ""},
      {"\n\n# a\n  # b\n", ""},
      {"a\n\nb\n", "- a\n- b"},
  };
  // The heading test looks at the trimmed line before markers are removed, so "- # note" is an
  // item. One run of "-" and "*" is then stripped: "*-* apple" becomes "- apple", while "- -
  // apple" keeps its second dash.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_bullet_list(c.text), c.bullets) << c.text;
    // Both functions must agree on every row, so a change to the rules of one has to be made in
    // the other.
    EXPECT_EQ(dictionary_bullet_lines(c.text), c.bullets) << c.text;
  }
  EXPECT_EQ(bullet_item_from_line("  "), std::nullopt);
}

}  // namespace
}  // namespace dovize::memory
