// A delete or a clear of the history killed right after the document
// without its records took its place, before their files went: the next
// start takes the WAVs, screenshots and run records that no record names any
// more, and keeps a screenshot another record still names and the chat's
// and learning's files in the same folders.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "memory/headless_support.hpp"
#include "support/file_text.hpp"

namespace dovize::testing {
namespace {

using memory::testing::Headless;
using memory::testing::json;
namespace fs = std::filesystem;

// r1 and r2 share a screenshot; the chat's screenshot and learning's run
// record are named by no record.
constexpr const char* kDocument = R"({"version":"1.0","records":[)"
                                  R"({"id":"r1","text":"one","timestamp":2,"audio_file":"recordings/r1.wav",)"
                                  R"("duration_ms":1,"status":"success","record_type":"voice_assistant",)"
                                  R"("screenshot_paths":["screenshots/r1.jpg","screenshots/shared.jpg"],)"
                                  R"("agent_run_id":"run_1_aa"},)"
                                  R"({"id":"r2","text":"two","timestamp":1,"audio_file":"recordings/r2.wav",)"
                                  R"("duration_ms":1,"status":"success","record_type":"voice_assistant",)"
                                  R"("screenshot_path":"screenshots/shared.jpg","agent_run_id":"run_2_bb"}]})";

const char* const kFiles[] = {"recordings/r1.wav",        "recordings/r2.wav",          "screenshots/r1.jpg",
                              "screenshots/shared.jpg",   "screenshots/chat.jpg",       "agent_runs/run_1_aa.json",
                              "agent_runs/run_2_bb.json", "agent_runs/run_9_learn.json"};

struct Row {
  const char* name;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::string> records_left;
  std::vector<std::string> gone;
};

TEST(RemovalStopped, TheNextStartTakesWhatAKillLeftBetweenTheDocumentAndTheFiles) {
  const Row rows[] = {
      {"delete",
       {{"delete_transcription", {{"id", "r1"}}}},
       {"r2"},
       {"recordings/r1.wav", "screenshots/r1.jpg", "agent_runs/run_1_aa.json"}},
      {"clear",
       {{"clear_transcriptions", json::object()}},
       {},
       {"recordings/r1.wav", "recordings/r2.wav", "screenshots/r1.jpg", "screenshots/shared.jpg",
        "agent_runs/run_1_aa.json", "agent_runs/run_2_bb.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Headless h;
    h.settled();
    const fs::path d = h.data();
    write_file_text(d / "transcriptions.json", kDocument);
    for (const char* f : kFiles) write_file_text(d / f, "x");
    // The sweep of recordings takes only WAVs older than a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    std::string input =
        json{{"id", 1}, {"cmd", "test_stop_before_record_files_go"}, {"args", json::object()}}.dump() + "\n";
    for (const auto& [cmd, args] : row.calls) input += json{{"id", 2}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    auto stopped =
        run_child(DOVIZE_STOPPED_AFTER_DOCUMENT_PATH, {"--ipc-stdio"}, input, h.env("info"), std::chrono::seconds(120));
    ASSERT_FALSE(stopped.timed_out) << stopped.err;
    ASSERT_EQ(stopped.exit_code, -1) << "the run was to be killed at its document write";
    std::vector<std::string> ids;
    const json doc = json::parse(read_file_text(d / "transcriptions.json"));
    for (const auto& r : doc["records"]) ids.push_back(r["id"].get<std::string>());
    EXPECT_EQ(ids, row.records_left);
    // Killed between the two steps: every file is still there.
    for (const char* f : kFiles) ASSERT_TRUE(fs::exists(d / f)) << f;

    auto next = h.run({{"get_transcriptions", json::object()}}, "info");
    ASSERT_FALSE(next.child.timed_out) << next.child.err;
    ASSERT_TRUE(next.answer(1).contains("ok")) << next.answer(1).dump();
    for (const char* f : kFiles) {
      const bool goes = std::find(row.gone.begin(), row.gone.end(), f) != row.gone.end();
      EXPECT_EQ(fs::exists(d / f), !goes) << f;
    }
    EXPECT_FALSE(fs::exists(d / "transcriptions.removing.json"));
  }
}

}  // namespace
}  // namespace dovize::testing
