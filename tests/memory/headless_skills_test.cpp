// The skill commands and the legacy skill migration through dovize-headless
// on a temporary data folder.
#include <gtest/gtest.h>

#include <set>

#include "core/unicode.hpp"
#include "headless_support.hpp"
#include "memory/skills/skill_file.hpp"

namespace dovize::memory {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::json;
using testing::read_file_text;
using testing::write_file_text;

// Builds the "skill" argument of save_skill with all six fields. The description and body are
// derived from the name, so a test can tell which skill a file or note came from.
json skill(const std::string& name, const std::string& scope = "voice_assistant", bool enabled = true) {
  return {{"name", name},
          {"description", "about " + name},
          {"content", "Do " + name},
          {"scope", scope},
          {"enabled", enabled},
          {"source", "user"}};
}

// The trimmed texts of the archive notes in the knowledge folder.
std::multiset<std::string> archive_notes(const fs::path& knowledge) {
  // A multiset, so that two notes with the same text count twice and the folder's order doesn't
  // matter. Notes are picked by the archive mark in their file name alone, so one that was there
  // before the migration is included.
  std::multiset<std::string> out;
  for (const auto& e : fs::directory_iterator(knowledge))
    if (e.path().filename().string().find("技能归档") != std::string::npos)
      out.insert(std::string(unicode::trim(read_file_text(e.path()))));
  return out;
}

// Keeps the order of the list, which the callers compare as well as the names.
std::vector<std::string> names_of(const nlohmann::ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["name"].get<std::string>());
  return out;
}

// One run of independent calls, most of them refused, then a toggle and a final listing in runs of
// their own. The numbers beside the calls are those passed to answer().
TEST(HeadlessSkills, CommandsOnAFreshFolder) {
  Headless h;
  h.settled();
  const fs::path va = h.data() / "skills" / "voice_assistant";
  // Commands of one run may run at once: a later step that depends on an
  // earlier one goes into the next run.
  auto r = h.run({
      {"get_skills", json::object()},                                                                   // 1
      {"save_skill", {{"skill", skill("X")}, {"originalName", nullptr}}},                               // 2
      {"save_skill", {{"skill", skill("Tone", "voice_input")}}},                                        // 3
      {"toggle_skill", {{"name", "Light Cleanup"}, {"scope", "voice_assistant"}, {"enabled", false}}},  // 4
      {"delete_skill", {{"name", ".."}, {"scope", "voice_assistant"}}},                                 // 5
      {"delete_skill", {{"name", "Open Website"}, {"scope", "voice_assistant"}}},                       // 6
      {"open_skills_dir", {{"scope", "Voice_Input"}}},                                                  // 7
      {"open_skills_dir", {{"scope", "voice_input"}}},                                                  // 8
      {"toggle_skill", {{"name", "X"}, {"scope", "Voice_Input"}, {"enabled", true}}},                   // 9
      {"save_skill",
       {{"skill", json{{"name", "Y"},
                       {"description", "d"},
                       {"content", "c"},
                       {"scope", "voice_assistant"},
                       {"enabled", true}}}}},  // 10
  });
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  const auto listed = r.answer(1)["ok"];
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"Voice Edit", "Open Website"})) << r.answer(1).dump();
  std::vector<std::string> keys;
  for (const auto& [k, _] : listed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "content", "scope", "enabled", "source"}));
  EXPECT_EQ(listed[0]["source"], "builtin");
  EXPECT_TRUE(r.answer(2)["ok"].is_null()) << r.answer(2).dump();
  // The skill file carries only name, description and body. The scope is the folder it lies in,
  // and whether it is enabled is kept in skills-state.json.
  EXPECT_EQ(read_file_text(va / "X" / "SKILL.md"), "---\nname: X\ndescription: about X\n---\n\nDo X");
  EXPECT_EQ(r.answer(3)["err"], "直接说不支持自定义技能");
  EXPECT_EQ(r.answer(4)["err"], "「Light Cleanup」是默认技能，不能切换状态");
  // As a folder name, ".." under voice_assistant would mean the skills folder itself, so the name
  // is refused before anything is deleted.
  EXPECT_EQ(r.answer(5)["err"], "Skill name cannot be '.' or '..'");
  EXPECT_EQ(r.answer(6)["err"], "「Open Website」是内置技能，不能删除");
  // Scopes are matched by case. open_skills_dir reports the bad value itself, while toggle_skill,
  // given the same one in call 9, answers with an error that names the argument.
  EXPECT_EQ(r.answer(7)["err"], "Invalid skill scope: Voice_Input");
  EXPECT_TRUE(r.answer(8)["ok"].is_null());
  EXPECT_TRUE(r.logged("Opening skills directory: \"" + (h.data() / "skills" / "voice_input").string() + "\""));
  EXPECT_TRUE(fs::is_directory(h.data() / "skills" / "voice_input"));
  EXPECT_TRUE(r.answer(9)["err"].get<std::string>().find("`scope`") != std::string::npos) << r.answer(9).dump();
  EXPECT_TRUE(r.answer(10)["err"].get<std::string>().find("missing field `source`") != std::string::npos)
      << r.answer(10).dump();
  // The save without a source is refused as a whole and leaves no folder behind.
  EXPECT_FALSE(fs::exists(va / "Y"));

  // A built-in skill can be switched off although call 6 showed that it can't be deleted.
  auto toggled =
      h.run({{"toggle_skill", {{"name", "Open Website"}, {"scope", "voice_assistant"}, {"enabled", false}}}});
  EXPECT_TRUE(toggled.answer(1)["ok"].is_null());
  auto after = h.run({{"get_skills", json::object()}});
  const auto now = after.answer(1)["ok"];
  EXPECT_EQ(names_of(now), (std::vector<std::string>{"Voice Edit", "Open Website", "X"}));
  EXPECT_EQ(now[1]["enabled"], false);
  const auto states = json::parse(read_file_text(h.data() / "skills" / "skills-state.json"));
  // Only the toggled built-in and the saved skill have an entry. Voice Edit was never changed, and
  // the refused toggle of Light Cleanup left none.
  EXPECT_EQ(states.size(), 2u) << states.dump();
  EXPECT_EQ(states["voice_assistant/Open Website"], (json{{"enabled", false}, {"created_at", 0}}));
  // The creation time of X is the moment of the save, so only the enabled state can be compared
  // exactly.
  EXPECT_EQ(states["voice_assistant/X"]["enabled"], true);
}

