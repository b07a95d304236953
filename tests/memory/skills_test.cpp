// Skill files, names, built-ins and the skill store on an isolated data folder.
#include <gtest/gtest.h>

#include <thread>

#include "memory/skills/builtin.hpp"
#include "memory/skills/skill_file.hpp"
#include "memory/skills/store.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

// Checks skills from the bottom up: name rules, the front matter parser and renderer, the JSON
// forms, the built-in list, then the store that merges built-ins with folders on disk. In the
// store a skill is a folder such as skills/voice_assistant/X with a SKILL.md, while its switch and
// creation time sit in skills/skills-state.json under the key voice_assistant/X. Saves, renames
// and deletes must keep the two in step, so tests often change one side by hand and then look at
// it through the store. Error texts are compared word for word, which also fixes which check
// reports first.
TEST(SkillName, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: passes
  };
  // Some rows show which check wins. The name ".." has its own message, while "..." falls to the
  // leading-dot rule; a|b? is reported for ? and a:b\c for the backslash, though | and : come
  // earlier in them. Reserved names match in any letter case and with an extension, so Con.md and
  // LPT9.x fail, but only as the whole stem: CONSOLE and COM10 pass, and so does COM0.
  const std::vector<Case> cases = {
      {"a.b", ""},
      {"", "Skill name cannot be empty"},
      {" \t", "Skill name cannot be empty"},
      {" x", "Skill name cannot start or end with whitespace"},
      {"x\u3000", "Skill name cannot start or end with whitespace"},
      {".", "Skill name cannot be '.' or '..'"},
      {"..", "Skill name cannot be '.' or '..'"},
      {"...", "Skill name cannot start with '.'"},
      {".hidden", "Skill name cannot start with '.'"},
      {"a.", "Skill name cannot end with '.' or ' '"},
      {"a:b\\c", "Skill name cannot contain '\\'"},
      {"a/b", "Skill name cannot contain '/'"},
      {"a|b?", "Skill name cannot contain '?'"},
      {"say \"hi\"", "Skill name cannot contain '\"'"},
      {"a\x01"
       "b",
       "Skill name cannot contain control characters"},
      {"con", "'con' is a reserved name"},
      {"Con.md", "'Con.md' is a reserved name"},
      {"LPT9.x", "'LPT9.x' is a reserved name"},
      {"COM0", ""},
      {"CONSOLE", ""},
      {"COM10", ""},
      {std::string(200, 'a'), ""},
      {std::string(201, 'a'), "Skill name too long (201 bytes, max 200)"},
  };
  for (const auto& c : cases) {
    // The status is true on success, so error() is read only after a failure and a passing name
    // compares as an empty text.
    const Status st = validate_skill_name(c.name);
    EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.name;
  }
  // The limit counts bytes, not characters: this character takes three bytes in UTF-8, so 100 of
  // them make 300.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "技";
  EXPECT_EQ(validate_skill_name(chinese).error(), "Skill name too long (300 bytes, max 200)");
  // A valid name cannot contain '/', so the slash in the key always separates scope from name.
  EXPECT_EQ(skill_scope_key("Weekly report", config::SkillScope::voice_assistant), "voice_assistant/Weekly report");
}

