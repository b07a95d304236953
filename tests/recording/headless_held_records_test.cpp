// The history's records while another program holds the data folder's write
// lock (a separate process), through dovize-headless-dictation: a delete, a
// clear and a retry of takes made during the hold, the voice assistant's
// reply and record, and a start during the hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/background_child.hpp"
#include "headless_dictation_fixture.hpp"
#include "peers/model_peer.hpp"
#include "support/file_text.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using dovize::testing::read_file_text;
using headless_fixture::HeadlessAssistant;
using headless_fixture::HeadlessDictation;
using headless_fixture::history_of;
using headless_fixture::hold_write_lock;

// The answer to command `cmd` sent as `id` (nothing after a minute).
json call(testing::BackgroundChild& app, int id, const std::string& cmd, const json& args = json::object()) {
  app.write_input(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  json answer;
  app.wait_for(
      [&](const std::string& out, const std::string&) {
        for (auto& j : testing::json_lines(out))
          if (j.value("id", -1) == id) {
            answer = j;
            return true;
          }
        return false;
      },
      60s);
  return answer;
}

std::vector<std::string> ids_of(const json& listed) {
  std::vector<std::string> ids;
  if (listed.contains("ok"))
    for (const auto& r : listed["ok"]["records"]) ids.push_back(r["id"]);
  return ids;
}

// Until `done` (a minute at most).
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class HeldDataFolder : public HeadlessDictation {
 protected:
  // A take of two seconds whose text is delivered, the program idle again;
  // its record as kept beside its recording once it is settled there.
  json take(testing::BackgroundChild& app, int& next_id) {
    const auto idle_count = [](const std::string& out) {
      const auto ev = events(lines(out));
      return std::count(ev.begin(), ev.end(), std::string("recording-status-changed=idle"));
    };
    const auto idles = idle_count(app.out());
    const int delivered = deliveries(lines(app.out()));
    const auto known = take_files().size();
    app.write_input(key(true, next_id++));
    std::this_thread::sleep_for(2s);
    app.write_input(key(false, next_id++));
    EXPECT_TRUE(
        app.wait_for([&](const std::string& out,
                         const std::string&) { return deliveries(lines(out)) > delivered && idle_count(out) > idles; },
                     60s))
        << app.err();
    json settled;
    EXPECT_TRUE(eventually([&] {
      const auto kept = take_files();
      if (kept.size() <= known) return false;
      for (const auto& r : kept)
        if (r["status"] == "success" && !seen_.contains(r["id"].get<std::string>())) settled = r;
      return settled.is_object();
    })) << app.err();
    if (settled.is_object()) seen_.insert(settled["id"].get<std::string>());
    return settled;
  }
  bool pending_removals() const {
    if (!fs::exists(data_dir() / "recordings")) return false;
    for (const auto& e : fs::directory_iterator(data_dir() / "recordings"))
      if (e.path().filename().string().ends_with(".pending.json")) return true;
    return false;
  }

  std::set<std::string> seen_;
};

// A delete and a clear of takes made during the hold answer ok once the
// takes' files and WAVs are gone, the list stops showing them at once, and
// nothing of them comes back after the hold nor at the next start.
TEST_F(HeldDataFolder, ADeleteAndAClearOfTakesMadeDuringTheHoldStayDone) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  auto holder = hold_write_lock(data_dir());
  int id = 10;
  const json first = take(app, id);
  const json second = take(app, id);
  ASSERT_TRUE(first.is_object() && second.is_object());
  EXPECT_EQ(ids_of(call(app, ++id, "get_transcriptions")), (std::vector<std::string>{second["id"], first["id"]}));

  const json deleted = call(app, ++id, "delete_transcription", {{"id", first["id"]}});
  EXPECT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_FALSE(fs::exists(data_dir() / first["audio_file"].get<std::string>()));
  EXPECT_EQ(take_files().size(), 1u);
  EXPECT_EQ(ids_of(call(app, ++id, "get_transcriptions")), (std::vector<std::string>{second["id"]}));
  const json cleared = call(app, ++id, "clear_transcriptions");
  EXPECT_TRUE(cleared.contains("ok")) << cleared.dump();
  EXPECT_FALSE(fs::exists(data_dir() / second["audio_file"].get<std::string>()));
  EXPECT_TRUE(take_files().empty());
  EXPECT_EQ(ids_of(call(app, ++id, "get_transcriptions")), std::vector<std::string>{});
  EXPECT_TRUE(holder->running()) << "the lock was let go before the removals were answered";

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  EXPECT_TRUE(eventually([&] { return !pending_removals(); }));
  EXPECT_EQ(ids_of(call(app, ++id, "get_transcriptions")), std::vector<std::string>{});
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
  EXPECT_TRUE(kept_records().empty()) << kept_records().dump();

  testing::BackgroundChild again(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  EXPECT_EQ(ids_of(call(again, 1, "get_transcriptions")), std::vector<std::string>{}) << again.err();
  again.close_input();
  ASSERT_EQ(again.wait_exit(60s), 0) << again.err();
  EXPECT_TRUE(kept_records().empty()) << kept_records().dump();
}

// A retry of a take kept beside its recording during the hold recognises its
// audio again and writes the take's record; the history holds it once the
// hold ends.
TEST_F(HeldDataFolder, ARetryOfATakeMadeDuringTheHoldIsRecognisedAgain) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  auto holder = hold_write_lock(data_dir());
  int id = 10;
  const json kept = take(app, id);
  ASSERT_TRUE(kept.is_object());
  const json retried = call(app, ++id, "retry_transcription", {{"recordId", kept["id"]}});
  EXPECT_TRUE(retried.contains("ok")) << retried.dump() << app.err();
  EXPECT_NE(app.err().find("[RetryTranscription] Record updated successfully"), std::string::npos) << app.err();
  ASSERT_EQ(take_files().size(), 1u);
  EXPECT_EQ(take_files()[0]["id"], kept["id"]);
  EXPECT_EQ(take_files()[0]["text"], "hello world");
  EXPECT_TRUE(holder->running());

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  const json records = history_of(data_dir(), 1);
  ASSERT_EQ(records.size(), 1u) << kept_records().dump();
  EXPECT_EQ(records[0]["id"], kept["id"]);
  EXPECT_EQ(records[0]["status"], "success");
  EXPECT_EQ(records[0]["text"], "hello world");
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
  EXPECT_TRUE(take_files().empty());
}

