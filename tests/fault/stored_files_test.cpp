// Every reader of a stored file, given a named pipe, a folder, a link to a
// device or damaged bytes in the file's place, through `dovize-headless`:
// start-up finishes, every command answers (a clear error or the file's
// default) and the process quits; nothing waits on a pipe. A damaged skill
// state file is kept aside before the next change writes a new one. A note
// or skill file whose front matter is of no form the application writes
// (among them text that sends a general YAML parser into growing without
// bound) is read as text, saved through the commands or found on disk. A
// damaged history document is kept aside and the history goes on from the
// records that still read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "activity_fixture.hpp"
#include "memory/headless_support.hpp"

namespace dovize::testing {
namespace {

using memory::testing::Headless;
using memory::testing::json;
using memory::testing::wav_bytes;
using memory::testing::write_file_text;
namespace fs = std::filesystem;

struct StoredFile {
  const char* path;  // under the data folder
  std::vector<std::pair<std::string, json>> readers;
};

enum class Kind { fifo, folder, device_link, damaged };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::fifo:
      return "named pipe";
    case Kind::folder:
      return "folder";
    case Kind::device_link:
      return "link to a device";
    case Kind::damaged:
      return "damaged bytes";
  }
  return "";
}

void put(const fs::path& path, Kind kind) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Kind::folder:
      fs::create_directories(path);
      break;
    case Kind::device_link:
      fs::create_symlink("/dev/zero", path);
      break;
    // Cut inside a character and inside the document.
    case Kind::damaged:
      write_file_text(path, std::string("{\"a\":\"\xE4\xBD", 8));
      break;
  }
}

TEST(StoredFiles, NoReaderWaitsOnOrTrustsWhatStandsInAFilesPlace) {
  const std::vector<StoredFile> files = {
      {"config.json", {{"get_config", json::object()}}},
      {"transcriptions.json", {{"get_transcriptions", json::object()}}},
      {"skills/skills-state.json", {{"get_skills", json::object()}}},
      {"dictionary.json", {{"get_user_dictionary", json::object()}}},
      {"memory/knowledge/Plan.md", {{"list_notes", json::object()}, {"get_note", {{"id", "Plan"}}}}},
      {"memory/style.md", {{"get_core_memory", {{"memoryType", "style"}}}}},
      {"app_state.json", {{"get_config", json::object()}}},
      {"chat_sessions/current.json", {{"load_chat_session", json::object()}}},
  };
  // One check: the file in the given form, its readers run once.
  auto check = [](const StoredFile& file, Kind kind) {
    SCOPED_TRACE(std::string(file.path) + " as a " + kind_name(kind));
    Headless h;
    h.settled();
    put(h.data() / file.path, kind);
    auto r = h.run(file.readers, "info", std::chrono::seconds(90));
    ASSERT_FALSE(r.child.timed_out) << "a reader waited: " << r.child.err.substr(0, 4000);
    EXPECT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
    for (std::size_t i = 1; i <= file.readers.size(); ++i) {
      auto a = r.answer(static_cast<int>(i));
      EXPECT_TRUE(a.contains("ok") || a.contains("err")) << "command " << i << " not answered";
      if (a.contains("err")) {
        EXPECT_FALSE(a["err"].get<std::string>().empty());
      }
    }
    // What stood in the file's place is still there: a default read never
    // replaced a pipe or a folder.
    std::error_code ec;
    const auto st = fs::symlink_status(h.data() / file.path, ec);
    if (kind == Kind::fifo) {
      EXPECT_EQ(st.type(), fs::file_type::fifo);
    }
    if (kind == Kind::folder) {
      EXPECT_EQ(st.type(), fs::file_type::directory);
    }
  };
  // The four forms of one file run at once.
  for (const auto& file : files) {
    std::vector<std::thread> runs;
    for (Kind kind : {Kind::fifo, Kind::folder, Kind::device_link, Kind::damaged})
      runs.emplace_back([&, kind] { check(file, kind); });
    for (auto& t : runs) t.join();
  }
}