TEST(SkillFile, Parse) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses to the fields below
    std::string name, description, body;
  };
  // Blank lines before the opening delimiter are skipped, but a byte order mark is not. A line
  // break followed by three dashes closes the front matter whatever comes next, so "----" leaves
  // "-" in the body and "---x" leaves "x", while dashes inside a value close nothing. Line feeds
  // right after the closing delimiter are dropped, but a carriage return stops that, so the CRLF
  // row keeps its leading breaks.
  const std::vector<Case> cases = {
      {"\n  \n---\nname: A\ndescription: d\n---\nbody", "", "A", "d", "body"},
      {"\xEF\xBB\xBF---\nname: A\ndescription: d\n---\n", "File does not start with frontmatter delimiter '---'"},
      {"--", "File does not start with frontmatter delimiter '---'"},
      {"---\r\nname: A\r\ndescription: d\r\n---\r\n\r\nline\r\n", "", "A", "d", "\r\n\r\nline\r\n"},
      {"---\nname: A\ndescription: d\n----\nrest", "", "A", "d", "-\nrest"},
      {"---\nname: A\ndescription: d\n---x\n\n\nrest", "", "A", "d", "x\n\n\nrest"},
      {"---\nname: A\ndescription: d\n---", "", "A", "d", ""},
      {"---\nname: A\nversion: 3\ntags: [a, b]\ndescription: d\n---\n\nbody", "", "A", "d", "body"},
      {"---\nname: A\ndescription: d --- not a line\n", "Could not find closing frontmatter delimiter"},
      {"---\n---\nbody", "Failed to parse YAML frontmatter: invalid type: unit value, expected struct SkillMeta"},
      {"---\nname: A\n---\nbody", "Failed to parse YAML frontmatter: missing field `description`"},
      {"---\nname: A\ndescription:\n---\n",
       "Failed to parse YAML frontmatter: invalid type: null, expected a string for `description`"},
      {"---\nname: [a]\ndescription: d\n---\n",
       "Failed to parse YAML frontmatter: invalid type: sequence, expected a string for `name`"},
      {"---\nname: {a: b}\ndescription: d\n---\n",
       "Failed to parse YAML frontmatter: invalid type: map, expected a string for `name`"},
      {"---\n,a: \"b\"c\nname: A\ndescription: d\n---\n",
       "Failed to parse YAML frontmatter: did not find expected node content at line 1, column 1"},
      {"---\nname: A\nmetadata:\n  author: x\ndescription: d\n---\n", "", "A", "d", ""},
      {"---\nname: 'Weekly: report'\ndescription: |-\n  when asked\n   for it\n---\n\nbody", "", "Weekly: report",
       "when asked\n for it", "body"},
  };
  // Extra keys pass whatever their shape, but name and description must both be present as
  // strings. A missing key and a key without a value give different errors, and the latter is why
  // the renderer has to quote blank descriptions.
  for (const auto& c : cases) {
    auto parsed = parse_skill_file(c.text);
    if (!c.error.empty()) {
      // Asserting here and below ends the test before error() or the parsed fields are read from a
      // result in the wrong state.
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->meta.name, c.name);
    EXPECT_EQ(parsed->meta.description, c.description);
    EXPECT_EQ(parsed->body, c.body) << c.text;
  }
}

TEST(SkillFile, RenderReadsBack) {
  // The body is trimmed at both ends on the way out, so reading back gives "steps\n\n1. do" and
  // not the padded input. The colon in the name and the quotes and # in the description would
  // change the YAML if written bare.
  auto text = render_skill_file("Weekly: report", "when \"asked\" # for it", "\n  steps\n\n1. do\n  ");
  ASSERT_TRUE(text.ok());
  // Only the start and the end are pinned, which leaves the quoting style open; reading the file
  // back settles that the values survive.
  EXPECT_TRUE(text->starts_with("---\nname: "));
  EXPECT_TRUE(text->ends_with("\n---\n\nsteps\n\n1. do"));
  auto back = parse_skill_file(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->meta.name, "Weekly: report");
  EXPECT_EQ(back->meta.description, "when \"asked\" # for it");
  EXPECT_EQ(back->body, "steps\n\n1. do");
  EXPECT_EQ(*render_skill_file("A", "d", "x"), "---\nname: A\ndescription: d\n---\n\nx");
  // Descriptions of white space and line breaks alone are quoted, so they
  // read back as written instead of as nothing.
  const struct {
    const char* description;
    const char* line;
  } odd[] = {{"\r", "description: \"\\r\""},
             {"\xC2\xA0", "description: \"\\xa0\""},
             {"\xE2\x80\xA8", "description: \"\\u2028\""},
             {"-\r", "description: \"-\\r\""},
             {"", "description: \"\""},
             {" ", "description: \" \""},
             {"#tag", "description: \"#tag\""}};
  // The bytes C2 A0 are U+00A0 and E2 80 A8 are U+2028; both must reach the file as escapes inside
  // double quotes. Unquoted, "#tag" would be a YAML comment and leave the description without a
  // value, which the parser refuses.
  for (const auto& c : odd) {
    auto file = render_skill_file("sd0", c.description, "body");
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(*file, std::string("---\nname: sd0\n") + c.line + "\n---\n\nbody");
    auto parsed = parse_skill_file(*file);
    ASSERT_TRUE(parsed.ok()) << *file << ": " << parsed.error();
    EXPECT_EQ(parsed->meta.description, c.description);
  }
}