// A start while another program holds the folder answers its first reads
// at once, the list showing the take a run before it left beside its
// recording; the take reaches the history once the hold ends.
TEST_F(HeldDataFolder, AStartDuringTheHoldAnswersItsListAtOnce) {
  auto holder = hold_write_lock(data_dir());
  json left;
  {
    testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
    ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
    int id = 10;
    left = take(app, id);
    ASSERT_TRUE(left.is_object());
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
  }
  ASSERT_EQ(take_files().size(), 1u);

  // The real waits of the write path: a start that waited for the folder
  // would answer only after them.
  testing::BackgroundChild again(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  const json config = call(again, 1, "get_config");
  ASSERT_TRUE(config.contains("ok")) << again.err();
  const auto asked = std::chrono::steady_clock::now();
  const json listed = call(again, 2, "get_transcriptions");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_TRUE(holder->running());
  ASSERT_EQ(ids_of(listed), std::vector<std::string>{left["id"].get<std::string>()}) << listed.dump();
  EXPECT_EQ(listed["ok"]["records"][0]["status"], "success");
  EXPECT_EQ(listed["ok"]["records"][0]["text"], "hello world");

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  const json records = history_of(data_dir(), 1);
  ASSERT_EQ(records.size(), 1u) << kept_records().dump();
  EXPECT_EQ(records[0]["id"], left["id"]);
  EXPECT_EQ(records[0]["text"], "hello world");
  EXPECT_TRUE(eventually([&] { return take_files().empty(); }));
  again.close_input();
  ASSERT_EQ(again.wait_exit(60s), 0) << again.err();
}

// The voice assistant during a hold: the reply is pasted as soon as the
// model answers (within 5 s of the stop), the take's record settles beside
// its recording with its request and reply, and the history holds it,
// settled, once the hold ends.
class HeldDataFolderAssistant : public HeadlessAssistant {};

TEST_F(HeldDataFolderAssistant, TheReplyIsPastedAndTheRecordSettlesDuringTheHold) {
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::claude_answer("Reply during the hold");
  peer.set_default(answer);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  auto holder = hold_write_lock(data_dir());
  hold(app, 3s);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  json settled;
  EXPECT_TRUE(eventually([&] {
    const auto kept = take_files();
    if (kept.size() == 1 && kept[0]["status"] == "success") settled = kept[0];
    return settled.is_object();
  })) << kept_records().dump();
  EXPECT_EQ(settled.value("record_type", ""), "voice_assistant");
  EXPECT_EQ(settled.value("voice_instruction", ""), "hello world");
  EXPECT_TRUE(holder->running()) << "the lock was let go before the record settled";
  EXPECT_FALSE(fs::exists(data_dir() / "transcriptions.json"));

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  const json records = history_of(data_dir(), 1);
  ASSERT_EQ(records.size(), 1u) << kept_records().dump();
  EXPECT_EQ(records[0]["id"], settled["id"]);
  EXPECT_EQ(records[0]["status"], "success");
  EXPECT_EQ(records[0]["text"], settled["text"]);
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
  EXPECT_TRUE(take_files().empty());
  EXPECT_EQ(history_of(data_dir(), 1)[0]["status"], "success");
}

}  // namespace
}  // namespace dovize