// Three skills written straight to disk show the order by creation time; one is then renamed and
// switched off in the same call, and must keep its place, its time and the other files in its
// folder.
TEST(HeadlessSkills, RenameKeepsCreationTimeAndFiles) {
  Headless h;
  h.settled();
  const fs::path va = h.data() / "skills" / "voice_assistant";
  for (const auto& [name, created] : std::vector<std::pair<std::string, int>>{{"Old", 300}, {"None", -1}, {"Mid", 100}})
    write_file_text(va / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n\nbody");
  write_file_text(va / "Old" / "template.txt", "resource");
  // "None" is left out of the states on purpose, to see where a skill without a recorded time is
  // listed.
  write_file_text(
      h.data() / "skills" / "skills-state.json",
      R"({"voice_assistant/Old":{"enabled":true,"created_at":300},"voice_assistant/Mid":{"enabled":true,"created_at":100}})");
  auto r = h.run({{"get_skills", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  // Built-in skills come first, then the user's from oldest to newest: None without a time, Mid at
  // 100, Old at 300.
  EXPECT_EQ(names_of(r.answer(1)["ok"]),
            (std::vector<std::string>{"Voice Edit", "Open Website", "None", "Mid", "Old"}));
  auto saved = h.run({{"save_skill", {{"skill", skill("New", "voice_assistant", false)}, {"originalName", "Old"}}}});
  EXPECT_TRUE(saved.answer(1)["ok"].is_null()) << saved.answer(1).dump();
  auto again = h.run({{"get_skills", json::object()}});
  EXPECT_EQ(names_of(again.answer(1)["ok"]),
            (std::vector<std::string>{"Voice Edit", "Open Website", "None", "Mid", "New"}));
  // The extra file is still there, so a rename keeps the whole folder and not just SKILL.md.
  EXPECT_EQ(read_file_text(va / "New" / "template.txt"), "resource");
  EXPECT_FALSE(fs::exists(va / "Old"));
  const auto states = json::parse(read_file_text(h.data() / "skills" / "skills-state.json"));
  // The listing alone wouldn't prove that the time was kept, since a skill stamped anew would also
  // come last; the 300 here does.
  EXPECT_EQ(states["voice_assistant/New"], (json{{"enabled", false}, {"created_at", 300}}));
  EXPECT_FALSE(states.contains("voice_assistant/Old"));
}

// One start has to do three things: turn skills.json into skill folders, repair names that can't
// be used, and move the user's voice_input skills into notes. The skills built by the first are
// input to the last, so an old "correction" skill ends as a note within the same start.
TEST(HeadlessSkills, LegacyMigrationAtStartup) {
  Headless h;
  h.settled();
  const fs::path skills = h.data() / "skills";
  // The entries cover both scopes, a padded name, two equal names in one scope, an unknown scope,
  // and names with a slash or nothing in them. The fourth is written as an array, its values in
  // the order id, name, content, enabled, scope, created_at.
  write_file_text(h.data() / "skills.json", R"([
    {"id":"1","name":" Translate ","content":"Translate it","enabled":true,"scope":"input_assistant","created_at":5},
    {"id":"2","name":"Notes","content":"n1","enabled":false,"scope":"correction","created_at":1},
    {"id":"3","name":"Notes","content":"n2","enabled":true,"scope":"correction","created_at":2},
    ["4","Notes","n3",true,"input_assistant",3],
    {"id":"5","name":"a/b","content":"x","enabled":true,"scope":"odd","created_at":4},
    {"id":"6","name":"","content":"y","enabled":true,"scope":"input_assistant","created_at":4}
  ] )");
  write_file_text(skills / "voice_assistant" / ".hidden" / "SKILL.md",
                  "---\nname: .hidden\ndescription: h\n---\n\nhidden body");
  // A folder with a built-in skill's name: it must not be taken for one of the user's and moved.
  write_file_text(skills / "voice_input" / "Light Cleanup" / "SKILL.md",
                  "---\nname: Light Cleanup\ndescription: d\n---\n\nmine");
  write_file_text(skills / "voice_input" / "Tone" / "SKILL.md",
                  "---\nname: Tone\ndescription: Keep tone\n---\n\nBe kind");
  write_file_text(skills / "voice_input" / "Clash" / "SKILL.md",
                  "---\nname: Clash\ndescription: \"\"\n---\n\nclash body");
  // Already has the file name the archive of Clash would take, so that note has to find another.
  write_file_text(h.knowledge() / "[技能归档] Clash.md", "someone else's note\n");
  // A folder without SKILL.md can't be read as a skill; it has to be skipped without stopping the
  // rest.
  fs::create_directories(skills / "voice_input" / "Bare");
  write_file_text(
      skills / "skills-state.json",
      R"({"voice_assistant/.hidden":{"enabled":true,"created_at":9},"voice_input/Tone":{"enabled":true,"created_at":1}})");

  auto r = h.run({{"get_skills", json::object()}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_TRUE(r.logged("Skills migration completed successfully"));
  EXPECT_TRUE(r.logged("Unknown legacy scope 'odd', defaulting to VoiceInput"));
  EXPECT_TRUE(r.logged("Migration completed: 6 skills migrated"));
  EXPECT_TRUE(r.logged("Repaired skill name: '.hidden' -> 'skill-1'"));
  EXPECT_TRUE(r.logged("[Skills] Failed to read user skill 'Bare', skipping: "));
  // Five: the two called Notes, the former "a/b", Tone and Clash. Light Cleanup and Bare are not
  // counted.
  EXPECT_TRUE(r.logged("[Skills] Migrated 5 voice_input user skill(s) to memory notes")) << r.logs;
  EXPECT_FALSE(fs::exists(h.data() / "skills.json"));
  EXPECT_TRUE(fs::exists(h.data() / "skills.json.bak"));

  auto translate = parse_skill_file(read_file_text(skills / "voice_assistant" / "Translate" / "SKILL.md"));
  ASSERT_TRUE(translate.ok());
  EXPECT_EQ(translate->meta.name, "Translate");
  // The old format had no description, so the old name fills it, blanks included, while the new
  // name is trimmed. That is also how "a/b" survives in its note after its folder had to be called
  // skill-1.
  EXPECT_EQ(translate->meta.description, " Translate ");
  EXPECT_EQ(translate->body, "Translate it");
  EXPECT_TRUE(fs::exists(skills / "voice_assistant" / "Notes" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skills / "voice_assistant" / "skill-2" / "SKILL.md"));
  // A repair changes the name inside the file as well as the folder, and leaves description and
  // body alone.
  EXPECT_EQ(read_file_text(skills / "voice_assistant" / "skill-1" / "SKILL.md"),
            "---\nname: skill-1\ndescription: h\n---\n\nhidden body");
  // The voice_input skills became notes and are gone; the built-in's name and the bare folder stay.
  for (const char* gone : {"Notes", "Notes-2", "skill-1", "Tone", "Clash"})
    EXPECT_FALSE(fs::exists(skills / "voice_input" / gone)) << gone;
  EXPECT_TRUE(fs::exists(skills / "voice_input" / "Light Cleanup"));
  EXPECT_TRUE(fs::exists(skills / "voice_input" / "Bare"));
  // A note holds the description, an empty line and the body. Clash has an empty description, so
  // its note is the body alone. With the note that was there before, that makes six.
  EXPECT_EQ(archive_notes(h.knowledge()),
            (std::multiset<std::string>{"Keep tone\n\nBe kind", "Notes\n\nn1", "Notes\n\nn2", "a/b\n\nx",
                                        "someone else's note", "clash body"}));
  EXPECT_EQ(read_file_text(h.knowledge() / "[技能归档] Clash.md"), "someone else's note\n");

  const auto states = json::parse(read_file_text(skills / "skills-state.json"));
  // The old time of 5 is not carried over: a skill from skills.json starts at 0. The repaired
  // skill keeps its 9, moved to the new key.
  EXPECT_EQ(states["voice_assistant/Translate"], (json{{"enabled", true}, {"created_at", 0}}));
  EXPECT_EQ(states["voice_assistant/skill-1"], (json{{"enabled", true}, {"created_at", 9}}));
  // States go with their skills: no entry may remain under a repaired name's old key or for a
  // skill that became a note.
  EXPECT_FALSE(states.contains("voice_assistant/.hidden"));
  EXPECT_FALSE(states.contains("voice_input/Tone"));
  EXPECT_FALSE(states.contains("voice_input/Notes"));
  auto listed = names_of(r.answer(1)["ok"]);
  ASSERT_EQ(listed.size(), 6u) << r.answer(1).dump();
  // Positions 2 to 4 hold the three skills with equal times, whose order depends on the folder, so
  // they are sorted before comparing. The size check above keeps this range inside the list.
  // skill-1 stays last because of its time of 9.
  std::sort(listed.begin() + 2, listed.begin() + 5);  // created_at 0: listing order
  EXPECT_EQ(listed,
            (std::vector<std::string>{"Voice Edit", "Open Website", "Notes", "Translate", "skill-2", "skill-1"}));

  // A second start changes nothing.
  const std::string before = read_file_text(skills / "skills-state.json");
  // Without the lines of the first start, the two checks for absent log lines below speak of the
  // second start alone.
  fs::remove_all(h.data() / "logs");
  auto again = h.run({});
  ASSERT_EQ(again.child.exit_code, 0);
  EXPECT_EQ(read_file_text(skills / "skills-state.json"), before);
  EXPECT_FALSE(again.logged("Repaired skill name"));
  EXPECT_FALSE(again.logged("[Skills] Archived"));
  // Still six, so no skill was archived a second time.
  EXPECT_EQ(archive_notes(h.knowledge()).size(), 6u);
}

TEST(HeadlessSkills, LegacyFileEdgeCases) {
  struct Case {
    std::string text;
    // Whether skills.json ends up as skills.json.bak; if not, it must still be in its place.
    bool renamed;
    std::string logged;
  };
  // A blank file is set aside without being parsed, and an empty list counts as a migration of
  // nothing. One entry without created_at fails the whole file, which then stays where it is.
  const std::vector<Case> cases = {
      {"  \n\t", true, "Legacy skills.json renamed to skills.json.bak"},
      {"[]", true, "Migration completed: 0 skills migrated"},
      {R"([{"id":"1","name":"A","content":"c","enabled":true,"scope":"correction"}])", false,
       "Skills migration failed: Failed to parse legacy skills.json: missing field `created_at`"},
  };
  for (const auto& c : cases) {
    // Each case gets a data folder of its own, so a backup left by one can't satisfy the next.
    Headless h;
    h.settled();
    write_file_text(h.data() / "skills.json", c.text);
    auto r = h.run({});
    // Even the failed migration doesn't stop the launch, and both scope folders are there
    // afterwards.
    ASSERT_EQ(r.child.exit_code, 0);
    EXPECT_EQ(fs::exists(h.data() / "skills.json.bak"), c.renamed) << c.text;
    EXPECT_EQ(fs::exists(h.data() / "skills.json"), !c.renamed) << c.text;
    EXPECT_TRUE(r.logged(c.logged)) << c.text << "\n" << r.logs;
    EXPECT_TRUE(fs::is_directory(h.data() / "skills" / "voice_input"));
    EXPECT_TRUE(fs::is_directory(h.data() / "skills" / "voice_assistant"));
  }
}

}  // namespace
}  // namespace dovize::memory