// A skill saved with an odd description is listed with it, and its name is
// taken by it alone.
TEST(SkillSaves, OddDescriptionsSaveAndListAsWritten) {
  MemoryHome h;
  // All descriptions share one data folder, so each gets its own name, sd0 to sd4, to avoid
  // clashing with the one before.
  int n = 0;
  for (const char* description : {"\r", "\xC2\xA0", "\xE2\x80\xA8", "-\r", "a: b\n# c"}) {
    const std::string name = "sd" + std::to_string(n++);
    const config::SkillEntry skill{
        name, description, "Do it", config::SkillScope::voice_assistant, true, config::SkillSource::user};
    ASSERT_TRUE(save_skill_file(skill, std::nullopt).ok()) << name;
    // Stays false both when the skill is missing from the list and when it is there with a changed
    // description or content.
    bool listed = false;
    for (const auto& s : load_all_skills())
      if (s.name == name) listed = s.description == description && s.content == "Do it";
    EXPECT_TRUE(listed) << name;
    // Without an old name the save is a create, and the existing skill blocks it. Passing the
    // skill's own name makes the same save an update, which goes through.
    EXPECT_EQ(save_skill_file(skill, std::nullopt).error(), "Skill '" + name + "' already exists in this scope");
    EXPECT_TRUE(save_skill_file(skill, name).ok()) << name;
  }
}

TEST(SkillJson, EntryAndStateForms) {
  const config::SkillEntry e{"A", "d", "c", config::SkillScope::voice_assistant, true, config::SkillSource::user};
  EXPECT_EQ(json::to_text(e),
            R"({"name":"A","description":"d","content":"c","scope":"voice_assistant","enabled":true,"source":"user"})");
  // An array is accepted as well as an object, with the values in the order of the fields.
  EXPECT_EQ(*json::from_text<config::SkillEntry>(R"(["A","d","c","voice_assistant",true,"user"])"), e);
  // A repeated key is refused instead of letting the first or last value win; a missing source and
  // a scope in the wrong letter case are refused too.
  EXPECT_FALSE(json::from_text<config::SkillEntry>(R"({"name":"A","name":"B","description":"d","content":"c",
      "scope":"voice_assistant","enabled":true,"source":"user"})")
                   .ok());
  EXPECT_FALSE(json::from_text<config::SkillEntry>(
                   R"({"name":"A","description":"d","content":"c","scope":"voice_assistant","enabled":true})")
                   .ok());
  EXPECT_FALSE(skill_scope_from_text("Voice_Input").ok());
  // B is given first but A is printed first, so the text of the state file does not depend on the
  // order of insertion.
  SkillStateMap m{{"voice_assistant/B", {true, 5}}, {"voice_assistant/A", {false, 0}}};
  EXPECT_EQ(skill_states_text(m),
            "{\n  \"voice_assistant/A\": {\n    \"enabled\": false,\n    \"created_at\": 0\n  },\n"
            "  \"voice_assistant/B\": {\n    \"enabled\": true,\n    \"created_at\": 5\n  }\n}");
  // created_at may be left out and then reads as 0. When present it must be a non-negative whole
  // number, so null is not the same as absent, and enabled has no default at all.
  EXPECT_EQ(json::from_text<SkillStateMap>(R"({"k":{"enabled":true}})")->at("k"), (SkillState{true, 0}));
  for (const char* bad : {R"({"k":{"enabled":true,"created_at":-1}})", R"({"k":{"enabled":true,"created_at":1.5}})",
                          R"({"k":{"enabled":true,"created_at":null}})", R"({"k":{"created_at":1}})"})
    EXPECT_FALSE(json::from_text<SkillStateMap>(bad).ok()) << bad;
}