TEST(StoredFiles, ADamagedSkillStateIsKeptAsideBeforeTheNextChange) {
  Headless h;
  h.settled();
  const std::string damaged = "{\"voice_assistant/Old\":{\"enabled\":true,\"created_at\":5},\"x\":";
  write_file_text(h.data() / "skills/skills-state.json", damaged);
  auto r = h.run({{"toggle_skill", {{"name", "Mine"}, {"scope", "voice_assistant"}, {"enabled", false}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  ASSERT_TRUE(r.answer(1).contains("ok")) << r.answer(1).dump();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(h.data() / "skills")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("skills-state.broken-") && name.ends_with(".json")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file_text(aside[0]), damaged);
  const std::string now = read_file_text(h.data() / "skills/skills-state.json");
  EXPECT_NE(now.find("voice_assistant/Mine"), std::string::npos) << now;
  // A readable state file is rewritten in place, nothing more kept aside.
  auto again = h.run({{"toggle_skill", {{"name", "Mine"}, {"scope", "voice_assistant"}, {"enabled", true}}}});
  ASSERT_TRUE(again.answer(1).contains("ok")) << again.answer(1).dump();
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(h.data() / "skills"))
    kept += e.path().filename().string().starts_with("skills-state.broken-");
  EXPECT_EQ(kept, 1u);
}

std::vector<fs::path> kept_aside(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("transcriptions.broken-") && name.ends_with(".json")) out.push_back(e.path());
  }
  return out;
}

