// Two sessions saving into one data folder at the same time, as two logins
// on one network home do (or a dovize-headless run beside the desktop): two
// processes of their own runtime folders, each with many saves in flight.
// Every save answered ok is in the document, and it always parses; on the
// local disk and on a FUSE mount (bindfs, where the test may mount one:
// skipped with its reason otherwise). A note made there and saved twice on
// a file system without creation times keeps its `created_at`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "memory/headless_support.hpp"
#include "support/bindfs_mount.hpp"
#include "support/whole_second_fs.hpp"

namespace dovize::testing {
namespace {

using memory::testing::answer_to;
using memory::testing::answered;
using memory::testing::Headless;
using memory::testing::json;
using memory::testing::read_file_text;
using memory::testing::request;
using memory::testing::wav_bytes;
namespace fs = std::filesystem;

// A folder of this test's own mounted over another by bindfs, for the life
// of the object; skip_reason() says why there is none.
class BindFs {
 public:
  BindFs() : mount_(dir_ / "under", dir_ / "mnt") {}
  const std::string& skip_reason() const { return mount_.skip_reason(); }
  fs::path path() const { return mount_.path(); }

 private:
  TempDir dir_;
  BindFsMount mount_;
};

// The environment of a second session on the same data folder: its own
// runtime folder, so that no start is handed over to the other.
std::map<std::string, std::optional<std::string>> second_session(const Headless& h) {
  auto env = h.env("info");
  const fs::path runtime = h.root() / "runtime-2";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  return env;
}

// Two sessions on the data folder of `h`, each sent its `calls` requests
// (ids 2 and on) at once; the answers of each, in order, once both ended.
std::vector<std::vector<json>> two_sessions_answer(const Headless& h, int calls,
                                                   const std::function<std::string(int session, int i)>& call) {
  BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, h.env("info"));
  BackgroundChild second(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, second_session(h));
  std::vector<std::vector<json>> answers(2);
  EXPECT_TRUE(first.started() && second.started());
  if (!first.started() || !second.started()) return answers;
  // Both started: a first answer that does not touch the history.
  for (auto* app : {&first, &second}) app->write_input(request(1, "get_user_id", json::object()));
  EXPECT_TRUE(answered(first, 1) && answered(second, 1));
  std::string lines[2];
  for (int i = 0; i < calls; ++i)
    for (int s = 0; s < 2; ++s) lines[s] += call(s, i);
  first.write_input(lines[0]);
  second.write_input(lines[1]);
  int s = 0;
  for (auto* app : {&first, &second}) {
    EXPECT_TRUE(answered(*app, 1 + calls));
    app->close_input();
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(120)), std::optional<int>(0)) << app->err().substr(0, 4000);
    for (int i = 0; i < calls; ++i) answers[s].push_back(answer_to(app->out(), 2 + i));
    ++s;
  }
  return answers;
}

// Rounds of two sessions each saving `saves` takes at once into the data
// folder of `h`; every take answered ok must be in the document, once.
void two_sessions_save(const Headless& h, int rounds, int saves) {
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto answers = two_sessions_answer(h, saves, [](int s, int i) {
      const std::string text = "session " + std::to_string(s) + " take " + std::to_string(i);
      return request(2 + i, "save_transcription", {{"text", text}, {"audioData", wav_bytes(2000)}});
    });
    std::set<std::string> answered_ok;
    int refused = 0;
    for (const auto& session : answers)
      for (const json& answer : session) {
        if (answer.contains("ok"))
          answered_ok.insert(answer["ok"]["id"].get<std::string>());
        else
          ++refused;
      }
    EXPECT_EQ(refused, 0);
    const std::string doc = read_file_text(h.data() / "transcriptions.json");
    ASSERT_TRUE(json::accept(doc)) << "the document does not parse";
    std::multiset<std::string> in_doc;
    const json parsed = json::parse(doc);
    for (const auto& r : parsed["records"]) in_doc.insert(r["id"].get<std::string>());
    for (const auto& id : answered_ok) EXPECT_EQ(in_doc.count(id), 1u) << "a save answered ok is not kept once: " << id;
  }
}

TEST(TwoSessions, EverySaveAnsweredOkIsKeptOnTheLocalDisk) {
  Headless h;
  h.settled();
  two_sessions_save(h, 3, 25);
}

TEST(TwoSessions, EverySaveAnsweredOkIsKeptOnAFuseMount) {
  BindFs mount;
  if (!mount.skip_reason().empty()) GTEST_SKIP() << mount.skip_reason();
  Headless h(mount.path());
  h.settled();
  two_sessions_save(h, 2, 25);
}

// The skills' state file, a read-modify-write of one document (as are
// learning's candidates, the dictionary and a run record's delivery): two
// sessions switching skills on at once keep every switch either answered.
TEST(TwoSessions, EverySkillSwitchAnsweredOkIsKept) {
  Headless h;
  h.settled();
  constexpr int kSwitches = 25;
  const auto answers = two_sessions_answer(h, kSwitches, [](int s, int i) {
    const std::string name = "s" + std::to_string(s) + "-" + std::to_string(i);
    return request(2 + i, "toggle_skill", {{"name", name}, {"scope", "voice_assistant"}, {"enabled", true}});
  });
  ASSERT_EQ(answers[0].size() + answers[1].size(), 2u * kSwitches);
  const json states = json::parse(read_file_text(h.data() / "skills" / "skills-state.json"));
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < kSwitches; ++i) {
      const std::string key = "voice_assistant/s" + std::to_string(s) + "-" + std::to_string(i);
      ASSERT_TRUE(answers[s][i].contains("ok")) << key << ": " << answers[s][i].dump();
      EXPECT_TRUE(states.contains(key) && states[key]["enabled"] == true) << "a switch answered ok is lost: " << key;
    }
}

// On a file system with user attributes but no creation time (ext4 with
// 128-byte inodes), a note made and saved twice keeps the creation time it
// was made with.
TEST(TwoSessions, ANoteSavedTwiceWithoutCreationTimesKeepsItsCreatedAt) {
  WholeSecondFs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  Headless h(disk.path());
  h.settled();
  auto made = h.run({{"create_note", {{"title", "Plan"}}}}, "info");
  ASSERT_TRUE(made.answer(1).contains("ok")) << made.answer(1).dump();
  const json note = made.answer(1)["ok"];
  const std::string id = note["meta"]["id"].get<std::string>();
  const std::string created = note["meta"]["created_at"].get<std::string>();
  for (int save = 0; save < 2; ++save) {
    // Past the second of the last write, so that a reset would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto saved = h.run(
        {{"save_note_content", {{"id", id}, {"content", "take " + std::to_string(save)}}}, {"get_note", {{"id", id}}}},
        "info");
    ASSERT_TRUE(saved.answer(2).contains("ok")) << saved.answer(2).dump();
    EXPECT_EQ(saved.answer(2)["ok"]["meta"]["created_at"], created) << "save " << save;
    EXPECT_NE(saved.answer(2)["ok"]["meta"]["updated_at"], created) << "save " << save;
  }
}

}  // namespace
}  // namespace dovize::testing