TEST(BuiltinSkills, SixInOrderWithCrlfBodies) {
  const auto& list = builtin_skill_list();
  // Asserted before the loop, which indexes the list and the tables of expected values from 0 to
  // 5.
  ASSERT_EQ(list.size(), 6u);
  const std::vector<std::pair<std::string, config::SkillScope>> want = {
      {"Light Cleanup", config::SkillScope::voice_input},
      {"Deep Cleanup", config::SkillScope::voice_input},
      {"ZI Vavev", config::SkillScope::voice_assistant},
      {"Voice Edit", config::SkillScope::voice_assistant},
      {"Open Website", config::SkillScope::voice_assistant},
      {"darovorurevu-troubleshooting", config::SkillScope::voice_assistant}};
  const std::vector<std::string> descriptions = {
      "Preserve meaning, order, tone, and relational cues; remove only clear hesitation, repairs, and stutter, and "
      "split semantic stages with blank lines.",
      "Extract the core meaning, purge spoken-language filler, restructure the wording, and prefer numbered lists for "
      "explicit enumerations.",
      "Based on the current screen, input field, and memory, choose and write the single best final text for the "
      "current focused input position.",
      "Polish, correct, rewrite, translate, expand, or condense the selected text or the text in the input field.",
      "Open or visit a website \u2014 turn a spoken website name, product name, or domain into an address that can be "
      "opened.",
      "When the user reports a problem with Dovize itself (microphone, hotkeys, transcription, models, membership, "
      "permissions, crashes, etc.), load this skill to investigate."};
  // Contents begin with the two CRLF breaks that follow the closing delimiter, just as in the CRLF
  // row of the parser cases.
  const std::vector<std::string> titles = {
      "\r\n\r\n[Light Cleanup | short strong paragraphing + tone-preserving minimal patch]\r\n",
      "\r\n\r\n[Deep Cleanup | core meaning extraction and clean structure]\r\n",
      "\r\n\r\n# ZI Vavev\r\n",
      "\r\n\r\n# Voice Edit\r\n",
      "\r\n\r\n# Open Website\r\n",
      "\r\n\r\n# Dovize Troubleshooting\r\n"};
  // Raw texts and parsed entries are matched by index, so both have to keep the same order.
  const auto texts = builtin_skill_texts();
  for (std::size_t i = 0; i < 6; ++i) {
    const config::SkillEntry& s = list[i];
    EXPECT_EQ(s.name, want[i].first);
    EXPECT_EQ(s.scope, want[i].second);
    EXPECT_EQ(s.description, descriptions[i]);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.source, config::SkillSource::builtin);
    EXPECT_TRUE(s.content.starts_with(titles[i])) << s.name;
    EXPECT_TRUE(
        texts[i].starts_with("---\r\nname: " + s.name + "\r\ndescription: " + s.description + "\r\n---\r\n\r\n"));
    EXPECT_GE(texts[i].size(), 1000u);
    EXPECT_LE(texts[i].size(), 5120u);
    // Each line feed needs a carriage return before it. The p > 0 test comes first so that a body
    // starting with a line feed fails cleanly instead of reading before the string.
    for (std::size_t p = 0; p < s.content.size(); ++p)
      if (s.content[p] == '\n') {
        ASSERT_TRUE(p > 0 && s.content[p - 1] == '\r') << s.name << " at " << p;
      }
  }
  EXPECT_NE(list[5].content.find("`~/.config/Dovize/` on Linux"), std::string::npos);
  EXPECT_NE(list[5].content.find("`logs/dovize.YYYY-MM-DD.log`"), std::string::npos);
  EXPECT_NE(list[3].content.find("respond(mode=\"notify\", severity=\"warning\", text=\"No text found to edit\")"),
            std::string::npos);
  EXPECT_NE(list[4].content.find("respond(mode=\"notify\", text=\"Opened\")"), std::string::npos);
  // The match is exact in letter case, and being built in is not enough: Voice Edit and Open
  // Website are built-ins but not system skills.
  EXPECT_TRUE(is_system_skill_name("Light Cleanup"));
  for (const char* n : {"light cleanup", "Voice Edit", "Open Website"}) EXPECT_FALSE(is_system_skill_name(n)) << n;
}