// A history document that does not parse (torn at its end, cut inside a
// record, one record damaged): its bytes are kept aside as they were, the
// records that still read stay, and the history goes on: saves succeed, the
// list answers, and every recording of a save is named by its record. The
// next launch keeps nothing more aside. Nothing of the output history is
// pruned beside the damaged bytes kept.
TEST(StoredFiles, ADamagedHistoryIsKeptAsideAndTheHistoryGoesOn) {
  using Damage = std::function<std::string(const std::string& text)>;
  // Where the second and third records of the writer's layout begin.
  auto record_start = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find("\n    {", at + 1);
    return at;
  };
  const struct {
    const char* name;
    Damage damage;
    std::vector<int> kept;  // places of the records that still read
  } cases[] = {
      {"torn by two bytes", [](const std::string& t) { return t.substr(0, t.size() - 2); }, {0, 1, 2}},
      {"cut inside the second record", [&](const std::string& t) { return t.substr(0, record_start(t, 2) + 40); }, {0}},
      {"the second record damaged",
       [&](const std::string& t) {
         std::string out = t;
         const std::size_t key = out.find("\"text\": ", record_start(t, 2));
         out.erase(key + 6, 1);  // its colon
         return out;
       },
       {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headless h;
    h.settled();
    auto setup = h.run({{"save_transcription", {{"text", "one"}, {"audioData", wav_bytes(2000)}}},
                        {"save_transcription", {{"text", "two"}, {"audioData", wav_bytes(2000)}}},
                        {"save_transcription", {{"text", "three"}, {"audioData", wav_bytes(2000)}}}},
                       "info");
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(setup.answer(i).contains("ok")) << setup.answer(i).dump();
    const fs::path doc = h.data() / "transcriptions.json";
    const std::string pristine = read_file_text(doc);
    const json before = json::parse(pristine);
    ASSERT_EQ(before["records"].size(), 3u);
    const std::string damaged = c.damage(pristine);
    ASSERT_FALSE(json::accept(damaged));
    // Output folders beside the records, none of them owned by a record the
    // damaged document still reads as.
    std::vector<fs::path> outputs;
    for (const auto& r : before["records"]) {
      outputs.push_back(h.data() / "history_outputs" / r["id"].get<std::string>());
      write_file_text(outputs.back() / "reply.md", "kept\n");
    }
    write_file_text(doc, damaged);

    auto saves = h.run({{"save_transcription", {{"text", "after1"}, {"audioData", wav_bytes(2000)}}},
                        {"save_transcription", {{"text", "after2"}, {"audioData", wav_bytes(2000)}}}},
                       "info");
    ASSERT_EQ(saves.child.exit_code, 0) << saves.child.err.substr(0, 4000);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(saves.answer(i).contains("ok")) << saves.answer(i).dump();
    auto aside = kept_aside(h.data());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(read_file_text(aside[0]) == damaged);
    EXPECT_NE(saves.logs.find("the unreadable file is kept as " + aside[0].string()), std::string::npos)
        << saves.logs.substr(0, 4000);

    auto listed = h.run({{"get_transcriptions", json::object()}}, "info");
    ASSERT_TRUE(listed.answer(1).contains("ok")) << listed.answer(1).dump();
    std::multiset<std::string> texts, expected = {"after1", "after2"};
    const auto answer = listed.answer(1);
    for (const auto& r : answer["ok"]["records"]) texts.insert(r.value("text", ""));
    for (int i : c.kept) expected.insert(before["records"][i]["text"].get<std::string>());
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(kept_aside(h.data()).size(), 1u);

    // Every recording of the saves has its record; those of records lost
    // to the damage stay (nothing removes audio while bytes are kept aside).
    const std::string now = read_file_text(doc);
    std::size_t wavs = 0;
    for (const auto& e : fs::directory_iterator(h.data() / "recordings")) {
      const std::string name = "recordings/" + e.path().filename().string();
      EXPECT_TRUE(now.find(name) != std::string::npos || pristine.find(name) != std::string::npos) << name;
      ++wavs;
    }
    EXPECT_EQ(wavs, 5u);
    // Nor does the prune of the output history remove anything.
    for (const auto& folder : outputs) EXPECT_TRUE(fs::exists(folder / "reply.md")) << folder;
  }
}

// A damaged line in an append-only log costs that line only: an episode day
// log and a learning write history each given one bad line between good
// ones (and a torn one at the end) still list every good record, and the
// damaged file is left as it was.
TEST(StoredFiles, ADamagedLineOfALogCostsThatLineOnly) {
  std::mt19937 rng(5);
  std::string random(4096, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  for (auto& c : random)
    if (c == '\n') c = ' ';
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"cut short", "{\"id\":\"Code:1\",\"activity_key\":\"Co"},
      {"zeros", std::string(4096, '\0')},
      {"random bytes", random},
      {"wrongly shaped", "{\"id\":5,\"at\":[1,2],\"summary\":{}}"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"cut inside a character", "{\"id\":\"\xE4\xBD"},
      {"200 MB", "{\"id\":\"" + std::string(200u << 20, 'a')},
  };
  for (const auto& [name, bad] : damages) {
    SCOPED_TRACE(name);
    Headless h;
    h.settled();
    const auto seeded = seed_activity(h.data(), 2, 3);
    const fs::path day = h.data() / "memory/.veziz-avovaz/episodes" / (seeded[0].day + ".jsonl");
    std::string episodes = read_file_text(day);
    const std::size_t second = episodes.find('\n') + 1;
    episodes.insert(second, bad + "\n");
    episodes += bad;  // and a torn last line
    write_file_text(day, episodes);
    const std::string record = R"({"at":"2026-03-01T10:00:00Z","summary":"s","episode_id":"e"})";
    const fs::path history = h.data() / "memory/.learning/dictionary.jsonl";
    const std::string history_text = record + "\n" + bad + "\n" + record + "\n" + bad;
    write_file_text(history, history_text);

    auto r = h.run({{"list_veziz_avovaz_episodes", {{"limit", 0}}},
                    {"get_veziz_avovaz_episode", {{"episodeId", seeded[2].id}}},
                    {"list_memory_learning_history", {{"target", "dictionary"}}}},
                   "info", std::chrono::seconds(120));
    ASSERT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
    std::vector<std::string> expected;
    for (auto it = seeded.rbegin(); it != seeded.rend(); ++it) expected.push_back(it->id);
    EXPECT_EQ(listed_ids(r.answer(1)), expected) << r.answer(1).dump().substr(0, 400);
    ASSERT_TRUE(r.answer(2).contains("ok")) << r.answer(2).dump().substr(0, 400);
    EXPECT_EQ(r.answer(2)["ok"]["events"].size(), 3u);
    ASSERT_TRUE(r.answer(3).contains("ok")) << r.answer(3).dump().substr(0, 400);
    EXPECT_EQ(r.answer(3)["ok"].size(), 2u);
    EXPECT_TRUE(read_file_text(day) == episodes);
    EXPECT_TRUE(read_file_text(history) == history_text);
  }
}