// GoogleTest constructs a new fixture for each TEST_F, so each test has its own MemoryHome, and
// the path helpers all start from its data folder.
class SkillStore : public ::testing::Test {
 protected:
  MemoryHome home;
  fs::path skills() const { return home.data() / "skills"; }
  fs::path assistant() const { return skills() / "voice_assistant"; }
  // Writes the file directly instead of saving through the store, so no state entry comes with it.
  // A front_name makes the name in the file differ from the folder name; the description always
  // carries the folder name.
  void user_skill(const std::string& name, const std::string& front_name = "") {
    write_file_text(assistant() / name / "SKILL.md", "---\nname: " + (front_name.empty() ? name : front_name) +
                                                         "\ndescription: about " + name + "\n---\n\nDo " + name);
  }
  // Sets the state by hand, which gives tests known creation times such as 42 or 77 in place of
  // the current time.
  void states(const std::string& text) { write_file_text(skills() / "skills-state.json", text); }
  // Adds + or - for the switch, so one comparison of lists checks names, order and enabled state
  // together.
  static std::vector<std::string> names(const std::vector<config::SkillEntry>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name + (s.enabled ? "+" : "-"));
    return out;
  }
  // The content is padded with spaces on purpose of comparison: saved files are expected to end in
  // "body", so each save also checks the trimming.
  static config::SkillEntry entry(std::string name, bool enabled = true) {
    return config::SkillEntry{
        std::move(name), "desc", "  body  ", config::SkillScope::voice_assistant, enabled, config::SkillSource::user};
  }
};

TEST_F(SkillStore, FreshFolderListsBuiltinsAndCreatesScopes) {
  auto all = load_all_skills();
  EXPECT_EQ(names(all), (std::vector<std::string>{"Light Cleanup+", "Deep Cleanup+", "ZI Vavev+", "Voice Edit+",
                                                  "Open Website+", "darovorurevu-troubleshooting+"}));
  // Nothing was written before the listing, so that call itself has to create both scope folders.
  EXPECT_TRUE(fs::is_directory(skills() / "voice_input"));
  EXPECT_TRUE(fs::is_directory(assistant()));
}

TEST_F(SkillStore, MergeSwitchesAndOrder) {
  user_skill("Late");
  user_skill("Unknown");
  // This skill is listed as Early: the folder name counts, not the name in its front matter.
  user_skill("Early", "Something else");
  // A folder with the exact name of a built-in of this scope is not listed a second time, while
  // the lower-case one counts as a user skill.
  user_skill("ZI Vavev");
  user_skill("zi vavev");
  // A hidden folder, a file without front matter and a folder without SKILL.md are each left out
  // without spoiling the rest. What remains is 6 built-ins plus Late, Unknown, Early and zi vavev,
  // the 10 expected below.
  write_file_text(assistant() / ".hidden" / "SKILL.md", "---\nname: h\ndescription: d\n---\n");
  write_file_text(assistant() / "Broken" / "SKILL.md", "no front matter");
  fs::create_directories(assistant() / "Empty");
  // Light Cleanup and ZI Vavev are switched off here but still list as enabled, whereas Voice Edit
  // obeys its switch. User skills with no entry, such as Unknown, list as disabled.
  states(R"({"voice_input/Light Cleanup":{"enabled":false,"created_at":0},
             "voice_assistant/ZI Vavev":{"enabled":false},
             "voice_assistant/Voice Edit":{"enabled":false,"created_at":0},
             "voice_assistant/Late":{"enabled":true,"created_at":300},
             "voice_assistant/Early":{"enabled":true,"created_at":100}})");
  auto all = load_all_skills();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(names(std::vector<config::SkillEntry>(all.begin(), all.begin() + 6)),
            (std::vector<std::string>{"Light Cleanup+", "Deep Cleanup+", "ZI Vavev+", "Voice Edit-", "Open Website+",
                                      "darovorurevu-troubleshooting+"}));
  // No entry sorts first (0), then 100, then 300; listing order breaks ties.
  std::vector<std::string> users = names(std::vector<config::SkillEntry>(all.begin() + 6, all.end()));
  // Unknown and zi vavev tie at 0 and so follow directory order, which the standard library leaves
  // unspecified. Sorting just these two makes the comparison stable without hiding a wrong order
  // among the rest.
  std::sort(users.begin(), users.begin() + 2);
  EXPECT_EQ(users, (std::vector<std::string>{"Unknown-", "zi vavev-", "Early+", "Late+"}));
  // Index 8 is Early: six built-ins, then the two skills tied at 0.
  EXPECT_EQ(all[8].description, "about Early");
  EXPECT_EQ(all[8].source, config::SkillSource::user);

  const auto light = voice_input_skills_for_level(all, OrganizeLevel::light);
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].name, "Light Cleanup");
  EXPECT_TRUE(voice_input_skills_for_level(all, OrganizeLevel::raw).empty());
  EXPECT_EQ(voice_input_skills_for_level(all, OrganizeLevel::strong).at(0).name, "Deep Cleanup");
  // Level texts are matched by exact case, so "STRONG" falls back to light just as a missing value
  // does.
  EXPECT_EQ(organize_level_from_text(std::string("STRONG")), OrganizeLevel::light);
  EXPECT_EQ(organize_level_from_text(std::nullopt), OrganizeLevel::light);
  // Being enabled in the assistant scope does not suffice: ZI Vavev and
  // darovorurevu-troubleshooting are on but left out. Voice Edit is missing because it is off.
  EXPECT_EQ(names(assistant_prompt_skills(all)), (std::vector<std::string>{"Open Website+", "Early+", "Late+"}));
}

// Hand-written skill files with extra keys of any shape are listed, and a
// listed skill is saved again under its name, with only its two keys.
TEST_F(SkillStore, ExtraKeysOfAnyShapeAreListed) {
  write_file_text(
      assistant() / "Report" / "SKILL.md",
      "---\nname: Report\ndescription: Weekly report\nmetadata:\n  author: me\n  tags: [a, b]\n---\n\nWrite");
  write_file_text(assistant() / "Search" / "SKILL.md",
                  "---\nname: Search\nallowed-tools:\n- Read\n- Grep\ndescription: Find files\n---\n\nLook");
  // Loads from disk again on each call, so it shows the effect of the saves in between. Sorting
  // removes any dependence on creation time or directory order.
  auto users = [&] {
    std::vector<std::string> out;
    for (const auto& s : load_all_skills())
      if (s.source == config::SkillSource::user) out.push_back(s.name + ": " + s.description + ": " + s.content);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(users(), (std::vector<std::string>{"Report: Weekly report: Write", "Search: Find files: Look"}));
  ASSERT_TRUE(save_skill_file(entry("Other"), std::nullopt));
  EXPECT_EQ(save_skill_file(entry("Report"), std::nullopt).error(), "Skill 'Report' already exists in this scope");
  // An update writes the whole file anew from the entry, so the metadata block written by hand
  // above is gone afterwards.
  ASSERT_TRUE(save_skill_file(entry("Report"), std::string("Report")));
  EXPECT_EQ(read_file_text(assistant() / "Report" / "SKILL.md"), "---\nname: Report\ndescription: desc\n---\n\nbody");
  EXPECT_EQ(users(), (std::vector<std::string>{"Other: desc: body", "Report: desc: body", "Search: Find files: Look"}));
}

TEST_F(SkillStore, SaveRenameDeleteKeepFilesAndStates) {
  ASSERT_TRUE(save_skill_file(entry("X"), std::nullopt)) << "create";
  EXPECT_EQ(read_file_text(assistant() / "X" / "SKILL.md"), "---\nname: X\ndescription: desc\n---\n\nbody");
  auto st = load_skill_states();
  ASSERT_TRUE(st.contains("voice_assistant/X"));
  // The entry carries no creation time, so the save has to record one; a value left at the default
  // 0 would fail here.
  EXPECT_GT(st["voice_assistant/X"].created_at, 1700000000u);
  EXPECT_EQ(save_skill_file(entry("X"), std::nullopt).error(), "Skill 'X' already exists in this scope");

  states(R"({"voice_assistant/X":{"enabled":true,"created_at":42}})");
  write_file_text(assistant() / "X" / "notes.txt", "resource");
  // A rename moves the whole folder, so notes.txt comes along, and SKILL.md is rewritten under the
  // new name. The state entry moves from X to Y with its creation time 42, while the switch comes
  // from the entry being saved.
  ASSERT_TRUE(save_skill_file(entry("Y", false), std::string("X")));
  EXPECT_FALSE(fs::exists(assistant() / "X"));
  EXPECT_EQ(read_file_text(assistant() / "Y" / "notes.txt"), "resource");
  EXPECT_EQ(read_file_text(assistant() / "Y" / "SKILL.md"), "---\nname: Y\ndescription: desc\n---\n\nbody");
  EXPECT_EQ(read_file_text(skills() / "skills-state.json"),
            "{\n  \"voice_assistant/Y\": {\n    \"enabled\": false,\n    \"created_at\": 42\n  }\n}");

  user_skill("Z");
  // A rename onto an existing skill is refused rather than merged or overwritten.
  EXPECT_EQ(save_skill_file(entry("Z"), std::string("Y")).error(), "Cannot rename: skill 'Z' already exists");
  EXPECT_TRUE(save_skill_file(entry("Deep Cleanup"), std::nullopt));  // no such built-in in this scope
  config::SkillEntry input = entry("Deep Cleanup");
  input.scope = config::SkillScope::voice_input;
  // The voice_input scope takes no user skills at all, but a name that is built in there is
  // reported first, with its own message.
  EXPECT_EQ(save_skill_file(input, std::nullopt).error(), "「Deep Cleanup」是内置技能名称，不能使用");
  input.name = "Tone";
  EXPECT_EQ(save_skill_file(input, std::nullopt).error(), "直接说不支持自定义技能");
  EXPECT_EQ(save_skill_file(entry("Open Website"), std::nullopt).error(), "「Open Website」是内置技能名称，不能使用");
  // The old name is checked like the new one, since it also names a folder on disk.
  EXPECT_EQ(save_skill_file(entry("Q"), std::string("a/b")).error(), "Skill name cannot contain '/'");

  // Update of a folder deleted meanwhile: recreated, creation time kept.
  fs::remove_all(assistant() / "Y");
  ASSERT_TRUE(save_skill_file(entry("Y"), std::string("Y")));
  EXPECT_EQ(load_skill_states()["voice_assistant/Y"], (SkillState{true, 42}));

  // Names are checked before a delete touches the disk; ".." under the scope folder would mean the
  // whole skills folder.
  EXPECT_EQ(delete_skill_folder("..", config::SkillScope::voice_assistant).error(), "Skill name cannot be '.' or '..'");
  EXPECT_EQ(delete_skill_folder("Open Website", config::SkillScope::voice_assistant).error(),
            "「Open Website」是内置技能，不能删除");
  // Built-ins are protected only in their own scope. Open Website belongs to voice_assistant, so
  // this call finds nothing to delete and succeeds, as it does for the unknown name at the end.
  EXPECT_TRUE(delete_skill_folder("Open Website", config::SkillScope::voice_input));
  ASSERT_TRUE(delete_skill_folder("Y", config::SkillScope::voice_assistant));
  EXPECT_FALSE(fs::exists(assistant() / "Y"));
  EXPECT_FALSE(load_skill_states().contains("voice_assistant/Y"));
  EXPECT_TRUE(delete_skill_folder("Never", config::SkillScope::voice_assistant));
}

TEST_F(SkillStore, LinksAreNeverWrittenThroughOrFollowedByDelete) {
  const fs::path outside = home.root_outside();
  write_file_text(outside / "target" / "SKILL.md", "---\nname: T\ndescription: d\n---\n\nkeep");
  fs::create_directories(assistant());
  fs::create_directory_symlink(outside / "target", assistant() / "Linked");
  // Listing follows the link, read only.
  EXPECT_EQ(load_all_skills().back().name, "Linked");
  // Saving in place would write through the link into a folder outside the store, so the save
  // fails and the target keeps its text.
  EXPECT_FALSE(save_skill_file(entry("Linked"), std::string("Linked")).ok());
  EXPECT_EQ(read_file_text(outside / "target" / "SKILL.md"), "---\nname: T\ndescription: d\n---\n\nkeep");
  // A rename writes a real folder and drops the link, not its target.
  ASSERT_TRUE(save_skill_file(entry("Real"), std::string("Linked")));
  EXPECT_FALSE(fs::is_symlink(assistant() / "Real"));
  EXPECT_FALSE(fs::exists(assistant() / "Linked"));
  EXPECT_EQ(read_file_text(outside / "target" / "SKILL.md"), "---\nname: T\ndescription: d\n---\n\nkeep");
  // A linked SKILL.md is replaced, its target untouched; delete removes the link only.
  write_file_text(outside / "file.md", "outside");
  fs::create_directories(assistant() / "F");
  fs::create_symlink(outside / "file.md", assistant() / "F" / "SKILL.md");
  // The folder is real and only SKILL.md is a link. The save must put a regular file in place of
  // the link, because opening the path for writing would change outside/file.md.
  ASSERT_TRUE(save_skill_file(entry("F"), std::string("F")));
  EXPECT_FALSE(fs::is_symlink(assistant() / "F" / "SKILL.md"));
  EXPECT_EQ(read_file_text(outside / "file.md"), "outside");
  fs::create_directory_symlink(outside / "target", assistant() / "L2");
  ASSERT_TRUE(delete_skill_folder("L2", config::SkillScope::voice_assistant));
  EXPECT_TRUE(fs::exists(outside / "target" / "SKILL.md"));
}

// Eight threads each toggle their own key in one shared state file. A toggle reads the file,
// changes one entry and writes all of it back, so overlapping toggles that are not serialised
// could drop each other's keys and leave fewer than 8.
TEST_F(SkillStore, ConcurrentTogglesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      // Rounds run from 0 to 4 and even rounds enable, so the last one leaves the skill on. A
      // failed ASSERT returns from this lambda only, not from the test.
      for (int round = 0; round < 5; ++round)
        ASSERT_TRUE(set_skill_enabled("S" + std::to_string(i), config::SkillScope::voice_assistant, round % 2 == 0));
    });
  for (auto& t : threads) t.join();
  const auto st = load_skill_states();
  EXPECT_EQ(st.size(), 8u);
  for (const auto& [key, s] : st) EXPECT_TRUE(s.enabled) << key;
  // The refusal goes by name alone: Light Cleanup belongs to voice_input but cannot be toggled
  // under voice_assistant either.
  EXPECT_EQ(set_skill_enabled("Light Cleanup", config::SkillScope::voice_assistant, false).error(),
            "「Light Cleanup」是默认技能，不能切换状态");
  states(R"({"voice_assistant/S0":{"enabled":true,"created_at":77}})");
  // A toggle changes only the switch and keeps the creation time, on which the listing order
  // depends.
  ASSERT_TRUE(set_skill_enabled("S0", config::SkillScope::voice_assistant, false));
  EXPECT_EQ(load_skill_states()["voice_assistant/S0"], (SkillState{false, 77}));
}