TEST(StoredFiles, FrontMattersOfAnotherFormAreReadAsText) {
  Headless h;
  h.settled();
  const std::string odd = "---\n,a: \"b\"c\n---\nbody\n";
  // Saved as the pages save it: the note's text, and skills whose
  // descriptions plain YAML would read back as nothing.
  // (The commands of one run are carried out side by side: the note is made first.)
  auto created = h.run({{"create_note", {{"title", "Odd"}}}}, "info");
  ASSERT_TRUE(created.answer(1).contains("ok")) << created.answer(1).dump();
  std::vector<std::pair<std::string, json>> saves = {{"save_note_content", {{"id", "Odd"}, {"content", odd}}}};
  const std::vector<std::string> descriptions = {"\r", "\xC2\xA0", "\xE2\x80\xA8", "-\r"};
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    saves.push_back({"save_skill",
                     {{"skill",
                       {{"name", "sd" + std::to_string(i)},
                        {"description", descriptions[i]},
                        {"content", "Do it"},
                        {"scope", "voice_assistant"},
                        {"enabled", true},
                        {"source", "user"}}},
                      {"originalName", nullptr}}});
  auto saved = h.run(saves, "info");
  ASSERT_EQ(saved.child.exit_code, 0) << saved.child.err.substr(0, 4000);
  for (std::size_t i = 1; i <= saves.size(); ++i)
    EXPECT_TRUE(saved.answer(static_cast<int>(i)).contains("ok")) << saved.answer(static_cast<int>(i)).dump();
  // Found on disk: a skill file and a knowledge note with the same front matter.
  write_file_text(h.data() / "skills/voice_assistant/Odd/SKILL.md", "---\n,a: \"b\"c\nname: Odd\n---\nbody\n");
  write_file_text(h.knowledge() / "Found.md", odd);

  // A later start lists and reads them, as often as asked.
  std::vector<std::pair<std::string, json>> reads = {{"list_notes", json::object()},
                                                     {"get_note", {{"id", "Odd"}}},
                                                     {"get_note", {{"id", "Found"}}},
                                                     {"get_skills", json::object()}};
  auto r = h.run(reads, "info", std::chrono::seconds(90));
  ASSERT_FALSE(r.child.timed_out) << r.child.err.substr(0, 4000);
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
  std::set<std::string> listed;
  const auto list = r.answer(1);
  for (const auto& n : list["ok"]) listed.insert(n.value("id", ""));
  EXPECT_TRUE(listed.count("Odd") && listed.count("Found")) << r.answer(1).dump();
  EXPECT_EQ(r.answer(2)["ok"]["content"], odd) << r.answer(2).dump();
  EXPECT_EQ(r.answer(3)["ok"]["content"], odd) << r.answer(3).dump();
  EXPECT_EQ(memory::testing::read_file_text(h.knowledge() / "Odd.md"), odd);
  std::map<std::string, std::string> skills;
  const auto listed_skills = r.answer(4);
  for (const auto& s : listed_skills["ok"]) skills[s.value("name", "")] = s.value("description", "");
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    EXPECT_EQ(skills["sd" + std::to_string(i)], descriptions[i]) << i << ": " << r.answer(4).dump();
  EXPECT_FALSE(skills.count("Odd"));
  // And saved again over themselves, as often as asked.
  std::vector<std::pair<std::string, json>> resaves;
  for (std::size_t i = 1; i <= descriptions.size(); ++i)
    resaves.push_back({"save_skill",
                       {{"skill",
                         {{"name", "sd0"},
                          {"description", descriptions[i % descriptions.size()]},
                          {"content", "Again"},
                          {"scope", "voice_assistant"},
                          {"enabled", true},
                          {"source", "user"}}},
                        {"originalName", "sd0"}}});
  auto again = h.run(resaves, "info", std::chrono::seconds(90));
  for (std::size_t i = 1; i <= resaves.size(); ++i)
    EXPECT_TRUE(again.answer(static_cast<int>(i)).contains("ok")) << again.answer(static_cast<int>(i)).dump();
}

}  // namespace
}  // namespace dovize::testing