// A toggle takes only names that could name a skill folder, as a delete does,
// and a refused one leaves the state file as it was.
TEST_F(SkillStore, TogglesRefuseNamesThatNoSkillFolderCanHave) {
  states(R"({"voice_assistant/S0":{"enabled":true,"created_at":77}})");
  const std::string before = read_file_text(skills() / "skills-state.json");
  // "../../x" is reported for its leading dot because that check comes before the one for '/'. The
  // name with a zero byte needs its explicit length of 3; built from the literal alone it would
  // end at the zero and become the valid name "a".
  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {"../../x", "Skill name cannot start with '.'"},
      {"x/../../y", "Skill name cannot contain '/'"},
      {"a/b", "Skill name cannot contain '/'"},
      {std::string("a\0b", 3), "Skill name cannot contain control characters"},
      {"..", "Skill name cannot be '.' or '..'"},
      {"", "Skill name cannot be empty"},
      {std::string(5000, 'a'), "Skill name too long (5000 bytes, max 200)"},
  };
  for (const auto& c : cases) {
    auto st = set_skill_enabled(c.name, config::SkillScope::voice_assistant, false);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error);
    // Delete must give the same text for each name, which holds both operations to one set of name
    // rules.
    EXPECT_EQ(delete_skill_folder(c.name, config::SkillScope::voice_assistant).error(), c.error);
  }
  // The state above is written on one line while the store writes indented text, so even a refused
  // toggle that merely saved the unchanged entries again would be noticed.
  EXPECT_EQ(read_file_text(skills() / "skills-state.json"), before);
}

}  // namespace
}  // namespace dovize::memory
